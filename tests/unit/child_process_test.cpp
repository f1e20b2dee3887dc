// SPDX-License-Identifier: Apache-2.0
// spawnProcess: the program looked up before the fork, the child's streams,
// environment, signals and descriptors, and a failure before the program
// runs reported as a status.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/child_process.h"
#include "tests/support/process.h"

namespace quarnel {
namespace {

using testing::RunResult;
using testing::runInChild;
using testing::TempDir;

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
}

void writeProgram(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

TEST(SpawnProcess, ReportsAProgramThatCannotRunAndLeavesNoChild) {
    TempDir folder;
    writeProgram(folder.path() + "/plain", "#!/bin/sh\n", 0644);
    writeProgram(folder.path() + "/garbage", "\x01\x02 not a program\n", 0755);
    SpawnedProcess spawned;
    for (const std::string& program : {std::string("quarnel-no-such-program"), folder.path() + "/plain",
                                       folder.path() + "/garbage", folder.path() + "/missing"}) {
        SpawnOptions options;
        options.argv = {program};
        options.searchPath = folder.path();
        EXPECT_EQ(spawnProcess(options, &spawned), ERR_NOT_FOUND) << program;
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // each failed child was reaped
    EXPECT_EQ(errno, ECHILD);
}

// The first executable file on the search path, past a folder of the same
// name; its environment, empty signal mask, SIGPIPE at its default (which
// this process ignores) and no descriptor of ours beyond the pipes.
TEST(SpawnProcess, StartsTheProgramFoundOnTheSearchPathAsTold) {
    TempDir folder;
    ASSERT_EQ(mkdir((folder.path() + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder.path() + "/a/tool").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder.path() + "/b").c_str(), 0755), 0);
    writeProgram(folder.path() + "/b/tool",
                 "#!/bin/sh\nread line\necho \"$0 $GREETING $line\"\n"
                 "blk=$(sed -n 's/^SigBlk:\\t//p' /proc/$$/status)\n"
                 "ign=$(sed -n 's/^SigIgn:\\t//p' /proc/$$/status)\n"
                 "echo \"blocked=$((0x$blk)) pipe=$((0x$ign >> 12 & 1))\"\n"
                 "test -e /proc/$$/fd/$LEAK && echo leaked >&2\n",
                 0755);
    const int leak = open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(leak, 0);
    SpawnOptions options;
    options.argv = {"tool"};
    options.searchPath = folder.path() + "/a:" + folder.path() + "/b";
    options.environment = environmentWith({"GREETING=hello", "LEAK=" + std::to_string(leak)});
    options.stdinFd = options.stdoutFd = options.stderrFd = SpawnOptions::kPipe;
    options.closeOtherDescriptors = true;
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &before);
    const auto oldPipe = signal(SIGPIPE, SIG_IGN);
    SpawnedProcess spawned;
    const status_t status = spawnProcess(options, &spawned);
    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(leak);
    ASSERT_EQ(status, OK);
    ASSERT_EQ(write(spawned.stdinPipe.get(), "line\n", 5), 5);
    spawned.stdinPipe.reset();
    EXPECT_EQ(readAll(spawned.stdoutPipe.get()),
              folder.path() + "/b/tool hello line\nblocked=0 pipe=0\n");
    EXPECT_EQ(readAll(spawned.stderrPipe.get()), "");
    int wait = 0;
    ASSERT_EQ(waitpid(spawned.pid, &wait, 0), spawned.pid);
    EXPECT_TRUE(WIFEXITED(wait));
}

// A caller without standard descriptors gets them back from pipe2: a
// descriptor given as the child's stream may be the very number it
// replaces, and must survive the exec all the same.
TEST(SpawnProcess, StreamMayBeAStandardDescriptorNumber) {
    const RunResult result = runInChild([] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0 || ends[1] != STDOUT_FILENO) _exit(2);
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "echo reached"};
        options.stdoutFd = ends[1];
        SpawnedProcess spawned;
        if (spawnProcess(options, &spawned) != OK) _exit(3);
        close(ends[1]);
        const std::string text = readAll(ends[0]);
        (void)!write(STDERR_FILENO, text.data(), text.size());
        _exit(waitpid(spawned.pid, nullptr, 0) == spawned.pid ? 0 : 4);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "reached\n");
}

}  // namespace
}  // namespace quarnel
