// SPDX-License-Identifier: Apache-2.0
// TestRegistry: a private registry daemon for the tests of a service, on a
// socket in a temporary folder of its own. Link quarnel::testing (CMake) or
// quarnel-testing (pkg-config).
//
//   TestRegistry registry;
//   if (registry.start() != OK) return 1;                  // the daemon answers
//   if (registry.startProgram({"./hello-service"}) != OK ||  // QUARNEL_REGISTRY set
//       registry.waitForService(String16("hello")) != OK) return 1;
//   sp<IBinder> hello = registry.manager()->lookupService(String16("hello"));
//   ...                                                    // call it
//   ProgramResult run;                                     // or run a client to its end
//   if (registry.runProgram({"quarnel", "call", "hello", "1"}, &run) != OK) return 1;
//   // the destructor stops the programs and the daemon, removes the folder
//
// An in-process ServiceHost joins it with host.start(registry.path()).
// Everything it starts dies with the thread that started it, so a test that
// crashes leaves no process behind. Not thread-safe: use it from one thread.
#pragma once

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/refbase.h"
#include "platform/registry.h"
#include "platform/status.h"
#include "platform/strings.h"

// The registry daemon installed with the CMake package that built the test;
// quarnel::testing defines it.
#ifndef QUARNEL_TESTING_REGISTRYD
#define QUARNEL_TESTING_REGISTRYD ""
#endif

namespace quarnel {

// How TestRegistry::startProgram() runs a program.
struct ProgramOptions {
    // The user and group it runs as (its supplementary groups then are
    // `gid` alone); unchanged when left as they are. Running as another
    // user takes root (or CAP_SETUID and CAP_SETGID), and that user needs
    // to reach the registry's folder (TestRegistry::setFolderMode).
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // "NAME=value" entries, put into the test's own environment (replacing
    // a variable of that name); QUARNEL_REGISTRY is always path().
    std::vector<std::string> environment;
    // Its standard output and error go to files of the folder, for
    // TestRegistry::output(), instead of the test's own.
    bool captureOutput = false;
};

// How a program that TestRegistry::runProgram() ran ended, and what it
// wrote.
struct ProgramResult {
    // As waitpid() gives it: WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus)
    // for a program that exited, WIFSIGNALED and WTERMSIG for one a signal
    // ended.
    int waitStatus = 0;
    // Its standard output and standard error.
    std::string out;
    std::string errors;
};

class TestRegistry {
public:
    TestRegistry() = default;
    ~TestRegistry() { stop(); }
    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;

    // Makes the folder, starts the registry daemon on path() and waits until
    // it answers (at most 5 s). The daemon is the first of: the program named
    // by $QUARNEL_REGISTRYD; the quarnel-registryd installed with the CMake
    // package that built the test; quarnel-registryd on $PATH.
    // ERR_NOT_FOUND when there is none, ERR_UNREACHABLE when it exited,
    // ERR_TIMED_OUT when it never answered, ERR_BAD_VALUE when started already.
    [[nodiscard]] status_t start() { return startDaemon(std::string(), QUARNEL_TESTING_REGISTRYD); }
    // The same with the daemon at `daemon`.
    [[nodiscard]] status_t start(const std::string& daemon) { return startDaemon(daemon, ""); }

    // The registry's socket: what QUARNEL_REGISTRY and ServiceHost::start()
    // take. Empty before start().
    const std::string& path() const { return path_; }
    // The folder; the daemon's log is "registryd.log" in it.
    const std::string& folder() const { return folder_; }

    // A client of this registry (the process's defaultServiceManager() goes
    // to registryPath() instead). Null before start().
    sp<ServiceRegistry> manager() const { return manager_; }

    // Starts a program (argv[0] a path, or a name looked up on $PATH) with
    // QUARNEL_REGISTRY=path() in its environment; it inherits standard
    // output and error. stop() ends it. `pid` (optional) receives its pid.
    [[nodiscard]] status_t startProgram(const std::vector<std::string>& argv,
                                        pid_t* pid = nullptr);
    // The same, run as `options` says. ERR_PERMISSION_DENIED when the test
    // may not switch to its uid or gid, ERR_BAD_VALUE for an environment
    // entry without '=', ERR_NOT_FOUND when the program cannot be run.
    [[nodiscard]] status_t startProgram(const std::vector<std::string>& argv,
                                        const ProgramOptions& options, pid_t* pid = nullptr);

    // Runs a program to its end, as startProgram() would with captureOutput,
    // and waits for it to exit, at most `bound`: OK with how it ended and
    // what it wrote in `result`. When `bound` passes first, the program is
    // stopped as stopProgram() stops it and the call returns ERR_TIMED_OUT,
    // `result` filled all the same. The failures of startProgram() otherwise,
    // with nothing run.
    [[nodiscard]] status_t runProgram(const std::vector<std::string>& argv, ProgramResult* result,
                                      std::chrono::milliseconds bound = std::chrono::seconds(30));
    [[nodiscard]] status_t runProgram(const std::vector<std::string>& argv,
                                      const ProgramOptions& options, ProgramResult* result,
                                      std::chrono::milliseconds bound = std::chrono::seconds(30));

    // What program `pid`, started with captureOutput, has written so far
    // to its standard output (`out`) and standard error (`errors`), either
    // may be null. ERR_NOT_FOUND for another pid.
    [[nodiscard]] status_t output(pid_t pid, std::string* out, std::string* errors) const;

    // Stops program `pid` alone (SIGTERM; SIGKILL after 5 s) and reaps it;
    // `waitStatus` (optional) receives its wait status. Its captured output
    // stays readable. ERR_NOT_FOUND for a pid it did not start, or stopped.
    [[nodiscard]] status_t stopProgram(pid_t pid, int* waitStatus = nullptr);
    // The same with `signal` first (SIGKILL, say, for a program that dies
    // without cleaning up; SIGINT for one stopped from a terminal; 0 for
    // none, for one about to end by itself), then SIGKILL after 5 s when it
    // has not ended.
    [[nodiscard]] status_t stopProgram(pid_t pid, int signal, int* waitStatus);

    // Sets the mode of folder() (0700 when made), e.g. 0711 so that
    // programs of other users can reach the registry's socket inside it.
    // ERR_BAD_VALUE before start().
    [[nodiscard]] status_t setFolderMode(mode_t mode);

    // Waits until `name` is registered: OK, or ERR_TIMED_OUT after `bound`.
    [[nodiscard]] status_t waitForService(
        const String16& name, std::chrono::milliseconds bound = std::chrono::seconds(5));

    // Stops the programs, then the daemon (SIGTERM; SIGKILL after 5 s),
    // reaps them and removes the folder. The TestRegistry may start again.
    void stop();

private:
    [[nodiscard]] status_t startDaemon(const std::string& explicitPath, const char* installed);
    [[nodiscard]] status_t spawn(const std::string& program, const std::vector<std::string>& argv,
                                 const std::string& errorLog, const ProgramOptions& options,
                                 pid_t* pid);
    struct Program {
        pid_t pid = -1;
        bool running = true;
        std::string out;     // the captured output's files; empty when none
        std::string errors;
    };

    std::string folder_;
    std::string path_;
    sp<ServiceRegistry> manager_;
    pid_t daemon_ = -1;
    std::vector<Program> programs_;
    size_t started_ = 0;
};

}  // namespace quarnel
