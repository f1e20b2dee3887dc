// Where the registry's socket lives, and the checks on its folder that keep
// one user from planting a registry for another.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/status.h"

namespace quarnel {

struct RegistryLocation {
    std::string path;
    // The folder that registryd creates, with `folderMode`, when it is
    // missing; empty when the path was given explicitly (the folder must
    // exist then, and is the user's business).
    std::string folder;
    mode_t folderMode = 0700;
    // The folder must belong to the effective user and be writable by it
    // alone (the shared /tmp fallback).
    bool folderMustBeOurs = false;
};

// The location registryPath() describes.
RegistryLocation registryLocation();

// For a client: OK when a registry at `location` may be trusted, else
// ERR_PERMISSION_DENIED (a folder in /tmp that someone else made).
status_t checkRegistryFolder(const RegistryLocation& location);

// For registryd: creates the folder when it is missing, then applies
// checkRegistryFolder(). ERR_PERMISSION_DENIED or the negated errno of the
// failing call otherwise.
status_t prepareRegistryFolder(const RegistryLocation& location);

}  // namespace quarnel
