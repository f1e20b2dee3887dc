// SPDX-License-Identifier: Apache-2.0
#include "tests/support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/base/child_process.h"
#include "platform/base/unique_fd.h"

namespace quarnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the shell convention, so a child killed by SIGKILL (9) gives 137. Any other raw status,
// such as stopped, gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts `argv` as `options` say, with `out` and `err` (descriptors, or
// quarnel::SpawnOptions::kPipe) as its standard output and error, unless
// options.stdio takes the place of standard output. The child dies with the
// test and holds none of its descriptors open.
bool startChild(const std::vector<std::string>& argv, const SpawnOptions& options, int out, int err,
                SpawnedProcess* spawned) {
    quarnel::SpawnOptions spawn;
    spawn.argv = argv;
    std::vector<std::string> entries;
    // Each entry becomes "KEY=value" and is handed to environmentWith.
    for (const auto& [key, value] : options.environment) entries.push_back(key + "=" + value);
    spawn.environment = environmentWith(entries);
    spawn.stdinFd = options.stdio >= 0 ? options.stdio : quarnel::SpawnOptions::kInherit;
    // A stdio descriptor replaces both standard input and output; standard error always uses
    // `err`.
    spawn.stdoutFd = options.stdio >= 0 ? options.stdio : out;
    spawn.stderrFd = err;
    if (options.uid >= 0) {
        spawn.uid = static_cast<uid_t>(options.uid);
        // The group gets the same number as the user.
        spawn.gid = static_cast<gid_t>(options.uid);
    }
    spawn.dieWithParent = true;
    spawn.closeOtherDescriptors = true;
    return spawnProcess(spawn, spawned) == OK;
}

// Returns -1 when the file cannot be opened. O_CLOEXEC keeps the test's own copy out of other
// children; O_TRUNC empties the log of any earlier run.
int openOutput(const std::string& path) {
    if (path.empty()) return open("/dev/null", O_WRONLY | O_CLOEXEC);
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), live_(std::exchange(other.live_, false)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The current child is stopped and reaped first, so it is not orphaned by being
        // overwritten.
        stop();
        pid_ = other.pid_;
        live_ = std::exchange(other.live_, false);
        status_ = other.status_;
    }
    return *this;
}

bool ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // Reaps any earlier child before pid_ and status_ are reused.
    stop();
    // The UniqueFds close the parent's copies on return; the child keeps its own.
    const UniqueFd out(openOutput(options.stdoutPath));
    const UniqueFd err(openOutput(options.stderrPath));
    SpawnedProcess spawned;
    if (!startChild(argv, options, out.get(), err.get(), &spawned)) return false;
    pid_ = spawned.pid;
    live_ = true;
    status_ = -1;
    return true;
}

void ChildProcess::signal(int signal) {
    if (live_) kill(pid_, signal);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!live_) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        // WNOHANG with a 2 ms sleep turns this into a bounded poll. A timeout of zero gives
        // exactly one check.
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        // A waitpid error other than EINTR, such as ECHILD, also ends tracking, with status -1.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            status_ = done == pid_ ? decodeStatus(raw) : -1;
            live_ = false;
            return status_;
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!live_) return status_;
    const int raw = stopChild(pid_, grace);
    // A negative result from stopChild is mapped to -1.
    status_ = raw < 0 ? -1 : decodeStatus(raw);
    live_ = false;
    return status_;
}

namespace {

// Collects what the child `pid` writes on `readEnds` (closing each; an
// empty one is skipped) until it has closed them all, killing it once
// `bound` has passed since `start`; then reaps it.
void collect(pid_t pid, std::vector<UniqueFd> readEnds, std::vector<std::string*> sinks,
             Clock::time_point start, std::chrono::milliseconds bound, RunResult* result) {
    // fds, readEnds and sinks share indexes. An empty end is given fd -1, which poll ignores, and
    // is not counted as open.
    std::vector<pollfd> fds;
    size_t open = 0;
    for (const UniqueFd& end : readEnds) {
        fds.push_back(pollfd{end.get(), POLLIN, 0});
        if (end) ++open;
    }
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            start + bound - Clock::now());
        // The kill is sent once, when the bound runs out. After that, poll waits at most 1 s at a
        // time.
        if (left.count() <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        const int ready = poll(fds.data(), fds.size(), killed ? 1000 : static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // After the kill, a poll that times out ends collection even if some ends are still open,
        // for example because a descendant holds them.
        if (ready <= 0 && killed) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                readEnds[i].reset();
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int raw = 0;
    // Blocking reap that retries on EINTR.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // A killed child reports -1, whatever status the kill produced.
    result->status = killed ? -1 : decodeStatus(raw);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options,
              std::chrono::milliseconds bound) {
    RunResult result;
    // The bound is measured from before the spawn, so startup time counts against it.
    const auto start = Clock::now();
    SpawnedProcess spawned;
    if (!startChild(argv, options, quarnel::SpawnOptions::kPipe, quarnel::SpawnOptions::kPipe,
                    &spawned)) {
        // On a failed start, the default result keeps status and pid at -1.
        return result;
    }
    result.pid = spawned.pid;
    std::vector<UniqueFd> ends;
    ends.push_back(std::move(spawned.stdoutPipe));
    ends.push_back(std::move(spawned.stderrPipe));
    collect(spawned.pid, std::move(ends), {&result.out, &result.err}, start, bound, &result);
    return result;
}

RunResult runInChild(const std::function<void()>& body, std::chrono::milliseconds bound) {
    RunResult result;
    // One pipe serves both streams, so `out` keeps the order in which the child wrote.
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return result;
    const auto start = Clock::now();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal will never come, so the
        // child leaves at once.
        if (getppid() != parent) _exit(127);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        body();
        std::exit(0);
    }
    result.pid = pid;
    // The parent's write end must be closed, or the reader would never see end of file.
    close(output[1]);
    UniqueFd reader(output[0]);
    // Fork failed: reader closes the read end on return, and pid is -1.
    if (pid < 0) return result;
    std::vector<UniqueFd> ends;
    ends.push_back(std::move(reader));
    collect(pid, std::move(ends), {&result.out}, start, bound, &result);
    return result;
}

bool executableBy(int uid, const std::string& path) {
    return runInChild([&] {
               // Supplementary groups and the gid are changed before setuid, because after setuid
               // the process may no longer change them.
               if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                   setuid(static_cast<uid_t>(uid)) != 0) {
                   _exit(1);
               }
               // After setuid the real uid is `uid`, which is the uid that access() checks.
               _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
           })
               .status == 0;
}

std::string runnableBy(int uid, const std::string& program) {
    if (uid < 0 || executableBy(uid, program)) return program;
    static std::mutex mutex;
    // A single folder is shared by all calls and removed by its destructor at exit. The mutex
    // serializes use of it.
    static TempDir copies;
    std::lock_guard lock(mutex);
    // mkdtemp creates the folder as 0700; other users need to be able to enter it.
    chmod(copies.path().c_str(), 0755);
    const std::string copy = copies.path() + "/" + std::filesystem::path(program).filename().string();
    std::error_code ignored;
    // skip_existing makes later calls for the same file name reuse the first copy. Errors are
    // ignored.
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::skip_existing, ignored);
    chmod(copy.c_str(), 0755);
    return copy;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/quarnel-e2e-XXXXXX";
    // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty, which the fixtures'
    // SetUp asserts against.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened streams nothing, giving an empty string.
    content << in.rdbuf();
    return content.str();
}

}  // namespace quarnel::testing
