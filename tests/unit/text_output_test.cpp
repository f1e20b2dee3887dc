#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text_output.h"

namespace quarnel {
namespace {

TEST(TextOutput, NumbersInDecimal) {
    StringTextOutput out;
    out << 0u << " " << UINT_MAX << " " << INT_MIN << " " << INT_MAX << " " << 0 << " "
        << LONG_MIN << " " << ULONG_MAX;
    EXPECT_EQ(out.text(),
              "0 4294967295 -2147483648 2147483647 0 -9223372036854775808 18446744073709551615");
}

TEST(TextOutput, TextCharactersAndNull) {
    StringTextOutput out;
    const char* none = nullptr;
    out << "a" << none << '\n' << std::string("b\0c", 3) << "";
    EXPECT_EQ(out.text(), std::string("a\nb\0c", 5));
}

struct ChildResult {
    std::string output;  // what fd 1 and fd 2 wrote, in order
    int exitCode = -1;
};

// Runs `body` in a child process whose fd 1 and fd 2 both write into one
// pipe, and collects what arrives until the child exits. `body` ends the
// child with exit(), so the at-exit flush is part of what is tested.
ChildResult runInChild(const std::function<void(int pipeWriteEnd)>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        body(fds[1]);
        std::exit(0);
    }
    ::close(fds[1]);
    ChildResult result;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fds[0], chunk, sizeof chunk)) != 0) {
        if (got > 0) result.output.append(chunk, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(StandardStreams, ErrorOutputKeepsTheOrderOfCallsAndExitFlushes) {
    const ChildResult child = runInChild([](int) {
        aout << "out1 ";
        aerr << "err1 ";
        aout << "out2 ";
        aerr.write("", 0);
        aout << "out3";
    });
    EXPECT_EQ(child.output, "out1 err1 out2 out3");
    EXPECT_EQ(child.exitCode, 0);
}

TEST(StandardStreams, ForkDoesNotDuplicateBufferedOutput) {
    const ChildResult child = runInChild([](int) {
        aout << "before ";
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            aout << "grandchild ";
            std::exit(0);
        }
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        aout << "after";
    });
    EXPECT_EQ(child.output, "before grandchild after");
}

TEST(StandardStreams, LargeOutputThroughAFullNonBlockingPipeArrivesWhole) {
    std::string expected;
    for (int i = 0; expected.size() < 300 * 1024; ++i) expected += std::to_string(i) + ",";
    const ChildResult child = runInChild([&expected](int writeEnd) {
        ::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
        for (size_t at = 0; at < expected.size(); at += 1000) {
            aout.write(expected.data() + at, std::min<size_t>(1000, expected.size() - at));
        }
        aout.write(expected.data(), 100 * 1024);  // larger than the buffer
    });
    EXPECT_EQ(child.output, expected + expected.substr(0, 100 * 1024));
}

TEST(StandardStreams, ClosedPipeIsIgnored) {
    const ChildResult child = runInChild([](int) {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        ::close(fds[0]);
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
        aout << "still working";
        std::exit(3);
    });
    EXPECT_EQ(child.output, "still working");
    EXPECT_EQ(child.exitCode, 3);
}

}  // namespace
}  // namespace quarnel
