// SPDX-License-Identifier: Apache-2.0
#include "platform/base/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/base/system_status.h"

extern char** environ;

namespace quarnel {
namespace {

// Everything the child needs, made before the fork: after it, in a process
// that may run threads, the child may make async-signal-safe calls only.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int streams[3];  // the descriptors that become 0, 1 and 2; -1: inherited
    uid_t uid;
    gid_t gid;
    bool dieWithParent;
    bool closeOthers;
    pid_t parent;
    long maxFd;
    int report;  // written the errno of a failure; closed unread on exec
};

[[noreturn]] void failInChild(int report, int error) {
    (void)!write(report, &error, sizeof(error));
    _exit(127);
}

// Closes the descriptors from `first` to `last`.
void closeRange(int first, long last) {
    if (first > last) return;
    if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(std::min<long>(last, ~0U)), 0) == 0) {
        return;
    }
    for (long fd = first; fd <= last; ++fd) close(static_cast<int>(fd));
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    // The report pipe stays clear of the standard streams about to be
    // replaced (a parent without them gets those numbers from pipe2).
    int report = plan.report;
    if (report <= STDERR_FILENO) {
        report = fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (report < 0) failInChild(plan.report, errno);
    }
    // A stream's source may be a standard descriptor that another stream
    // replaces first, and dup2 onto its own number would keep close-on-exec:
    // so each source is copied above 2 before any is put in place.
    int sources[3];
    for (int stream = 0; stream < 3; ++stream) {
        sources[stream] = plan.streams[stream];
        if (sources[stream] >= 0 && sources[stream] <= STDERR_FILENO) {
            sources[stream] = fcntl(sources[stream], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (sources[stream] < 0) failInChild(report, errno);
        }
    }
    for (int stream = 0; stream < 3; ++stream) {
        if (sources[stream] >= 0 && dup2(sources[stream], stream) < 0) failInChild(report, errno);
    }
    // The group first, while the user may still change it.
    if (plan.gid != static_cast<gid_t>(-1)) {
        if (geteuid() == 0 && setgroups(1, &plan.gid) != 0) failInChild(report, errno);
        if (setgid(plan.gid) != 0) failInChild(report, errno);
    }
    if (plan.uid != static_cast<uid_t>(-1) && setuid(plan.uid) != 0) failInChild(report, errno);
    if (plan.dieWithParent) {
        // After the switch, which clears it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != plan.parent) _exit(127);  // ended before prctl
    }
    if (plan.closeOthers) {
        closeRange(STDERR_FILENO + 1, report - 1);
        closeRange(report + 1, plan.maxFd);
    }
    // Every signal is blocked since the fork: a handler of this process
    // must not run in the child once they are let through, so each one
    // caught goes back to its default first, and so does SIGPIPE.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) != 0) continue;
        const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (caught || number == SIGPIPE) sigaction(number, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.program, plan.argv, plan.envp);
    failInChild(report, errno);
}

status_t statusOfChildError(int error) {
    switch (error) {
        case EPERM:
            return ERR_PERMISSION_DENIED;
        case ENOENT:
        case EACCES:
        case ENOEXEC:
            return ERR_NOT_FOUND;
        default:
            return statusFromErrno(error, ERR_BAD_VALUE);
    }
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited(*entry);
        const std::string_view name = inherited.substr(0, inherited.find('='));
        const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const std::string& set) {
            return set.size() > name.size() && set.compare(0, name.size(), name) == 0 &&
                   set[name.size()] == '=';
        });
        if (!replaced) merged.emplace_back(inherited);
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    return merged;
}

std::string findProgram(const std::string& name, const std::string& searchPath) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    size_t start = 0;
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        const std::string folder = end > start ? searchPath.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

status_t spawnProcess(const SpawnOptions& options, SpawnedProcess* spawned) {
    if (options.argv.empty()) return ERR_BAD_VALUE;
    std::string searchPath;
    if (options.searchPath) {
        searchPath = *options.searchPath;
    } else {
        const char* path = std::getenv("PATH");
        searchPath = path != nullptr ? path : "/bin:/usr/bin";
    }
    const std::string program = findProgram(options.argv[0], searchPath);
    if (program.empty()) return ERR_NOT_FOUND;
    const std::vector<char*> argv = pointers(options.argv);
    std::vector<char*> envp;
    if (options.environment) envp = pointers(*options.environment);

    // Our ends of the kPipe streams, and the child's.
    UniqueFd ours[3];
    UniqueFd theirs[3];
    const int requested[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    ChildPlan plan{program.c_str(), argv.data(), options.environment ? envp.data() : environ,
                   {-1, -1, -1}, options.uid, options.gid, options.dieWithParent,
                   options.closeOtherDescriptors, getpid(), sysconf(_SC_OPEN_MAX), -1};
    for (int stream = 0; stream < 3; ++stream) {
        if (requested[stream] != SpawnOptions::kPipe) {
            plan.streams[stream] = std::max(requested[stream], -1);
            continue;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return statusFromErrno(errno, ERR_LIMIT);
        const bool input = stream == STDIN_FILENO;
        ours[stream].reset(ends[input ? 1 : 0]);
        theirs[stream].reset(ends[input ? 0 : 1]);
        plan.streams[stream] = theirs[stream].get();
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return statusFromErrno(errno, ERR_LIMIT);
    const UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    plan.report = reportWrite.get();

    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t child = fork();
    if (child == 0) runChild(plan);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    reportWrite.reset();
    for (UniqueFd& end : theirs) end.reset();
    if (child < 0) return statusFromErrno(forkError, ERR_LIMIT);
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(reportRead.get(), &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof(error))) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return statusOfChildError(error);
    }
    spawned->pid = child;
    spawned->stdinPipe = std::move(ours[STDIN_FILENO]);
    spawned->stdoutPipe = std::move(ours[STDOUT_FILENO]);
    spawned->stderrPipe = std::move(ours[STDERR_FILENO]);
    return OK;
}

int stopChild(pid_t pid, Clock::duration grace, int firstSignal) {
    if (firstSignal != 0) kill(pid, firstSignal);
    // Poll with a growing pause: a child that is asked to end normally
    // does so within a few milliseconds.
    const Deadline deadline = Clock::now() + grace;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;  // not ours to reap
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, 0);
        if (done == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace quarnel
