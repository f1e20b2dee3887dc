// The real quarnel binary, run as a child process.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// exitStatus stays at -1 when the pipes could not be made or the child did not end through exit,
// for example when a signal killed it.
struct ChildOutcome {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs the binary with `args` and the one environment variable `env`,
// collecting everything it writes to standard output and standard error.
ChildOutcome runBinary(const std::vector<std::string>& args, const std::string& env) {
    ChildOutcome outcome;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return outcome;

    std::vector<std::string> words{QUARNEL_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string envCopy = env;
    // The child gets only this one variable, so nothing from the test's own environment can steer
    // it.
    char* envp[] = {envCopy.data(), nullptr};

    const pid_t child = fork();
    if (child == 0) {
        // dup2 gives the new descriptors no close-on-exec flag, so standard output and error
        // survive execve while the original pipe ends close.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        execve(QUARNEL_TOOL, argv.data(), envp);
        // This is reached only if execve failed; _exit skips the exit handlers that the forked
        // copy inherited from the test process.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never see end of file after the child
    // exits.
    close(outPipe[1]);
    close(errPipe[1]);
    // Both pipes are drained together so that neither can fill and stall the child.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    // The loop ends once both streams reach end of file, when ten seconds pass with nothing ready,
    // or when poll fails.
    while (open > 0 && poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int waitStatus = 0;
    if (child > 0 && waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus)) {
        outcome.exitStatus = WEXITSTATUS(waitStatus);
    }
    return outcome;
}

TEST(Binary, NoRegistryPrintsOneLineAndExits20) {
    char dir[] = "/tmp/quarnel-tool-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string env = std::string("QUARNEL_REGISTRY=") + dir + "/registry";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"list"}, {"-h"}, {"call", "svc", "1"}}) {
        const ChildOutcome run = runBinary(args, env);
        EXPECT_EQ(20, run.exitStatus);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("quarnel: Unable to get default service manager!\n", run.err);
    }
    rmdir(dir);
}

}  // namespace
