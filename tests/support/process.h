// SPDX-License-Identifier: Apache-2.0
// Child processes for the tests: daemons that run until stopped, commands
// whose output and exit status are collected, and code of the test itself
// run in a forked child. Every child dies with the test process
// (PR_SET_PDEATHSIG), and every ChildProcess stops and reaps its child when
// destroyed, so no test leaves a process behind even when it fails half-way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quarnel::testing {

struct SpawnOptions {
    // Variables set (or replaced) in the child's environment.
    std::map<std::string, std::string> environment;
    // Where standard output and standard error go: a file (truncated), or
    // /dev/null when empty.
    std::string stdoutPath;
    std::string stderrPath;
    // A descriptor that becomes both standard input and standard output
    // (stdoutPath is then unused); -1 keeps the test's input.
    int stdio = -1;
    // Run as this uid and gid instead (needs root); -1 keeps ours.
    int uid = -1;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess() { stop(); }

    // Starts `argv[0]` (found on $PATH without a '/') with the arguments.
    // False when it cannot be started (quarnel::spawnProcess says why).
    bool spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    // The child's pid, also after it was reaped; -1 before spawn().
    pid_t pid() const { return pid_; }
    bool running() const { return live_; }

    // Sends `signal` (no-op when the child has been reaped).
    void signal(int signal);
    // Waits up to `timeout` for the child to end and reaps it. Returns the
    // exit status, 128 + the signal for a child killed by one, or -1 when it
    // is still running.
    int wait(std::chrono::milliseconds timeout);
    // SIGTERM, up to `grace` for the child to end, then SIGKILL; always
    // reaps. Returns as wait().
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    bool live_ = false;
    int status_ = -1;
};

struct RunResult {
    std::string out;
    std::string err;
    // The exit status; 128 + the signal when killed by one; -1 if it did not
    // end within the bound and was killed.
    int status = -1;
    pid_t pid = -1;
};

// Runs a command to its end (killed after `bound`), collecting both streams;
// status -1 and pid -1 when it cannot be started.
RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options = {},
              std::chrono::milliseconds bound = std::chrono::seconds(30));

// Runs `body` in a forked child (no exec) whose standard output and standard
// error both go into `out`, in the order written, until it exits; `status`
// is its exit status. When `body` returns, the child calls exit(0), so
// at-exit handlers run; it may also end the child itself.
RunResult runInChild(const std::function<void()>& body,
                     std::chrono::milliseconds bound = std::chrono::seconds(30));

// Whether the user `uid` (and its like-numbered group) may run the program
// at `path`: a build tree in a folder only its owner may enter (root's home)
// is out of other users' reach. Needs root.
bool executableBy(int uid, const std::string& path);

// `program` when the user `uid` may run it (or uid is -1), else a copy of
// it in a folder of this process's that every user may enter, removed at
// exit. Needs root for another uid.
std::string runnableBy(int uid, const std::string& program);

// A fresh folder under $TMPDIR (or /tmp), removed with its content on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace quarnel::testing
