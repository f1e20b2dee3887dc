#include "platform/internal/registry_path.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/transport.h"

namespace quarnel {

RegistryLocation registryLocation() {
    RegistryLocation location;
    if (const char* explicitPath = std::getenv("QUARNEL_REGISTRY");
        explicitPath != nullptr && explicitPath[0] != '\0') {
        location.path = explicitPath;
        return location;
    }
    const uid_t uid = geteuid();
    if (uid == 0) {
        // The system registry: every user may look services up, so the
        // folder is searchable by all; only root and the policy decide who
        // registers.
        location.folder = "/run/quarnel";
        location.folderMode = 0755;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && runtime[0] == '/') {
        location.folder = std::string(runtime) + "/quarnel";
    } else {
        location.folder = "/tmp/quarnel-" + std::to_string(uid);
        location.folderMustBeOurs = true;
    }
    location.path = location.folder + "/registry";
    return location;
}

std::string registryPath() { return registryLocation().path; }

status_t checkRegistryFolder(const RegistryLocation& location) {
    if (!location.folderMustBeOurs) return OK;
    struct stat info {};
    if (lstat(location.folder.c_str(), &info) != 0) return -errno;
    // Anyone can make /tmp/quarnel-<uid> first; a folder that is not a real
    // directory of ours, or that others may write to, could hold a socket of
    // theirs posing as our registry.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
        return ERR_PERMISSION_DENIED;
    }
    return OK;
}

status_t prepareRegistryFolder(const RegistryLocation& location) {
    if (location.folder.empty()) return OK;
    if (mkdir(location.folder.c_str(), location.folderMode) != 0 && errno != EEXIST) {
        return -errno;
    }
    return checkRegistryFolder(location);
}

}  // namespace quarnel
