// SPDX-License-Identifier: Apache-2.0
#include "registryd/server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/system_status.h"
#include "registryd/init_system.h"

namespace quarnel {
namespace {

// Whether a socket is bound to the socket file at `address`. A datagram
// connect finds whatever socket is bound to the file without disturbing it:
// it succeeds on a datagram socket, fails with EPROTOTYPE on a socket of
// another type, and fails with ECONNREFUSED only when no socket is bound to
// the file any more. Anything else (no permission, say) counts as live, so
// that a file is never removed on a guess.
bool socketFileIsLive(const UnixAddress& address) {
    UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return true;
    return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address),
                   address.length) == 0 ||
           errno != ECONNREFUSED;
}

// bind(), the socket file getting mode 0666 as it is created: who may reach
// the registry is decided by the folder it lives in, who may register by
// the registry's policy. Setting the mode by path afterwards could follow a
// symbolic link put in the socket file's place meanwhile.
int bindReachableByAll(int fd, const UnixAddress& address) {
    const mode_t saved = umask(0111);
    const int result =
        bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
    const int error = errno;
    umask(saved);
    errno = error;
    return result;
}

}  // namespace

RegistryServer::RegistryServer(EventLog* log, RegistryLimits limits)
    : log_(log), registry_(geteuid(), log, limits, this), server_(&loop_, this) {
    loopStatus_ = loop_.open();
    // After the server's own round work, so that what a turn pushes to the
    // watches is settled in the next.
    pumpWork_ = loop_.addRoundWork([this] { return registry_.pump(); });
}

RegistryServer::~RegistryServer() {
    loop_.removeRoundWork(pumpWork_);
    removeSocketFile();
}

status_t RegistryServer::open(const std::string& path, std::string* why) {
    if (loopStatus_ != OK) {
        *why = std::string("cannot create the event loop: ") + statusToString(loopStatus_);
        return loopStatus_;
    }
    UnixAddress address;
    if (makeUnixAddress(path, &address) != OK || path[0] == '\0') {
        *why = "the socket path is empty or too long: " + path;
        return ERR_BAD_VALUE;
    }
    // The lock, not the socket file, decides which of several registries
    // started on one path serves: between bind() and listen() a rival's
    // socket file looks dead. The lock file stays when the registry ends;
    // removing it would let two registries lock two different files.
    const std::string lockPath = path + ".lock";
    lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_ || flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        *why = error == EWOULDBLOCK ? "a registry is already running on " + path
                                    : "cannot lock " + lockPath + ": " + std::strerror(error);
        return error == EWOULDBLOCK ? ERR_NAME_TAKEN : statusFromErrno(error, ERR_BAD_VALUE);
    }
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        const int error = errno;
        *why = std::string("socket: ") + std::strerror(error);
        return statusFromErrno(error, ERR_NO_MEMORY);
    }
    if (bindReachableByAll(listener.get(), address) != 0) {
        if (errno != EADDRINUSE) {
            const int error = errno;
            *why = "cannot bind " + path + ": " + std::strerror(error);
            return statusFromErrno(error, ERR_BAD_VALUE);
        }
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            *why = path + " exists and is not a socket";
            return ERR_NAME_TAKEN;
        }
        if (socketFileIsLive(address)) {
            *why = "a live socket is already bound at " + path;
            return ERR_NAME_TAKEN;
        }
        if (unlink(path.c_str()) != 0 || bindReachableByAll(listener.get(), address) != 0) {
            const int error = errno;
            *why = "cannot replace the stale socket " + path + ": " + std::strerror(error);
            return statusFromErrno(error, ERR_BAD_VALUE);
        }
        log_->line(LogKind::Warning, "replaced the stale socket " + path);
    }
    // Remember which file is ours, so that the registry never removes a
    // file that is not the socket it bound.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        *why = path + " was replaced by something else while it was bound";
        return ERR_NAME_TAKEN;
    }
    path_ = path;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        const int error = errno;
        *why = "cannot listen on " + path + ": " + std::strerror(error);
        const status_t status = statusFromErrno(error, ERR_BAD_VALUE);
        removeSocketFile();
        return status;
    }
    return serve(std::move(listener), path, why);
}

status_t RegistryServer::adopt(UniqueFd listener, std::string* why) {
    if (loopStatus_ != OK) {
        *why = std::string("cannot create the event loop: ") + statusToString(loopStatus_);
        return loopStatus_;
    }
    const std::string path = socketPath(listener.get());
    return serve(std::move(listener), path, why);
}

status_t RegistryServer::serve(UniqueFd listener, const std::string& path, std::string* why) {
    if (status_t status = server_.listen(std::move(listener)); status != OK) {
        *why = std::string("cannot watch the socket: ") + statusToString(status);
        removeSocketFile();
        return status;
    }
    log_->line(LogKind::Info, "listening on " + path);
    return OK;
}

status_t RegistryServer::stopOnSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    signals_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) return statusFromErrno(errno, ERR_NO_MEMORY);
    return loop_.watch(signals_.get(), EPOLLIN,
                       [this](uint32_t) {
                           signalfd_siginfo info{};
                           if (read(signals_.get(), &info, sizeof(info)) ==
                               static_cast<ssize_t>(sizeof(info))) {
                               log_->line(LogKind::Info,
                                          std::string("stopping on ") +
                                              (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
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

void RegistryServer::onDrained(uint64_t id) { registry_.drained(id); }

void RegistryServer::push(uint64_t id, const uint8_t* frame, size_t size) {
    (void)server_.push(id, frame, size);
}

size_t RegistryServer::pendingBytes(uint64_t id) const { return server_.pendingBytes(id); }

void RegistryServer::endStream(uint64_t id) { server_.endStream(id); }

bool RegistryServer::fits(uint64_t id, size_t size) const { return server_.fits(id, size); }

}  // namespace quarnel
