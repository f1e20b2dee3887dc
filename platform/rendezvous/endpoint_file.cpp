// SPDX-License-Identifier: Apache-2.0
#include "platform/rendezvous/endpoint_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include "platform/transport/connection.h"
#include "platform/base/system_status.h"

namespace quarnel {
namespace {

constexpr mode_t kEndpointMode = 0666;

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t randomTag() {
    uint32_t tag = 0;
    if (getrandom(&tag, sizeof(tag), GRND_NONBLOCK) == sizeof(tag)) return tag;
    // Without entropy yet (early boot), the clock keeps names apart well
    // enough: the pid is in the name too, and a taken name is retried.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec * 2654435761u);
}

// The pid in `name` when it is "<prefix><pid>.<8 lower-case hex digits>".
pid_t endpointPid(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return 0;
    name.remove_prefix(prefix.size());
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 9 || name.size() - dot - 1 != 8) return 0;
    pid_t pid = 0;
    for (char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    for (char c : name.substr(dot + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return pid;
}

// Whether a socket accepts (or queues) connections at `path`.
bool somebodyListens(const std::string& path) {
    UnixAddress address;
    if (makeUnixAddress(path, &address) != OK) return true;  // cannot tell: keep it
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return true;
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address),
                address.length) == 0) {
        return true;
    }
    return errno != ECONNREFUSED;
}

// Removes what hosts of this registry and this user left behind when they
// died. Only a socket file of this user's, named as this registry's
// endpoints are, whose process is gone (in this pid namespace) and on which
// nobody accepts (a live host in another namespace does), is stale.
void removeStaleEndpoints(const std::string& folder, const std::string& prefix) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const uid_t self = geteuid();
    while (const dirent* entry = readdir(dir)) {
        const pid_t pid = endpointPid(entry->d_name, prefix);
        if (pid <= 0 || pid == getpid()) continue;
        struct stat info {};
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(info.st_mode) || info.st_uid != self) {
            continue;
        }
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (somebodyListens(folder + "/" + entry->d_name)) continue;
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

}  // namespace

bool isEndpointName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxSocketPathSize && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

status_t endpointPath(const std::string& registryPath, const std::string& name,
                      std::string* path) {
    *path = explicitRegistryLocation(registryPath).folder + "/" + name;
    return isEndpointName(name) && path->size() <= kMaxSocketPathSize ? OK : ERR_BAD_VALUE;
}

status_t EndpointFile::open(const RegistryLocation& location, UniqueFd* listener) {
    const std::string prefix = baseName(location.path) + ".";
    removeStaleEndpoints(location.folder, prefix);

    for (int attempt = 0; attempt < 8; ++attempt) {
        char tail[32];
        std::snprintf(tail, sizeof(tail), "%d.%08x", static_cast<int>(getpid()), randomTag());
        std::string name = prefix + tail;
        std::string path = location.folder + "/" + name;
        UnixAddress address;
        if (path.size() > kMaxSocketPathSize || makeUnixAddress(path, &address) != OK) {
            return ERR_TOO_LARGE;
        }
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return statusFromErrno(errno, ERR_UNREACHABLE);
        // The file takes the socket's mode less the umask; the umask is
        // the process's to set, so what it takes away is put back below.
        (void)fchmod(fd.get(), kEndpointMode);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
            if (errno == EADDRINUSE) continue;  // a name of the same pid and tag: draw again
            return statusFromErrno(errno, ERR_UNREACHABLE);
        }
        path_ = std::move(path);
        name_ = std::move(name);
        creator_ = getpid();
        // The file just made, opened without following a link: its mode is
        // set through this descriptor, so a path swapped in meanwhile can
        // never have its target's mode changed.
        UniqueFd file(::open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!file || fstat(file.get(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
            info.st_uid != geteuid()) {
            const int error = errno;
            remove();
            return file ? ERR_PERMISSION_DENIED : statusFromErrno(error, ERR_UNREACHABLE);
        }
        device_ = info.st_dev;
        inode_ = info.st_ino;
        if ((info.st_mode & 07777) != kEndpointMode) {
            char self[64];
            std::snprintf(self, sizeof(self), "/proc/self/fd/%d", file.get());
            if (chmod(self, kEndpointMode) != 0) {
                const int error = errno;
                remove();
                return statusFromErrno(error, ERR_UNREACHABLE);
            }
        }
        if (::listen(fd.get(), SOMAXCONN) != 0) {
            const int error = errno;
            remove();
            return statusFromErrno(error, ERR_UNREACHABLE);
        }
        *listener = std::move(fd);
        return OK;
    }
    return ERR_LIMIT;
}

void EndpointFile::remove() {
    if (path_.empty()) return;
    // A child made by fork() shares the object, not the endpoint.
    struct stat info {};
    if (creator_ == getpid() && lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == device_ && info.st_ino == inode_) {
        unlink(path_.c_str());
    }
    path_.clear();
    name_.clear();
}

}  // namespace quarnel
