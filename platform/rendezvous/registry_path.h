// SPDX-License-Identifier: Apache-2.0
// Where the registry's socket lives, and the one policy on its folder that
// every program applies (registryd, the client library, service hosts), so
// that one user cannot plant a registry, or swap files, for another.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/status.h"

namespace quarnel {

struct RegistryLocation {
    std::string path;
    // The folder that holds the socket, and the service hosts' endpoints
    // beside it.
    std::string folder;
    // A default location (none was given): the folder must be a real
    // directory, not a symbolic link, owned by the effective user and
    // writable by no one else; so must `parent` after symbolic links, when
    // set ($XDG_RUNTIME_DIR). registryd creates the folder with
    // `folderMode` when it is missing. A path given explicitly
    // (QUARNEL_REGISTRY, registryd --socket, ServiceHost::start(path)) is
    // the user's choice and is taken as it is.
    bool isDefault = false;
    std::string parent;
    mode_t folderMode = 0700;
};

// The folders the default locations are made in: root's registry in
// SYSTEM/quarnel, a user's without $XDG_RUNTIME_DIR in SHARED/quarnel-UID.
// Programs keep these; tests pass folders of their own.
struct RegistryRoots {
    std::string system = "/run";
    std::string shared = "/tmp";
};

// The location registryPath() describes.
RegistryLocation registryLocation(const RegistryRoots& roots = RegistryRoots{});
// The location of a path given explicitly.
RegistryLocation explicitRegistryLocation(std::string path);

// The policy, for every program before it connects to or creates anything
// at `location`: OK, or ERR_PERMISSION_DENIED for a folder that fails the
// checks above, or the status of the failing call when it cannot be
// examined. A default folder that does not exist yet is ERR_NOT_FOUND: a
// client has no registry there to trust or reach, and registryd makes the
// folder with prepareRegistryFolder().
[[nodiscard]] status_t checkRegistryFolder(const RegistryLocation& location);

// For registryd: creates the folder of a default location when it is
// missing, then applies checkRegistryFolder().
[[nodiscard]] status_t prepareRegistryFolder(const RegistryLocation& location);

}  // namespace quarnel
