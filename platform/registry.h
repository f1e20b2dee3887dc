// SPDX-License-Identifier: Apache-2.0
// ServiceRegistry: the registry of services by name, and how to reach it.
#pragma once

#include "platform/object.h"
#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/service_name.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel {

class ServiceRegistry : public RefBase {
public:
    // The object registered under `name`, or null when there is none.
    virtual sp<IBinder> lookupService(const String16& name) = 0;
    // The names registered now, in byte order of their UTF-16 code units.
    virtual Vector<String16> listServiceNames() = 0;

    // lookupService() with the reason when there is no object: OK and
    // `*service` set; ERR_NOT_FOUND when no service of that name is
    // registered (an invalid name included); any other status when the
    // registry could not be asked (ERR_DEAD_OBJECT when it went away,
    // ERR_TIMED_OUT, ERR_PROTOCOL...), so that a caller can tell "not
    // registered" from "no answer". The default reads a null object from
    // lookupService() as ERR_NOT_FOUND.
    [[nodiscard]] virtual status_t findService(const String16& name, sp<IBinder>* service);
    // findService() of several names in one go: `*services` gets one entry
    // per name, in order, the object or null when the name is not
    // registered. OK, or the failure that findService() would return, with
    // `*services` then empty. Every answer is the registry's at the time of
    // this call, as if each name were looked up then; a remote registry is
    // asked for all of them at once, which saves a round trip per name. The
    // default calls findService() for each.
    [[nodiscard]] virtual status_t findServices(const Vector<String16>& names,
                                                Vector<sp<IBinder>>* services);
    // listServiceNames() with a status: OK, or why the registry could not
    // give its list, `*names` then being empty. The default returns OK.
    [[nodiscard]] virtual status_t fetchServiceNames(Vector<String16>* names);

protected:
    ServiceRegistry() = default;
};

// Sends the transaction `code` with `request` to each of `objects`, as
// invoke() on each in turn would, and gives each one's reply (its error
// state set when that transaction failed; ERR_BAD_VALUE for a null object)
// in `*replies`, in order. The transactions to objects of one service
// process go out together and their replies come back together, which
// saves a round trip per object: for asking many services the same thing,
// such as their interface names.
void invokeEach(const Vector<sp<IBinder>>& objects, uint32_t code, const Parcel& request,
                Vector<Parcel>* replies);

// The process's service manager: a connection to the registry daemon at
// registryPath(), made on the first call and kept. Null when no registry
// answers within a short bound; it never blocks for long.
sp<ServiceRegistry> defaultServiceManager();
// The same for a program that starts by looking up one name: when the
// manager is made here, the LOOKUP of `name` goes to the registry together
// with its PING, saving a round trip, and the LOOKUP's answer is taken once
// the PING's has come. Returns what defaultServiceManager() returns; when
// that is not null, `*found` and `*service` are what findService(name,
// service) gives.
sp<ServiceRegistry> defaultServiceManager(const String16& name, sp<IBinder>* service,
                                          status_t* found);

}  // namespace quarnel
