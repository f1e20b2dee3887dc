// SPDX-License-Identifier: Apache-2.0
// registryd's log: refusals past a burst are counted, not written.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "registryd/log.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(DaemonLog, RefusalsPastTheBurstAreCountedThenReported) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd reader(fds[1]);
    const UniqueFd writer(fds[0]);
    Clock::time_point now{};
    const std::string refusal = "refused a connection from pid 1 uid 2: too many connections";
    const std::string registered = "registered \"x\" (handle 1) for pid 1 uid 2";
    std::string expected;
    {
        DaemonLog log(writer.get(), false, [&] { return now; });
        for (int i = 0; i < DaemonLog::kRefusalBurst + 10; ++i) log.line(LogKind::Refusal, refusal);
        // The kind, not the wording, decides: a refusal worded otherwise is
        // limited all the same, and an event that starts with "refused" is not.
        log.line(LogKind::Refusal, "peer sent garbage");
        log.line(LogKind::Info, "refused nothing: " + registered);
        now += 1s;
        log.line(LogKind::Refusal, refusal);
        for (int i = 0; i < DaemonLog::kRefusalBurst; ++i) expected += "registryd: " + refusal + "\n";
        expected += "registryd: 11 refusals not logged: too many in a short time\n"
                    "registryd: refused nothing: " + registered + "\n"
                    "registryd: " + refusal + "\n";
    }
    std::string got(expected.size() + 1, '\0');
    got.resize(static_cast<size_t>(std::max<ssize_t>(0, recv(reader.get(), got.data(), got.size(), MSG_DONTWAIT))));
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quarnel
