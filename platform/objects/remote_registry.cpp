// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/remote_registry.h"

#include <algorithm>

#include "platform/rendezvous/endpoint_file.h"
#include "platform/rendezvous/registry_address.h"
#include "platform/objects/remote_object.h"
#include "platform/transport.h"

namespace quarnel {

RemoteRegistry::RemoteRegistry(std::string path, bool reconnect)
    : path_(std::move(path)), reconnect_(reconnect), bridged_(isBridgeAddress(path_)) {}

Deadline RemoteRegistry::helloDeadline() const {
    return Clock::now() + (bridged_ ? Clock::duration(kBridgeHelloTimeout)
                                    : std::min<Clock::duration>(kRegistryHelloTimeout, callTimeout()));
}

status_t RemoteRegistry::connect() {
    const Deadline deadline = helloDeadline();
    std::lock_guard lock(mutex_);
    if (status_t status = openLocked(deadline); status != OK) return status;
    std::vector<uint8_t> payload;
    const status_t status = requestLocked(wire::FrameType::Ping, {}, &payload, deadline);
    if (status != OK) {
        channel_.close();
        link_.clear();
    }
    return status;
}

status_t RemoteRegistry::connectAndFind(const String16& name, sp<IBinder>* service,
                                       status_t* found) {
    *service = nullptr;
    if (bridged_ || !isValidServiceName(name)) {
        const status_t status = connect();
        if (status == OK) *found = findService(name, service);
        return status;
    }
    wire::EndpointRef ref;
    {
        std::lock_guard lock(mutex_);
        if (status_t status = pingAndLookupLocked(name, &ref, found); status != OK) {
            channel_.close();
            return status;
        }
    }
    if (*found == OK) *found = objectAt(std::move(ref), nullptr, service);
    return OK;
}

status_t RemoteRegistry::pingAndLookupLocked(const String16& name, wire::EndpointRef* ref,
                                             status_t* found) {
    const Deadline hello = helloDeadline();
    if (status_t status = channel_.open(path_, hello); status != OK) return status;
    // The channel was just opened, so nothing can be waiting on it yet.
    const uint32_t pingId = channel_.nextId();
    const uint32_t lookupId = channel_.nextId();
    std::vector<uint8_t> body;
    wire::encodeName(&body, name);
    std::vector<uint8_t> frames;
    if (status_t status = wire::encodeFrame(&frames, wire::FrameType::Ping, pingId, nullptr, 0);
        status != OK) {
        return status;
    }
    if (status_t status = wire::encodeFrame(&frames, wire::FrameType::Lookup, lookupId, body.data(),
                                            body.size());
        status != OK) {
        return status;
    }
    const iovec part{frames.data(), frames.size()};
    if (status_t status = channel_.sendAll(&part, 1, hello); status != OK) return status;

    // The PING's answer decides the connection, as in connect(); the
    // LOOKUP's answer may follow it in the same read.
    wire::FrameView frame;
    wire::ReplyView reply;
    if (status_t status = channel_.receiveAnyReply(hello, &frame); status != OK) return status;
    if (frame.header.id != pingId || wire::decodeReply(frame, &reply) != OK) return ERR_PROTOCOL;
    if (reply.status != OK) return reply.status;

    // From here the connection stands, and a failure is the LOOKUP's. Its
    // deadline starts now, as for a LOOKUP sent after connect().
    *found = channel_.receiveAnyReply(transactionDeadline(), &frame);
    // Nothing may follow the last reply owed.
    if (*found == OK && (frame.header.id != lookupId || channel_.bytesAfterReply() ||
                         wire::decodeReply(frame, &reply) != OK)) {
        *found = ERR_PROTOCOL;
    }
    if (*found != OK) {
        channel_.close();
        return OK;
    }
    *found = reply.status;
    // A reply that is no LOOKUP reply is the registry's fault, not the name's.
    if (*found == OK && wire::decodeLookupReply(reply.payload, reply.payloadSize, ref) != OK) {
        *found = ERR_PROTOCOL;
    }
    return OK;
}

status_t RemoteRegistry::openLocked(Deadline deadline) {
    if (bridged_) return BridgeLink::start(path_, &link_);
    return channel_.open(path_, deadline);
}

bool RemoteRegistry::isOpenLocked() { return bridged_ ? link_ && link_->isOpen() : channel_.isOpen(); }

status_t RemoteRegistry::request(wire::FrameType type, const std::vector<uint8_t>& body,
                                 std::vector<uint8_t>* payload, Deadline deadline) {
    std::lock_guard lock(mutex_);
    if (!isOpenLocked()) {
        if (!reconnect_) return ERR_DEAD_OBJECT;
        if (status_t status = openLocked(deadline); status != OK) return status;
    }
    const status_t status = requestLocked(type, body, payload, deadline);
    // The session became an endpoint's connection meanwhile: the registry
    // gets a new one.
    if (status == ERR_DEAD_OBJECT && link_ && link_->handedOver()) {
        if (status_t opened = openLocked(deadline); opened != OK) return opened;
        return requestLocked(type, body, payload, deadline);
    }
    return status;
}

status_t RemoteRegistry::requestLocked(wire::FrameType type, const std::vector<uint8_t>& body,
                                       std::vector<uint8_t>* payload, Deadline deadline) {
    if (link_) {
        ReceivedReply reply;
        if (status_t status = link_->request(type, body, deadline, &reply); status != OK) {
            return status;
        }
        *payload = std::move(reply.payload);
        return reply.status;
    }
    const uint32_t id = channel_.nextId();
    std::vector<uint8_t> frame;
    frame.reserve(wire::kHeaderSize + body.size());
    if (status_t status = wire::encodeFrame(&frame, type, id, body.data(), body.size());
        status != OK) {
        return status;
    }
    const iovec part{frame.data(), frame.size()};
    wire::ReplyView reply;
    if (status_t status = channel_.roundTrip(&part, 1, id, deadline, &reply); status != OK) {
        return status;
    }
    payload->assign(reply.payload, reply.payload + reply.payloadSize);
    return reply.status;
}

status_t RemoteRegistry::lookupEndpoint(const String16& name, wire::EndpointRef* ref) {
    if (!isValidServiceName(name)) return ERR_BAD_VALUE;
    std::vector<uint8_t> body;
    wire::encodeName(&body, name);
    std::vector<uint8_t> payload;
    if (status_t status = request(wire::FrameType::Lookup, body, &payload, transactionDeadline());
        status != OK) {
        return status;
    }
    // A reply that is no LOOKUP reply is the registry's fault, not the name's.
    if (wire::decodeLookupReply(payload.data(), payload.size(), ref) != OK) return ERR_PROTOCOL;
    return OK;
}

sp<IBinder> RemoteRegistry::lookupService(const String16& name) {
    sp<IBinder> service;
    (void)findService(name, &service);
    return service;
}

status_t RemoteRegistry::findService(const String16& name, sp<IBinder>* service) {
    *service = nullptr;
    // A name no registry could hold is not registered; nothing is asked.
    if (!isValidServiceName(name)) return ERR_NOT_FOUND;
    wire::EndpointRef ref;
    if (status_t status = lookupEndpoint(name, &ref); status != OK) return status;
    sp<BridgeLink> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    return objectAt(std::move(ref), link, service);
}

status_t RemoteRegistry::objectAt(wire::EndpointRef ref, const sp<BridgeLink>& link,
                                  sp<IBinder>* service) const {
    // The registry names a file in its own folder; anything else would lead
    // callers outside it.
    if (!isEndpointName(ref.address)) return ERR_PROTOCOL;
    // Over a bridge the name goes as it is, and the bridge finds it beside
    // its registry; here it is the file beside the socket this client used.
    if (!link) ref.address = resolveEndpoint(ref.address);
    *service = sp<RemoteObject>::make(endpointConnection(ref, link), ref.handle);
    return OK;
}

status_t RemoteRegistry::findServices(const Vector<String16>& names,
                                      Vector<sp<IBinder>>* services) {
    // A bridge's session carries one request at a time.
    if (bridged_) return ServiceRegistry::findServices(names, services);
    services->clear();
    for (size_t i = 0; i < names.size(); ++i) services->add(nullptr);
    size_t next = 0;
    while (next < names.size()) {
        if (status_t status = findBatch(names, &next, services); status != OK) {
            services->clear();
            return status;
        }
    }
    return OK;
}

status_t RemoteRegistry::findBatch(const Vector<String16>& names, size_t* next,
                                   Vector<sp<IBinder>>* services) {
    const Deadline deadline = transactionDeadline();
    std::lock_guard lock(mutex_);
    if (!isOpenLocked()) {
        if (!reconnect_) return ERR_DEAD_OBJECT;
        if (status_t status = openLocked(deadline); status != OK) return status;
    }
    std::vector<uint8_t> frames;
    std::vector<uint32_t> ids;
    std::vector<size_t> asked;
    std::vector<uint8_t> body;
    for (; *next < names.size(); ++*next) {
        // A name no registry could hold is not registered; nothing is asked.
        if (!isValidServiceName(names[*next])) continue;
        body.clear();
        wire::encodeName(&body, names[*next]);
        if (!ids.empty() &&
            frames.size() + wire::kHeaderSize + body.size() > ClientChannel::kMaxPipelinedBytes) {
            break;
        }
        ids.push_back(channel_.nextId());
        asked.push_back(*next);
        if (status_t status = wire::encodeFrame(&frames, wire::FrameType::Lookup, ids.back(),
                                                body.data(), body.size());
            status != OK) {
            return status;
        }
    }
    if (ids.empty()) return OK;
    status_t failure = OK;
    const iovec part{frames.data(), frames.size()};
    const status_t status = channel_.pipeline(
        &part, 1, ids, deadline, [&](size_t i, const wire::ReplyView& reply) {
            if (failure != OK || reply.status == ERR_NOT_FOUND) return;
            wire::EndpointRef ref;
            if (reply.status != OK) {
                failure = reply.status;
            } else if (wire::decodeLookupReply(reply.payload, reply.payloadSize, &ref) != OK) {
                // A reply that is no LOOKUP reply is the registry's fault.
                failure = ERR_PROTOCOL;
            } else {
                failure = objectAt(std::move(ref), nullptr, &(*services)[asked[i]]);
            }
        });
    return status != OK ? status : failure;
}

std::string RemoteRegistry::resolveEndpoint(const std::string& name) const {
    std::string path;
    // A path too long for a socket address fails when called, as an
    // endpoint nobody serves does.
    (void)endpointPath(path_, name, &path);
    return path;
}

Vector<String16> RemoteRegistry::listServiceNames() {
    Vector<String16> names;
    (void)fetchServiceNames(&names);
    return names;
}

status_t RemoteRegistry::fetchServiceNames(Vector<String16>* names) {
    names->clear();
    const status_t status = listNames(names);
    if (status != OK) names->clear();
    return status;
}

status_t RemoteRegistry::listNames(Vector<String16>* names) {
    String16 cursor;
    // Every page must move the cursor forward, and no registry holds more
    // than kMaxRegisteredNames names, so even a broken registry cannot keep
    // this loop going: it stops at exactly that many.
    for (;;) {
        std::vector<uint8_t> body;
        wire::encodeName(&body, cursor);
        std::vector<uint8_t> payload;
        if (status_t status =
                request(wire::FrameType::List, body, &payload, transactionDeadline());
            status != OK) {
            return status;
        }
        // Only names are asked for: where each lives is asked when it is
        // looked up, so that the answer is the registry's at that moment.
        wire::ListReply page;
        if (wire::decodeListReply(payload.data(), payload.size(), &page) != OK) {
            return ERR_PROTOCOL;
        }
        for (const String16& name : page.names) {
            if (names->size() == wire::kMaxRegisteredNames) return OK;
            if (!names->isEmpty() && !((*names)[names->size() - 1] < name)) {
                return ERR_PROTOCOL;
            }
            names->add(name);
        }
        if (!page.more || names->size() == wire::kMaxRegisteredNames) return OK;
        if (page.names.isEmpty()) return ERR_PROTOCOL;
        cursor = (*names)[names->size() - 1];
    }
}

status_t RemoteRegistry::registerEndpoint(const String16& name, uint32_t handle,
                                          const std::string& address) {
    std::vector<uint8_t> body;
    wire::encodeRegisterRequest(&body, wire::RegisterRequest{name, handle, address});
    std::vector<uint8_t> payload;
    status_t status = request(wire::FrameType::Register, body, &payload, transactionDeadline());
    if (status == OK && !payload.empty()) status = ERR_PROTOCOL;
    return status;
}

}  // namespace quarnel
