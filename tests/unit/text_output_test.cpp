// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text_output.h"
#include "tests/support/process.h"

namespace quarnel {
namespace {

using testing::RunResult;
using testing::runInChild;

TEST(TextOutput, NumbersInDecimal) {
    StringTextOutput out;
    out << 0u << " " << UINT_MAX << " " << INT_MIN << " " << INT_MAX << " " << 0 << " "
        << LONG_MIN << " " << ULONG_MAX;
    // The expected text holds for a 32-bit int and a 64-bit long.
    EXPECT_EQ(out.text(),
              "0 4294967295 -2147483648 2147483647 0 -9223372036854775808 18446744073709551615");
}

TEST(TextOutput, TextCharactersAndNull) {
    StringTextOutput out;
    const char* none = nullptr;
    // A null char pointer writes nothing, a std::string writes all three bytes including its NUL,
    // and "" adds nothing.
    out << "a" << none << '\n' << std::string("b\0c", 3) << "";
    EXPECT_EQ(out.text(), std::string("a\nb\0c", 5));
    out.clear();
    // String16 is written as UTF-8, and an empty String16 adds nothing.
    out << String16(u"caf\u00e9 \U0001F600") << String16();
    EXPECT_EQ(out.text(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(StandardStreams, ErrorOutputKeepsTheOrderOfCallsAndExitFlushes) {
    const RunResult child = runInChild([] {
        aout << "out1 ";
        aerr << "err1 ";
        aout << "out2 ";
        aerr.write("", 0);
        aout << "out3";
    });
    // err1 sits between out1 and out2, so aout's pending text comes out before aerr writes; out3,
    // written with no flush, still arrives when the child exits.
    EXPECT_EQ(child.out, "out1 err1 out2 out3");
    EXPECT_EQ(child.status, 0);
}

TEST(StandardStreams, ForkDoesNotDuplicateBufferedOutput) {
    const RunResult child = runInChild([] {
        aout << "before ";
        // "before" is still pending in aout when the fork happens; the expected text holds it only
        // once.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            aout << "grandchild ";
            std::exit(0);
        }
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        // waitpid makes the grandchild's text come before "after".
        aout << "after";
    });
    EXPECT_EQ(child.out, "before grandchild after");
}

TEST(StandardStreams, LargeOutputThroughAFullNonBlockingPipeArrivesWhole) {
    std::string expected;
    for (int i = 0; expected.size() < 300 * 1024; ++i) expected += std::to_string(i) + ",";
    const RunResult child = runInChild([&expected] {
        ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        // With stdout non-blocking, a full pipe can refuse a write for a while, yet every byte is
        // expected to arrive in order.
        for (size_t at = 0; at < expected.size(); at += 1000) {
            aout.write(expected.data() + at, std::min<size_t>(1000, expected.size() - at));
        }
        // A single write of 100 KiB must also arrive whole.
        aout.write(expected.data(), 100 * 1024);  // larger than the buffer
    });
    EXPECT_EQ(child.out, expected + expected.substr(0, 100 * 1024));
}

TEST(StandardStreams, ClosedPipeIsIgnored) {
    const RunResult child = runInChild([] {
        // With SIGPIPE ignored, writes to a pipe that has no reader fail with an error instead of
        // killing the child.
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        ::close(fds[0]);
        // A copy of the real stdout, restored below once both streams have written into the closed
        // pipe.
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        const std::string big(200 * 1024, 'x');
        aout << big;
        aout.flush();
        aerr << "lost";
        aout << "lost too";
        aout.flush();
        ::dup2(saved, STDOUT_FILENO);
        // After the failed writes aout still works, and exit status 3 shows std::exit ran normally
        // after that.
        aout << "still working";
        std::exit(3);
    });
    EXPECT_EQ(child.out, "still working");
    EXPECT_EQ(child.status, 3);
}

}  // namespace
}  // namespace quarnel
