// SPDX-License-Identifier: Apache-2.0
// TestRegistry: runs a registry daemon and service programs as children of
// the test, on a private socket, and stops them again.
#include "platform/testing.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/base/child_process.h"
#include "platform/base/system_status.h"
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
                             const std::string& errorLog, pid_t* pid) {
    // Everything the child needs is made before fork: after it, in a test
    // that may run threads, only async-signal-safe calls are allowed.
    std::vector<std::string> args = argv;
    args[0] = program;
    std::vector<std::string> env;
    const std::string variable = "QUARNEL_REGISTRY=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind(variable, 0) != 0) env.emplace_back(*entry);
    }
    env.push_back(variable + path_);
    std::vector<char*> argp;
    std::vector<char*> envp;
    for (std::string& arg : args) argp.push_back(arg.data());
    for (std::string& entry : env) envp.push_back(entry.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    const int errorFd =
        errorLog.empty() ? -1 : open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The child ends with the test, even when the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (errorFd >= 0) dup2(errorFd, STDERR_FILENO);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    const int forkError = errno;
    if (errorFd >= 0) close(errorFd);
    if (child < 0) return statusFromErrno(forkError, ERR_LIMIT);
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

    if (status_t status = spawn(daemon, {daemon}, folder_ + "/registryd.log", &daemon_);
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
    if (daemon_ <= 0 || argv.empty()) return ERR_BAD_VALUE;
    const std::string program = findProgram(argv[0]);
    if (program.empty() || access(program.c_str(), X_OK) != 0) return ERR_NOT_FOUND;
    pid_t child = -1;
    if (status_t status = spawn(program, argv, std::string(), &child); status != OK) return status;
    programs_.push_back(child);
    if (pid != nullptr) *pid = child;
    return OK;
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
    for (const pid_t program : programs_) stopChild(program);
    programs_.clear();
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
