// SPDX-License-Identifier: Apache-2.0
#include "registryd/init_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/system_status.h"

namespace quarnel {
namespace {

// The first descriptor a init system passes.
constexpr int kFirstPassedFd = 3;

// Returns -1 when getsockopt fails, and -1 never equals AF_UNIX, SOCK_STREAM or 1, so a descriptor
// that is no socket fails every check that uses this.
int socketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

}  // namespace

status_t takeActivationSocket(UniqueFd* socket, std::string* why) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // The variables count only when LISTEN_PID is exactly this process's pid in decimal, so a
    // child that inherited them from its parent takes nothing.
    const bool forUs = pid != nullptr && fds != nullptr && std::to_string(getpid()) == pid;
    const std::string count = forUs ? fds : "";
    // Removed before any return, so processes started later never read these variables as their
    // own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!forUs) return OK;
    // Compared as text, so "01" is refused just like "0" or "2"; the count was copied into a
    // string before the unsetenv calls above.
    if (count != "1") {
        *why = "the service manager passed " + count + " sockets; registryd takes exactly one";
        return ERR_BAD_VALUE;
    }
    const int fd = kFirstPassedFd;
    if (socketOption(fd, SO_DOMAIN) != AF_UNIX || socketOption(fd, SO_TYPE) != SOCK_STREAM ||
        socketOption(fd, SO_ACCEPTCONN) != 1) {
        *why = "the socket passed by the service manager is no listening Unix stream socket";
        return ERR_BAD_VALUE;
    }
    // O_NONBLOCK is ORed into the existing file status flags, while F_SETFD replaces the
    // descriptor flags with FD_CLOEXEC alone.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        *why = std::string("cannot use the socket passed by the service manager: ") +
               std::strerror(error);
        return statusFromErrno(error, ERR_BAD_VALUE);
    }
    // Ownership moves only after every check passed; on each error return descriptor 3 stays open
    // and unowned.
    socket->reset(fd);
    return OK;
}

std::string socketPath(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    // Empty when getsockname fails, when the address holds no path bytes (an unnamed socket), or
    // when sun_path starts with NUL (an abstract name).
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
        return {};
    }
    // Bounded by the returned length, since sun_path need not end in NUL when the path fills it.
    return std::string(address.sun_path,
                       strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

InitSystemNotifier::InitSystemNotifier() {
    if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket != nullptr) {
        address_ = socket;
        // A leading '@' becomes NUL, the first byte that marks an abstract name in sun_path.
        if (!address_.empty() && address_[0] == '@') address_[0] = '\0';
    }
    unsetenv("NOTIFY_SOCKET");
}

void InitSystemNotifier::notify(const std::string& state) {
    UnixAddress target;
    if (address_.empty() || makeUnixAddress(address_, &target) != OK) return;
    // A new unbound datagram socket for each message, closed when fd leaves scope; the send
    // neither blocks nor raises SIGPIPE, and its result is ignored.
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    (void)sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&target.address), target.length);
}

}  // namespace quarnel
