// SPDX-License-Identifier: Apache-2.0
// defaultServiceManager(): the process's connection to registryd.
#include <mutex>

#include "platform/registry.h"
#include "platform/rendezvous/registry_address.h"
#include "platform/rendezvous/registry_path.h"
#include "platform/objects/remote_registry.h"

namespace quarnel {

sp<ServiceRegistry> defaultServiceManager() {
    static std::mutex mutex;
    static sp<RemoteRegistry> manager;

    std::lock_guard lock(mutex);
    if (manager) return manager;
    const RegistryLocation location = registryLocation();
    // A bridge's address names a command, not a folder to check.
    if (!isBridgeAddress(location.path) && checkRegistryFolder(location) != OK) return nullptr;
    auto registry = sp<RemoteRegistry>::make(location.path);
    // Null when nothing answers PING in time; a later call tries again.
    if (registry->connect() != OK) return nullptr;
    manager = registry;
    return manager;
}

}  // namespace quarnel
