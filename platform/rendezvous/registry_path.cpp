// SPDX-License-Identifier: Apache-2.0
#include "platform/rendezvous/registry_path.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/system_status.h"
#include "platform/registry_path.h"

namespace quarnel {
namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// OK when `path` is a directory of the effective user's that no one else
// may write to. Anyone who may write to a folder may put a socket of theirs
// there, posing as the registry or as a service.
[[nodiscard]] status_t checkOwnFolder(const std::string& path, bool followLinks) {
    struct stat info {};
    if ((followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
        return ERR_PERMISSION_DENIED;
    }
    return OK;
}

}  // namespace

RegistryLocation registryLocation(const RegistryRoots& roots) {
    // secure_getenv: a setuid, setgid or capable program takes neither the
    // registry nor its folder from whoever runs it (a hostile exec: address
    // would run as the program's owner), and uses the default.
    if (const char* explicitPath = secure_getenv("QUARNEL_REGISTRY");
        explicitPath != nullptr && explicitPath[0] != '\0') {
        return explicitRegistryLocation(explicitPath);
    }
    RegistryLocation location;
    location.isDefault = true;
    const uid_t uid = geteuid();
    if (uid == 0) {
        // The system registry: every user may look services up and call
        // them, so the folder is searchable by all; only root and the
        // policy decide who registers.
        location.folder = roots.system + "/quarnel";
        location.folderMode = 0755;
    } else if (const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && runtime[0] == '/') {
        location.parent = runtime;
        location.folder = location.parent + "/quarnel";
    } else {
        location.folder = roots.shared + "/quarnel-" + std::to_string(uid);
    }
    location.path = location.folder + "/registry";
    return location;
}

RegistryLocation explicitRegistryLocation(std::string path) {
    RegistryLocation location;
    location.folder = folderOf(path);
    location.path = std::move(path);
    return location;
}

std::string registryPath() { return registryLocation().path; }

status_t checkRegistryFolder(const RegistryLocation& location) {
    if (!location.isDefault) return OK;
    if (!location.parent.empty()) {
        if (status_t status = checkOwnFolder(location.parent, true); status != OK) return status;
    }
    return checkOwnFolder(location.folder, false);
}

status_t prepareRegistryFolder(const RegistryLocation& location) {
    if (!location.isDefault) return OK;
    // The parent first: a folder made inside someone else's would be theirs
    // to replace.
    if (!location.parent.empty()) {
        if (status_t status = checkOwnFolder(location.parent, true); status != OK) return status;
    }
    if (mkdir(location.folder.c_str(), location.folderMode) != 0 && errno != EEXIST) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    return checkRegistryFolder(location);
}

}  // namespace quarnel
