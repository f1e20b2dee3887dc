// SPDX-License-Identifier: Apache-2.0
// defaultServiceManager(): the process's connection to registryd.
#include <mutex>

#include "platform/registry.h"
#include "platform/rendezvous/registry_address.h"
#include "platform/rendezvous/registry_path.h"
#include "platform/objects/remote_registry.h"

namespace quarnel {

namespace {

// The process's manager and its lock; made on first use, so that a static
// initialiser elsewhere may ask for the manager too.
struct Shared {
    std::mutex mutex;
    sp<RemoteRegistry> manager;
};

Shared& shared() {
    static Shared state;
    return state;
}

// The manager, made when there is none yet by `connect` (which returns the
// connection's status) on a new RemoteRegistry. Null when that fails; a
// later call tries again. Requires shared().mutex held.
template <typename Connect>
sp<RemoteRegistry> managerLocked(Connect connect) {
    sp<RemoteRegistry>& manager = shared().manager;
    if (manager) return manager;
    const RegistryLocation location = registryLocation();
    // A bridge's address names a command, not a folder to check.
    if (!isBridgeAddress(location.path) && checkRegistryFolder(location) != OK) return nullptr;
    auto registry = sp<RemoteRegistry>::make(location.path);
    // Null when nothing answers PING in time.
    if (connect(*registry) != OK) return nullptr;
    manager = registry;
    return manager;
}

}  // namespace

sp<ServiceRegistry> defaultServiceManager() {
    std::lock_guard lock(shared().mutex);
    return managerLocked([](RemoteRegistry& registry) { return registry.connect(); });
}

sp<ServiceRegistry> defaultServiceManager(const String16& name, sp<IBinder>* service,
                                          status_t* found) {
    *service = nullptr;
    bool asked = false;
    sp<RemoteRegistry> manager;
    {
        std::lock_guard lock(shared().mutex);
        manager = managerLocked([&](RemoteRegistry& registry) {
            asked = true;
            return registry.connectAndFind(name, service, found);
        });
    }
    // A manager made before is asked as any caller asks it.
    if (manager && !asked) *found = manager->findService(name, service);
    return manager;
}

}  // namespace quarnel
