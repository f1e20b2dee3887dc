// LocalObject's dispatch of transactions, service-name rules, the registry
// calls with a status, and the in-process registry.
#include <unistd.h>

#include "platform/object.h"
#include "platform/registry.h"

namespace quarnel {

status_t LocalObject::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                             uint32_t flags) {
    // No flag is defined yet; refusing them here, as the transport does for
    // remote objects, keeps the two kinds of object interchangeable.
    if (flags != 0) {
        if (reply != nullptr) {
            reply->clear();
            reply->setError(ERR_BAD_VALUE);
        }
        return ERR_BAD_VALUE;
    }
    return dispatch(code, request, reply, CallerInfo{::getuid(), ::getpid()});
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& request, Parcel* reply,
                               const CallerInfo& caller) {
    // A caller that passes the request as its own reply, or no reply at all,
    // still gets a service that sees an intact request and a reply to fill.
    if (&request == reply) {
        const Parcel copy(request);
        return dispatch(code, copy, reply, caller);
    }
    Parcel scratch;
    if (reply == nullptr) reply = &scratch;

    // The service reads the request from its start and writes a fresh
    // reply, as it does when the transaction comes from another process.
    // The caller's read position is given back afterwards.
    const size_t callerPosition = request.dataPosition();
    request.setDataPosition(0);
    reply->clear();
    const status_t status = code == INTERFACE_QUERY_CODE
                                ? onInterfaceQuery(reply)
                                : onTransact(code, request, reply, caller);
    request.setDataPosition(callerPosition);
    reply->setDataPosition(0);
    if (status != OK) {
        // The values go; the message the handler left for its caller stays.
        const String16 message = reply->errorMessage();
        reply->clear();
        (void)reply->setError(status, message);
    }
    return status;
}

status_t LocalObject::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                 const CallerInfo& caller) {
    (void)code;
    (void)request;
    (void)reply;
    (void)caller;
    return ERR_UNKNOWN_CODE;
}

status_t LocalObject::onInterfaceQuery(Parcel* reply) { return reply->writeString16(interfaceName()); }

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

status_t ServiceRegistry::fetchServiceNames(Vector<String16>* names) {
    *names = listServiceNames();
    return OK;
}

}  // namespace quarnel
