// SPDX-License-Identifier: Apache-2.0
// TestRegistry: runs a registry daemon and service programs as children of
// the test, on a private socket, and stops them again.
#include "platform/testing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/base/child_process.h"
#include "platform/base/system_status.h"
#include "platform/base/unique_fd.h"
#include "platform/objects/remote_registry.h"

namespace quarnel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs a registry daemon as a child of the test in a fresh temporary folder, and waits until a
// client reaches it over the socket `path_`. It then launches programs whose environment names
// that socket. Each program is kept in `programs_` with its pid and output files, and
// `stopProgram`, `runProgram` and `output` look it up there by pid. `startDaemon` must succeed
// before any program starts. `stop()` undoes everything: programs first, then the client and
// daemon, and the folder last.
constexpr milliseconds kPollInterval{10};
constexpr milliseconds kStartBound{5000};
constexpr milliseconds kStopGrace{5000};

// Where programs are looked up: $PATH, else the usual folders.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With `PATH` unset, the search falls back to the three usual folders.
    return quarnel::findProgram(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Whether `pid`, a child, has ended; reaps it then.
bool hasEnded(pid_t pid) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD counts as ended: the pid is no longer a child this process can wait for.
    return done == pid || (done < 0 && errno == ECHILD);
}

// Whether the child `pid` ends within `bound`; it is left to be reaped.
bool endsWithin(pid_t pid, milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so a later `stopProgram` can still collect its
        // wait status.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return true;  // not a child to wait for
        }
        if (info.si_pid == pid) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        // The pause doubles from 100µs (100, 200, … 6400) and is then held at 10ms, so short
        // programs are noticed quickly without a busy loop.
        pause = std::min<std::chrono::microseconds>(pause * 2, kPollInterval);
    }
}

// SIGTERM, up to kStopGrace to end, then SIGKILL; reaps the child.
void stopChild(pid_t pid) { (void)quarnel::stopChild(pid, kStopGrace); }

}  // namespace

status_t TestRegistry::spawn(const std::string& program, const std::vector<std::string>& argv,
                             const std::string& errorLog, const ProgramOptions& options,
                             pid_t* pid) {
    SpawnOptions request;
    request.argv = argv;
    // `argv` must not be empty: `startDaemon` passes `{daemon}` and `startProgram` rejects an
    // empty list. The resolved path replaces the name the caller gave.
    request.argv[0] = program;
    std::vector<std::string> added = options.environment;
    for (const std::string& entry : added) {
        // Each entry needs a name before an '=': "A=1" passes, while "A" and "=1" fail. The check
        // runs before the registry's own entry is added.
        if (entry.find('=') == std::string::npos || entry[0] == '=') return ERR_BAD_VALUE;
    }
    added.push_back("QUARNEL_REGISTRY=" + path_);
    request.environment = environmentWith(added);
    const auto openLog = [](const std::string& file) {
        return UniqueFd(file.empty() ? -1
                                     : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    };
    const UniqueFd errorFd = openLog(errorLog);
    // The name uses `started_`, which `startProgram` raises only after a successful spawn, so it
    // matches the `out` path that `startProgram` records.
    const UniqueFd outFd = openLog(options.captureOutput ? folder_ + "/program-" +
                                                               std::to_string(started_) + ".out"
                                                         : std::string());
    // A log that was asked for but could not be opened fails the spawn, rather than letting the
    // child write to the test's own streams.
    if ((!errorLog.empty() && !errorFd) || (options.captureOutput && !outFd)) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    // Without a log file the child shares the test's descriptor. The UniqueFds close this
    // process's copies when `spawn` returns.
    request.stdoutFd = outFd ? outFd.get() : SpawnOptions::kInherit;
    request.stderrFd = errorFd ? errorFd.get() : SpawnOptions::kInherit;
    request.uid = options.uid;
    request.gid = options.gid;
    // The child ends with the test, even when the test crashes, and holds
    // none of its descriptors open.
    request.dieWithParent = true;
    request.closeOtherDescriptors = true;
    SpawnedProcess spawned;
    if (status_t status = spawnProcess(request, &spawned); status != OK) return status;
    *pid = spawned.pid;
    return OK;
}

status_t TestRegistry::startDaemon(const std::string& explicitPath, const char* installed) {
    // Only one daemon at a time; `stop()` must run before another start.
    if (daemon_ > 0) return ERR_BAD_VALUE;
    std::string daemon = explicitPath;
    if (const char* fromEnvironment = std::getenv("QUARNEL_REGISTRYD");
        daemon.empty() && fromEnvironment != nullptr) {
        daemon = fromEnvironment;
    }
    // The lookup order is: the explicit path, then `$QUARNEL_REGISTRYD`, then `installed` if it is
    // executable, else "quarnel-registryd" found through `PATH`.
    if (daemon.empty() && installed[0] != '\0' && access(installed, X_OK) == 0) daemon = installed;
    daemon = findProgram(daemon.empty() ? "quarnel-registryd" : daemon);
    if (daemon.empty() || access(daemon.c_str(), X_OK) != 0) return ERR_NOT_FOUND;

    const char* tmp = std::getenv("TMPDIR");
    // A relative `TMPDIR` is ignored in favour of /tmp.
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                          "/quarnel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return statusFromErrno(errno, ERR_BAD_VALUE);
    folder_ = pattern;
    path_ = folder_ + "/registry";

    if (status_t status = spawn(daemon, {daemon}, folder_ + "/registryd.log", ProgramOptions(), &daemon_);
        status != OK) {
        // Cleared before `stop()`, so `stop()` does not signal a pid that was never spawned.
        daemon_ = -1;
        stop();
        return status;
    }
    auto client = sp<RemoteRegistry>::make(path_);
    // The socket is tried every 10ms for up to 5s. The loop gives up early if the daemon dies,
    // since it was already reaped by `hasEnded`.
    for (const auto deadline = Clock::now() + kStartBound;;) {
        if (client->connect() == OK) break;
        if (hasEnded(daemon_)) {
            daemon_ = -1;
            stop();
            return ERR_UNREACHABLE;
        }
        if (Clock::now() >= deadline) {
            stop();
            return ERR_TIMED_OUT;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // `manager_` is set only once a connection succeeded; `waitForService` depends on it.
    manager_ = client;
    return OK;
}

status_t TestRegistry::startProgram(const std::vector<std::string>& argv, pid_t* pid) {
    return startProgram(argv, ProgramOptions(), pid);
}

status_t TestRegistry::startProgram(const std::vector<std::string>& argv,
                                    const ProgramOptions& options, pid_t* pid) {
    // A program needs a running daemon, because its environment points at the daemon's socket.
    if (daemon_ <= 0 || argv.empty()) return ERR_BAD_VALUE;
    const std::string program = findProgram(argv[0]);
    if (program.empty() || access(program.c_str(), X_OK) != 0) return ERR_NOT_FOUND;
    Program started;
    if (options.captureOutput) {
        started.out = folder_ + "/program-" + std::to_string(started_) + ".out";
        started.errors = folder_ + "/program-" + std::to_string(started_) + ".err";
    }
    if (status_t status = spawn(program, argv, started.errors, options, &started.pid); status != OK) {
        return status;
    }
    // Raised only after success, so a failed spawn's number is reused by the next program.
    ++started_;
    programs_.push_back(started);
    if (pid != nullptr) *pid = started.pid;
    return OK;
}

status_t TestRegistry::runProgram(const std::vector<std::string>& argv, ProgramResult* result,
                                  milliseconds bound) {
    return runProgram(argv, ProgramOptions(), result, bound);
}

status_t TestRegistry::runProgram(const std::vector<std::string>& argv,
                                  const ProgramOptions& options, ProgramResult* result,
                                  milliseconds bound) {
    if (result == nullptr) return ERR_BAD_VALUE;
    ProgramOptions captured = options;
    captured.captureOutput = true;
    pid_t pid = -1;
    if (status_t status = startProgram(argv, captured, &pid); status != OK) return status;
    // Output capture is forced, so that `output()` below finds the program's files.
    const bool ended = endsWithin(pid, bound);
    *result = ProgramResult();
    (void)stopProgram(pid, ended ? 0 : SIGTERM, &result->waitStatus);
    (void)output(pid, &result->out, &result->errors);
    // A program that ended is only reaped (signal 0). One that overran `bound` gets SIGTERM and
    // still reports its output, with ERR_TIMED_OUT.
    return ended ? OK : ERR_TIMED_OUT;
}

status_t TestRegistry::output(pid_t pid, std::string* out, std::string* errors) const {
    const auto read = [](const std::string& file, std::string* text) {
        if (text == nullptr) return;
        text->clear();
        std::ifstream in(file, std::ios::binary);
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Program& program : programs_) {
        // Programs started without capture have no files and are reported as ERR_NOT_FOUND. If a
        // pid appears more than once, the first record wins.
        if (program.pid != pid || program.out.empty()) continue;
        read(program.out, out);
        read(program.errors, errors);
        return OK;
    }
    return ERR_NOT_FOUND;
}

status_t TestRegistry::stopProgram(pid_t pid, int* waitStatus) {
    return stopProgram(pid, SIGTERM, waitStatus);
}

status_t TestRegistry::stopProgram(pid_t pid, int signal, int* waitStatus) {
    for (Program& program : programs_) {
        // A program already stopped is ERR_NOT_FOUND on a second call. Its record stays, so
        // `output()` still finds its files.
        if (program.pid != pid || !program.running) continue;
        program.running = false;
        const int status = quarnel::stopChild(pid, kStopGrace, signal);
        if (waitStatus != nullptr) *waitStatus = status;
        return OK;
    }
    return ERR_NOT_FOUND;
}

status_t TestRegistry::setFolderMode(mode_t mode) {
    // No folder exists before `startDaemon` succeeded or after `stop()`.
    if (folder_.empty()) return ERR_BAD_VALUE;
    return chmod(folder_.c_str(), mode) == 0 ? OK : statusFromErrno(errno, ERR_BAD_VALUE);
}

status_t TestRegistry::waitForService(const String16& name, std::chrono::milliseconds bound) {
    if (!manager_) return ERR_BAD_VALUE;
    for (const auto deadline = Clock::now() + bound;;) {
        // Polls every 10ms until the name resolves or `bound` passes.
        if (manager_->lookupService(name) != nullptr) return OK;
        if (Clock::now() >= deadline) return ERR_TIMED_OUT;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void TestRegistry::stop() {
    // Programs are stopped while the daemon still runs. The folder holding the socket, logs and
    // output files is removed last. Resetting `started_` makes a restarted registry number its
    // files from 0 again.
    for (const Program& program : programs_) {
        if (program.running) stopChild(program.pid);
    }
    programs_.clear();
    started_ = 0;
    manager_.clear();
    if (daemon_ > 0) stopChild(daemon_);
    daemon_ = -1;
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    folder_.clear();
    path_.clear();
}

}  // namespace quarnel
