#include "registryd/server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {
namespace {

// Probing a socket file left behind: how long a live registry may take to
// accept before the file is taken for stale.
constexpr std::chrono::milliseconds kProbeTimeout{1000};

}  // namespace

RegistryServer::RegistryServer(TextOutput* log, RegistryLimits limits)
    : log_(log), registry_(geteuid(), log, limits), server_(&loop_, this) {
    loopStatus_ = loop_.open();
}

RegistryServer::~RegistryServer() { removeSocketFile(); }

status_t RegistryServer::open(const std::string& path, std::string* why) {
    if (loopStatus_ != OK) {
        *why = std::string("cannot create the event loop: ") + std::strerror(-loopStatus_);
        return loopStatus_;
    }
    UnixAddress address;
    if (makeUnixAddress(path, &address) != OK || path[0] == '\0') {
        *why = "the socket path is empty or too long: " + path;
        return ERR_BAD_VALUE;
    }
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -errno;
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&address.address);
    if (bind(listener.get(), target, address.length) != 0) {
        if (errno != EADDRINUSE) {
            *why = "cannot bind " + path + ": " + std::strerror(errno);
            return -errno;
        }
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            *why = path + " exists and is not a socket";
            return ERR_NAME_TAKEN;
        }
        // Something accepting there is a live registry; a refused
        // connection means the socket file outlived its registry.
        ClientChannel probe;
        const status_t probed = probe.open(path, Clock::now() + kProbeTimeout);
        if (probed == OK || probed == ERR_TIMED_OUT) {
            *why = "a registry is already running on " + path;
            return ERR_NAME_TAKEN;
        }
        if (unlink(path.c_str()) != 0 || bind(listener.get(), target, address.length) != 0) {
            *why = "cannot replace the stale socket " + path + ": " + std::strerror(errno);
            return -errno;
        }
        *log_ << "registryd: replaced the stale socket " + path + "\n";
    }
    // Who may reach the registry is decided by the folder it lives in; who
    // may register, by the registry's own policy.
    struct stat info {};
    if (chmod(path.c_str(), 0666) != 0 || lstat(path.c_str(), &info) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        *why = "cannot listen on " + path + ": " + std::strerror(errno);
        const status_t status = -errno;
        unlink(path.c_str());
        return status;
    }
    path_ = path;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (status_t status = server_.listen(std::move(listener)); status != OK) {
        *why = std::string("cannot watch the socket: ") + std::strerror(-status);
        removeSocketFile();
        return status;
    }
    *log_ << "registryd: listening on " + path + "\n";
    return OK;
}

status_t RegistryServer::stopOnSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    signals_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) return -errno;
    return loop_.watch(signals_.get(), EPOLLIN,
                       [this](uint32_t) {
                           signalfd_siginfo info{};
                           if (read(signals_.get(), &info, sizeof(info)) ==
                               static_cast<ssize_t>(sizeof(info))) {
                               *log_ << std::string("registryd: stopping on ") +
                                            (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + "\n";
                           }
                           loop_.stop();
                       },
                       &signalToken_);
}

status_t RegistryServer::run() {
    const status_t status = loop_.run();
    removeSocketFile();
    return status;
}

void RegistryServer::removeSocketFile() {
    if (path_.empty()) return;
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
        unlink(path_.c_str());
    }
    path_.clear();
}

status_t RegistryServer::onConnect(uint64_t id, const PeerCredentials& peer) {
    return registry_.connect(id, peer);
}

Outcome RegistryServer::onFrame(uint64_t id, const PeerCredentials&, const wire::FrameView& request,
                                std::vector<uint8_t>* payload) {
    return registry_.handle(id, request, payload);
}

void RegistryServer::onDisconnect(uint64_t id, const PeerCredentials&, status_t reason) {
    registry_.disconnect(id, reason);
}

}  // namespace quarnel
