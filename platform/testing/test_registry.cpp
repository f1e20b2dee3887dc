// SPDX-License-Identifier: Apache-2.0
// TestRegistry: runs a registry daemon and service programs as children of
// the test, on a private socket, and stops them again.
#include "platform/testing.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/base/child_process.h"
#include "platform/base/system_status.h"
#include "platform/base/unique_fd.h"
#include "platform/objects/remote_registry.h"

extern char** environ;

namespace quarnel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{10};
constexpr milliseconds kStartBound{5000};
constexpr milliseconds kStopGrace{5000};

// `name` itself when it holds a '/', else the first executable of that name
// in a folder of $PATH; empty when there is none.
std::string findProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Whether `pid`, a child, has ended; reaps it then.
bool hasEnded(pid_t pid) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
}

// SIGTERM, up to kStopGrace to end, then SIGKILL; reaps the child.
void stopChild(pid_t pid) { (void)quarnel::stopChild(pid, kStopGrace); }

}  // namespace

status_t TestRegistry::spawn(const std::string& program, const std::vector<std::string>& argv,
                             const std::string& errorLog, const ProgramOptions& options,
                             pid_t* pid) {
    // Everything the child needs is made before fork: after it, in a test
    // that may run threads, only async-signal-safe calls are allowed.
    std::vector<std::string> args = argv;
    args[0] = program;
    std::vector<std::string> added = options.environment;
    for (const std::string& entry : added) {
        if (entry.find('=') == std::string::npos || entry[0] == '=') return ERR_BAD_VALUE;
    }
    added.push_back("QUARNEL_REGISTRY=" + path_);
    // The test's environment, less the variables set here.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string inherited(*entry);
        const std::string name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const std::string& set : added) replaced = replaced || set.rfind(name, 0) == 0;
        if (!replaced) env.push_back(inherited);
    }
    env.insert(env.end(), added.begin(), added.end());
    std::vector<char*> argp;
    std::vector<char*> envp;
    for (std::string& arg : args) argp.push_back(arg.data());
    for (std::string& entry : env) envp.push_back(entry.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    const auto openLog = [](const std::string& file) {
        return UniqueFd(file.empty() ? -1
                                     : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    };
    const UniqueFd errorFd = openLog(errorLog);
    const UniqueFd outFd = openLog(options.captureOutput ? folder_ + "/program-" +
                                                               std::to_string(started_) + ".out"
                                                         : std::string());
    if ((!errorLog.empty() && !errorFd) || (options.captureOutput && !outFd)) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    const uid_t uid = options.uid;
    const gid_t gid = options.gid;
    const bool switchGroup = gid != static_cast<gid_t>(-1);
    const bool switchUser = uid != static_cast<uid_t>(-1);
    // The child reports a failure before its program runs through this pipe
    // (its errno); it closes unread on a successful exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return statusFromErrno(errno, ERR_LIMIT);
    const UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (errorFd) dup2(errorFd.get(), STDERR_FILENO);
        if (outFd) dup2(outFd.get(), STDOUT_FILENO);
        bool ready = true;
        // The group first, while the user may still change it.
        if (switchGroup) {
            ready = (geteuid() != 0 || setgroups(1, &gid) == 0) && setgid(gid) == 0;
        }
        if (ready && switchUser) ready = setuid(uid) == 0;
        // The child ends with the test, even when the test crashes. (Set
        // after the switch, which clears it.)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (ready) execve(argp[0], argp.data(), envp.data());
        const int error = errno;
        (void)!write(reportWrite.get(), &error, sizeof(error));
        _exit(127);
    }
    const int forkError = errno;
    reportWrite.reset();
    if (child < 0) return statusFromErrno(forkError, ERR_LIMIT);
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(reportRead.get(), &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof(error))) {
        (void)quarnel::stopChild(child, kStopGrace, 0);
        return error == EPERM ? ERR_PERMISSION_DENIED
                              : (error == ENOENT || error == EACCES || error == ENOEXEC)
                                    ? ERR_NOT_FOUND
                                    : statusFromErrno(error, ERR_BAD_VALUE);
    }
    *pid = child;
    return OK;
}

status_t TestRegistry::startDaemon(const std::string& explicitPath, const char* installed) {
    if (daemon_ > 0) return ERR_BAD_VALUE;
    std::string daemon = explicitPath;
    if (const char* fromEnvironment = std::getenv("QUARNEL_REGISTRYD");
        daemon.empty() && fromEnvironment != nullptr) {
        daemon = fromEnvironment;
    }
    if (daemon.empty() && installed[0] != '\0' && access(installed, X_OK) == 0) daemon = installed;
    daemon = findProgram(daemon.empty() ? "quarnel-registryd" : daemon);
    if (daemon.empty() || access(daemon.c_str(), X_OK) != 0) return ERR_NOT_FOUND;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                          "/quarnel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return statusFromErrno(errno, ERR_BAD_VALUE);
    folder_ = pattern;
    path_ = folder_ + "/registry";

    if (status_t status = spawn(daemon, {daemon}, folder_ + "/registryd.log", ProgramOptions(), &daemon_);
        status != OK) {
        daemon_ = -1;
        stop();
        return status;
    }
    auto client = sp<RemoteRegistry>::make(path_);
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
    manager_ = client;
    return OK;
}

status_t TestRegistry::startProgram(const std::vector<std::string>& argv, pid_t* pid) {
    return startProgram(argv, ProgramOptions(), pid);
}

status_t TestRegistry::startProgram(const std::vector<std::string>& argv,
                                    const ProgramOptions& options, pid_t* pid) {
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
    ++started_;
    programs_.push_back(started);
    if (pid != nullptr) *pid = started.pid;
    return OK;
}

status_t TestRegistry::output(pid_t pid, std::string* out, std::string* errors) const {
    const auto read = [](const std::string& file, std::string* text) {
        if (text == nullptr) return;
        text->clear();
        std::ifstream in(file, std::ios::binary);
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Program& program : programs_) {
        if (program.pid != pid || program.out.empty()) continue;
        read(program.out, out);
        read(program.errors, errors);
        return OK;
    }
    return ERR_NOT_FOUND;
}

status_t TestRegistry::stopProgram(pid_t pid, int* waitStatus) {
    for (Program& program : programs_) {
        if (program.pid != pid || !program.running) continue;
        program.running = false;
        const int status = quarnel::stopChild(pid, kStopGrace);
        if (waitStatus != nullptr) *waitStatus = status;
        return OK;
    }
    return ERR_NOT_FOUND;
}

status_t TestRegistry::setFolderMode(mode_t mode) {
    if (folder_.empty()) return ERR_BAD_VALUE;
    return chmod(folder_.c_str(), mode) == 0 ? OK : statusFromErrno(errno, ERR_BAD_VALUE);
}

status_t TestRegistry::waitForService(const String16& name, std::chrono::milliseconds bound) {
    if (!manager_) return ERR_BAD_VALUE;
    for (const auto deadline = Clock::now() + bound;;) {
        if (manager_->lookupService(name) != nullptr) return OK;
        if (Clock::now() >= deadline) return ERR_TIMED_OUT;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void TestRegistry::stop() {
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
