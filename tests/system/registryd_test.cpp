// SPDX-License-Identifier: Apache-2.0
// registryd as a process: its socket's life (stale files, a live rival,
// signals), where it listens by default, and how one peer's bad bytes cost
// that peer its connection while everybody else is served.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/transport/connection.h"
#include "platform/wire/wire.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes lookupFrame(uint32_t id, const char* name) {
    return frame(wire::FrameType::Lookup, id, nameBody(name));
}

// A header with this frame type number and body size.
Bytes rawHeader(uint16_t type, uint32_t size) {
    // Builds the header by hand rather than through frame(), so the type can be a number that no
    // FrameType names, as the unknown-type test does with 9.
    Bytes out;
    wire::Writer writer(&out);
    writer.u32(wire::kMagic);
    writer.u16(1);
    writer.u16(type);
    writer.u32(1);
    writer.u32(size);
    return out;
}

// Reads one reply from `peer`: its id and status, or the failure.
std::string nextReply(RawPeer& peer) {
    // Returns the reply as one string, such as "reply 42 ok 4 bytes", so that a mismatch in
    // EXPECT_EQ shows what actually arrived; the 5s limit turns a missing reply into a "no frame"
    // string instead of a hang.
    wire::FrameHeader header;
    Bytes body;
    const status_t status = peer.readFrame(5s, &header, &body);
    if (status != OK) return "no frame: " + std::string(statusToString(status));
    if (header.type != wire::FrameType::Reply) return "no reply";
    return "reply " + std::to_string(header.id) + " " + statusToString(replyStatus(body)) + " " +
           std::to_string(body.size()) + " bytes";
}

class RegistrydTest : public SystemTest {
protected:
    // The ASSERT ends the test here if the registry does not come up, so no test body runs without
    // a daemon.
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_TRUE(startRegistry());
    }

    // The daemon's log names the closed peer by pid and uid; the peers are opened by this process,
    // so its own ids are the expected ones.
    std::string who() const {
        return "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
    }

    // A well-behaved client still gets an answer.
    void expectServed() {
        // A fresh connection made after the misbehaving peers: Ping id 42 must still get an ok
        // reply with a 4-byte body.
        RawPeer honest(registryPath());
        ASSERT_TRUE(honest.send(frame(wire::FrameType::Ping, 42)));
        EXPECT_EQ(nextReply(honest), "reply 42 ok 4 bytes");
    }
};

TEST_F(RegistrydTest, PipelinedRequestsAreAnsweredInOrder) {
    RawPeer client(registryPath());
    Bytes requests = frame(wire::FrameType::Ping, 1);
    const Bytes lookup = lookupFrame(2, "nosuch");
    const Bytes ping = frame(wire::FrameType::Ping, 3);
    // The three frames go out in one send, so the daemon may receive them in a single read;
    // replies must come back in order 1, 2, 3, with "not found" for the unknown name between the
    // two oks.
    requests.insert(requests.end(), lookup.begin(), lookup.end());
    requests.insert(requests.end(), ping.begin(), ping.end());
    ASSERT_TRUE(client.send(requests));
    EXPECT_EQ(nextReply(client), "reply 1 ok 4 bytes");
    EXPECT_EQ(nextReply(client), "reply 2 not found 4 bytes");
    EXPECT_EQ(nextReply(client), "reply 3 ok 4 bytes");
}

TEST_F(RegistrydTest, GarbageCostsTheSenderItsConnectionOnly) {
    // This peer stays open with an incomplete header for the rest of the test, so the daemon must
    // keep serving others while it waits.
    RawPeer stalled(registryPath());
    ASSERT_TRUE(stalled.send(Bytes(wire::kHeaderSize / 2, 0x51)));  // half a header, then nothing
    RawPeer garbage(registryPath());
    // Bytes that are not a frame header; the daemon is expected to log a protocol error for this
    // peer and close only its connection.
    ASSERT_TRUE(garbage.send(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1',
                                   '.', '1', '\r', '\n'}));
    // readToEnd succeeding means the daemon closed this connection.
    EXPECT_TRUE(garbage.readToEnd());
    expectServed();
    EXPECT_NE(logOf("registryd").find("registryd: closed the connection of " + who() +
                                 ": protocol error\n"),
              std::string::npos)
        << logOf("registryd");
}

TEST_F(RegistrydTest, UnknownFrameTypeAndTransactionsCloseTheConnection) {
    RawPeer unknown(registryPath());
    // A header of type 9 with an empty body is not answered; the connection is closed.
    ASSERT_TRUE(unknown.send(rawHeader(9, 0)));
    EXPECT_TRUE(unknown.readToEnd());
    RawPeer transact(registryPath());
    // Transact frames are also refused by closing, even with a well-sized 12-byte body.
    ASSERT_TRUE(transact.send(frame(wire::FrameType::Transact, 1, Bytes(12, 0))));
    EXPECT_TRUE(transact.readToEnd());
    expectServed();
}

TEST_F(RegistrydTest, LargestBodyIsReadAndAnswered) {
    RawPeer client(registryPath());
    // A LOOKUP whose body has the largest allowed size: its name is far too
    // long, which is an answer, not a reason to close.
    Bytes body(wire::kMaxBodySize, 'n');
    body[0] = 0x10;
    body[1] = body[2] = body[3] = 0;
    ASSERT_TRUE(client.send(frame(wire::FrameType::Lookup, 5, body)));
    EXPECT_EQ(nextReply(client), "reply 5 bad value 4 bytes");
    // A Ping on the same connection shows the oversized name cost a "bad value" reply, not the
    // connection.
    ASSERT_TRUE(client.send(frame(wire::FrameType::Ping, 6)));
    EXPECT_EQ(nextReply(client), "reply 6 ok 4 bytes");
}

TEST_F(RegistrydTest, ClientThatClosesMidFrameLeavesNothingBehind) {
    // Fifty clients each send a Lookup frame missing its last 3 bytes, then go out of scope; the
    // daemon must drop each partial frame and still answer afterwards.
    for (int i = 0; i < 50; ++i) {
        RawPeer client(registryPath());
        Bytes partial = lookupFrame(1, "echo");
        partial.resize(partial.size() - 3);
        ASSERT_TRUE(client.send(partial));
    }
    expectServed();
}

TEST_F(RegistrydTest, SecondRegistryOnALiveSocketRefusesToStart) {
    // A second daemon with default options finds the live socket, exits with status 1 and leaves
    // the first one serving.
    const RunResult second = run({Binaries::registryd()}, optionsFor("second"), 10s);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "registryd: a registry is already running on " + registryPath() + "\n");
    expectServed();
}

TEST_F(RegistrydTest, SigintEndsCleanlyAndRemovesTheSocket) {
    // On SIGINT the daemon exits 0, lstat then fails because the socket file is gone, and the log
    // holds exactly the two lines.
    registry_.signal(SIGINT);
    EXPECT_EQ(registry_.wait(5s), 0);
    struct stat info {};
    EXPECT_NE(lstat(registryPath().c_str(), &info), 0);
    EXPECT_EQ(logOf("registryd"), "registryd: listening on " + registryPath() +
                                 "\nregistryd: stopping on SIGINT\n");
}

TEST_F(RegistrydTest, SocketOptionOverridesTheEnvironment) {
    // A path other than registryPath(); connecting there proves --socket chose where the daemon
    // listens.
    const std::string other = dir_.path() + "/other";
    ChildProcess daemon;
    ASSERT_TRUE(daemon.spawn({Binaries::registryd(), "--socket", other}, optionsFor("other")));
    EXPECT_TRUE(eventually([&] { return RawPeer(other).connected(); }));
    EXPECT_EQ(daemon.stop(), 0);
}

// Unlike RegistrydTest, this fixture starts no registry, so each test can first put something at
// the socket path.
class RegistrydStartTest : public SystemTest {};

TEST_F(RegistrydStartTest, StaleSocketFileIsReplaced) {
    {
        // A socket file whose listener is gone, as a crashed registry leaves.
        UniqueFd dead(socket(AF_UNIX, SOCK_STREAM, 0));
        UnixAddress address;
        ASSERT_EQ(makeUnixAddress(registryPath(), &address), OK);
        ASSERT_EQ(bind(dead.get(), reinterpret_cast<const sockaddr*>(&address.address),
                       address.length),
                  0);
    }
    ASSERT_TRUE(startRegistry());
    EXPECT_EQ(logOf("registryd"), "registryd: replaced the stale socket " + registryPath() +
                                 "\nregistryd: listening on " + registryPath() + "\n");
}

TEST_F(RegistrydStartTest, FileThatIsNoSocketIsLeftAlone) {
    // A regular file at the socket path: the daemon exits 1 and the file remains a regular file.
    const int fd = open(registryPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const RunResult result = run({Binaries::registryd()}, optionsFor("registryd"), 10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "registryd: " + registryPath() + " exists and is not a socket\n");
    struct stat info {};
    ASSERT_EQ(lstat(registryPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
}  // namespace quarnel::testing
