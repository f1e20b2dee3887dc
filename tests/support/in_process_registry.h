// SPDX-License-Identifier: Apache-2.0
// InProcessRegistry: a ServiceRegistry that lives in the test's own process
// and holds its objects directly, so that the tool's commands can be run
// against local objects without a registry daemon.
#pragma once

#include <map>
#include <mutex>

#include "platform/registry.h"

namespace quarnel {

class InProcessRegistry final : public ServiceRegistry {
public:
    sp<IBinder> lookupService(const String16& name) override {
        std::lock_guard lock(mutex_);
        const auto found = services_.find(name);
        return found == services_.end() ? sp<IBinder>() : found->second;
    }

    // The names in the order of their code units, as std::map keeps them.
    Vector<String16> listServiceNames() override {
        std::lock_guard lock(mutex_);
        Vector<String16> names;
        names.reserve(services_.size());
        for (const auto& [name, object] : services_) names.add(name);
        return names;
    }

    // ERR_BAD_VALUE for an invalid name or a null object, ERR_NAME_TAKEN when
    // the name is registered.
    [[nodiscard]] status_t registerService(const String16& name, const sp<IBinder>& object) {
        if (!isValidServiceName(name) || object == nullptr) return ERR_BAD_VALUE;
        std::lock_guard lock(mutex_);
        if (!services_.try_emplace(name, object).second) return ERR_NAME_TAKEN;
        return OK;
    }

    // Removes `name`; ERR_NOT_FOUND when it is not registered.
    [[nodiscard]] status_t removeService(const String16& name) {
        sp<IBinder> removed;  // released after the lock, in case its destructor calls back
        std::lock_guard lock(mutex_);
        const auto found = services_.find(name);
        if (found == services_.end()) return ERR_NOT_FOUND;
        removed = std::move(found->second);
        services_.erase(found);
        return OK;
    }

private:
    std::mutex mutex_;
    std::map<String16, sp<IBinder>> services_;
};

}  // namespace quarnel
