// SPDX-License-Identifier: Apache-2.0
// TestRegistry, the installed test helper: it runs a private registry and
// service programs, and stop() leaves neither a process nor its folder.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ipc.h"
#include "platform/testing.h"
#include "tests/support/system_fixture.h"

namespace quarnel {
namespace {

using testing::Binaries;

// Any kind of file counts, since only stat()'s success is checked; used to prove stop() removed
// the registry's folder.
bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

TEST(TestRegistry, RunsServicesOnAPrivateRegistryAndLeavesNothingBehind) {
    TestRegistry registry;
    ASSERT_EQ(registry.start(Binaries::registryd()), OK);
    // A second start() on an already running registry is refused with ERR_BAD_VALUE rather than
    // starting another daemon.
    EXPECT_EQ(registry.start(Binaries::registryd()), ERR_BAD_VALUE);
    pid_t services = -1;
    ASSERT_EQ(registry.startProgram({Binaries::testServices(), "echo=echo"}, &services), OK);
    ASSERT_EQ(registry.waitForService(String16("echo")), OK);

    sp<IBinder> echo = registry.manager()->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel request, reply;
    // The echo service answers code 7 with an i32 7 first, so the reply's first read shows the
    // call reached it.
    ASSERT_EQ(echo->invoke(7, request, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 7);
    EXPECT_EQ(registry.waitForService(String16("nosuch"), std::chrono::milliseconds(20)),
              ERR_TIMED_OUT);

    // The path is read before stop() so it can still be checked afterwards.
    const std::string folder = registry.folder();
    registry.stop();
    EXPECT_FALSE(exists(folder));
    // Signal 0 sends nothing and only probes the pid; a zombie would still answer it, so failure
    // here means the process was also reaped.
    EXPECT_NE(kill(services, 0), 0);  // stopped and reaped
    // Once stopped, the registry takes no more programs.
    EXPECT_EQ(registry.startProgram({Binaries::testServices()}), ERR_BAD_VALUE);
}

TEST(TestRegistry, RunsAProgramAsToldCapturesItsOutputAndStopsItAlone) {
    TestRegistry registry;
    ASSERT_EQ(registry.start(Binaries::registryd()), OK);
    ASSERT_EQ(registry.setFolderMode(0711), OK);
    struct stat info {};
    ASSERT_EQ(stat(registry.folder().c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits, keeping permissions plus setuid, setgid and
    // sticky.
    EXPECT_EQ(info.st_mode & 07777, 0711u);

    // Another user when the test may switch to one, else its own.
    const bool root = geteuid() == 0;
    ProgramOptions options;
    options.uid = root ? 65534 : getuid();
    options.gid = root ? 65534 : getgid();
    options.environment = {"GREETING=hello", "HOME=/nonexistent"};
    options.captureOutput = true;
    pid_t shell = -1;
    ASSERT_EQ(registry.startProgram({"/bin/sh", "-c",
                                     "id -u; id -G; echo \"$GREETING $HOME $QUARNEL_REGISTRY\" >&2; "
                                     "exec sleep 600"},
                                    options, &shell),
              OK);
    pid_t echo = -1;
    ASSERT_EQ(registry.startProgram({Binaries::testServices(), "echo=echo"}, &echo), OK);
    const std::string id = std::to_string(options.uid);
    // The id -G line is expected to hold only the gid, so the program must run with no
    // supplementary groups.
    const std::string expected = id + "\n" + std::to_string(options.gid) + "\n";
    std::string out, errors;
    // Output is collected while the program runs, so it is polled; the shell execs sleep, which
    // keeps the process alive for stopProgram below.
    EXPECT_TRUE(testing::eventually([&] {
        return registry.output(shell, &out, &errors) == OK && out == expected && !errors.empty();
    }));
    EXPECT_EQ(out, expected);
    // QUARNEL_REGISTRY appears although options.environment did not set it, so startProgram adds
    // the registry's path itself.
    EXPECT_EQ(errors, "hello /nonexistent " + registry.path() + "\n");
    // Output is kept only for programs started with captureOutput, so the echo host has none.
    EXPECT_EQ(registry.output(echo, &out, nullptr), ERR_NOT_FOUND);  // not captured

    int status = 0;
    ASSERT_EQ(registry.stopProgram(shell, &status), OK);
    // stopProgram without a signal uses SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(registry.stopProgram(shell), ERR_NOT_FOUND);
    // A stopped program's captured output stays readable after stopProgram.
    EXPECT_EQ(registry.output(shell, &out, nullptr), OK);  // still readable
    EXPECT_EQ(kill(echo, 0), 0);                           // the other one runs on
    ASSERT_EQ(registry.waitForService(String16("echo")), OK);

    if (!root) {
        options.uid = 0;  // not this test's to take
        EXPECT_EQ(registry.startProgram({"/bin/true"}, options), ERR_PERMISSION_DENIED);
    }
    // An environment entry without '=' is rejected before anything is started.
    options.environment = {"NOEQUALS"};
    EXPECT_EQ(registry.startProgram({"/bin/true"}, options), ERR_BAD_VALUE);
}

TEST(TestRegistry, RunsAProgramToItsEndAndStopsOneWithTheSignalGiven) {
    TestRegistry registry;
    ASSERT_EQ(registry.start(Binaries::registryd()), OK);
    ProgramResult run;
    ASSERT_EQ(registry.runProgram({"/bin/sh", "-c", "echo \"$QUARNEL_REGISTRY\"; echo no >&2; exit 3"}, &run),
              OK);
    EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 3);
    EXPECT_EQ(run.out, registry.path() + "\n");
    EXPECT_EQ(run.errors, "no\n");
    // One that outlasts its bound is stopped.
    EXPECT_EQ(registry.runProgram({"sleep", "600"}, &run, std::chrono::milliseconds(50)), ERR_TIMED_OUT);
    EXPECT_TRUE(WIFSIGNALED(run.waitStatus) && WTERMSIG(run.waitStatus) == SIGTERM);
    EXPECT_EQ(registry.runProgram({"/nonexistent/program"}, &run), ERR_NOT_FOUND);

    pid_t sleeper = -1;
    ASSERT_EQ(registry.startProgram({"sleep", "600"}, &sleeper), OK);
    int status = 0;
    ASSERT_EQ(registry.stopProgram(sleeper, SIGKILL, &status), OK);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // A program already stopped and reaped is no longer known, whatever signal is given.
    EXPECT_EQ(registry.stopProgram(sleeper, SIGKILL, &status), ERR_NOT_FOUND);
}

TEST(TestRegistry, NoDaemonIsNotFound) {
    TestRegistry registry;
    EXPECT_EQ(registry.start("/nonexistent/quarnel-registryd"), ERR_NOT_FOUND);
    // A failed start() leaves no registry path behind.
    EXPECT_TRUE(registry.path().empty());
}

}  // namespace
}  // namespace quarnel
