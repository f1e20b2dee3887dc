// SPDX-License-Identifier: Apache-2.0
// The registry calls with a status, built on the plain lookups.
#include "platform/object.h"
#include "platform/registry.h"

namespace quarnel {

status_t IBinder::invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
    // No flag is defined; refused here for every kind of object alike.
    if (flags != 0) {
        if (reply != nullptr) {
            reply->clear();
            reply->setError(ERR_BAD_VALUE);
        }
        return ERR_BAD_VALUE;
    }
    return invoke(code, request, reply, CallOptions{});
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
