// SPDX-License-Identifier: Apache-2.0
// Service-name rules and the registry calls with a status, built on the
// plain lookups.
#include "platform/object.h"
#include "platform/registry.h"

namespace quarnel {

bool isValidServiceName(const String16& name) {
    if (name.empty() || name.size() > kMaxServiceNameLength) return false;
    for (const char16_t unit : name.units()) {
        if (unit < 0x20 || unit == 0x7f) return false;
    }
    return true;
}

status_t ServiceRegistry::findService(const String16& name, sp<IBinder>* service) {
    *service = lookupService(name);
    return *service ? OK : ERR_NOT_FOUND;
}

status_t ServiceRegistry::findServices(const Vector<String16>& names,
                                       Vector<sp<IBinder>>* services) {
    services->clear();
    for (const String16& name : names) {
        sp<IBinder> service;
        const status_t status = findService(name, &service);
        if (status != OK && status != ERR_NOT_FOUND) {
            services->clear();
            return status;
        }
        services->add(std::move(service));
    }
    return OK;
}

status_t ServiceRegistry::fetchServiceNames(Vector<String16>* names) {
    *names = listServiceNames();
    return OK;
}

}  // namespace quarnel
