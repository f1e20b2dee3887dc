// SPDX-License-Identifier: Apache-2.0
// The client's side of a bridge: what command each registry address runs
// (the words and quoting of exec:, and of the path ssh sends to the far
// side), a command that cannot be started, and a stream on which a request
// given up does not end the session.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "platform/rendezvous/bridge_link.h"
#include "platform/rendezvous/registry_address.h"

namespace quarnel {
namespace {

using Words = std::vector<std::string>;

Words command(const std::string& address) {
    Words argv;
    EXPECT_EQ(bridgeCommand(address, &argv), OK) << address;
    return argv;
}

TEST(BridgeAddress, SshRunsBatchModeSshWithTheBridgeAndAQuotedPath) {
    EXPECT_EQ(command("ssh://box"), (Words{"ssh", "-T", "-o", "BatchMode=yes", "--", "box", "quarnel-bridge"}));
    EXPECT_EQ(command("ssh://me@10.0.0.2:2222/run/q/registry"),
              (Words{"ssh", "-T", "-o", "BatchMode=yes", "-l", "me", "-p", "2222", "--", "10.0.0.2",
                     "quarnel-bridge '/run/q/registry'"}));
    EXPECT_EQ(command("ssh://[::1]:22/it's here")[7], "::1");
    EXPECT_EQ(command("ssh://[::1]:22/it's here")[8], "quarnel-bridge '/it'\\''s here'");
    for (const char* bad : {"ssh://", "ssh://-oProxyCommand=x", "ssh://a@", "ssh://-u@h", "ssh://h:0",
                            "ssh://h:65536", "ssh://h:22x", "ssh://h;rm", "ssh://[::1", "ssh://h/a!b",
                            "ssh://h/a\\b", "ssh://h/a\nb", "ssh://a@b@c"}) {
        Words argv;
        EXPECT_EQ(bridgeCommand(bad, &argv), ERR_BAD_VALUE) << bad;
    }
}

TEST(BridgeAddress, ExecSplitsWordsWithoutExpandingAnything) {
    EXPECT_EQ(command("exec:docker exec -i box quarnel-bridge"),
              (Words{"docker", "exec", "-i", "box", "quarnel-bridge"}));
    EXPECT_EQ(command("exec:  a\t'b c' \"d \\\"e\\\" \\x\" f\\ g $HOME ~ * ''"),
              (Words{"a", "b c", "d \"e\" \\x", "f g", "$HOME", "~", "*", ""}));
    for (const char* bad : {"exec:", "exec:   ", "exec:a 'b", "exec:a \"b", "exec:a\\"}) {
        Words argv;
        EXPECT_EQ(bridgeCommand(bad, &argv), ERR_BAD_VALUE) << bad;
    }
    EXPECT_FALSE(isBridgeAddress("/tmp/exec:x"));
    EXPECT_TRUE(isBridgeAddress("exec:x"));
}

std::vector<uint8_t> reply(uint32_t id, int32_t value) {
    std::vector<uint8_t> out;
    const uint8_t payload[] = {static_cast<uint8_t>(value), 0, 0, 0};
    EXPECT_EQ(wire::encodeReply(&out, id, OK, payload, sizeof(payload)), OK);
    return out;
}

// A command that cannot be started, missing from PATH or at its path,
// leaves no registry to reach.
TEST(BridgeLink, CommandThatCannotStartIsUnreachable) {
    sp<BridgeLink> link;
    EXPECT_EQ(BridgeLink::start("exec:quarnel-no-such-command x", &link), ERR_UNREACHABLE);
    EXPECT_EQ(BridgeLink::start("exec:/nonexistent/quarnel-bridge", &link), ERR_UNREACHABLE);
    EXPECT_EQ(BridgeLink::start("exec:/etc/passwd", &link), ERR_UNREACHABLE);  // not a program
    EXPECT_TRUE(link == nullptr);
}

TEST(BridgeLink, DropsTheLateReplyOfAGivenUpRequestAndRefusesUnaskedOnes) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd far(ends[1]);
    auto link = sp<BridgeLink>::make();
    link->attach(UniqueFd(ends[0]));
    ReceivedReply answer;
    // Request 1 is given up; its reply comes after request 2 was sent,
    // just before request 2's own. Its deadline leaves ample time to write
    // the request (a few bytes into an empty socket buffer), which the far
    // side never answers in time.
    EXPECT_EQ(link->request(wire::FrameType::Ping, {}, Clock::now() + std::chrono::milliseconds(200), &answer),
              ERR_TIMED_OUT);
    EXPECT_TRUE(link->isOpen());
    std::vector<uint8_t> late = reply(1, 1);
    const std::vector<uint8_t> second = reply(2, 2);
    late.insert(late.end(), second.begin(), second.end());
    ASSERT_EQ(send(far.get(), late.data(), late.size(), MSG_NOSIGNAL), static_cast<ssize_t>(late.size()));
    ASSERT_EQ(link->request(wire::FrameType::Ping, {}, Clock::now() + std::chrono::seconds(5), &answer), OK);
    EXPECT_EQ(answer.payload, (std::vector<uint8_t>{2, 0, 0, 0}));
    // A reply nobody is owed ends the session.
    const std::vector<uint8_t> unasked = reply(9, 9);
    ASSERT_EQ(send(far.get(), unasked.data(), unasked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(unasked.size()));
    EXPECT_EQ(link->request(wire::FrameType::Ping, {}, Clock::now() + std::chrono::seconds(5), &answer),
              ERR_PROTOCOL);
    EXPECT_FALSE(link->isOpen());
}

}  // namespace
}  // namespace quarnel
