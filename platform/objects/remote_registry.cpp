#include "platform/objects/remote_registry.h"

#include <algorithm>

#include "platform/internal/endpoint_file.h"
#include "platform/internal/registry_address.h"
#include "platform/objects/remote_object.h"
#include "platform/transport.h"

namespace quarnel {

RemoteRegistry::RemoteRegistry(std::string path, bool reconnect)
    : path_(std::move(path)), reconnect_(reconnect), bridged_(isBridgeAddress(path_)) {}

status_t RemoteRegistry::connect() {
    const Deadline deadline =
        Clock::now() + (bridged_ ? Clock::duration(kBridgeHelloTimeout)
                                 : std::min<Clock::duration>(kRegistryHelloTimeout, callTimeout()));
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
    return requestLocked(type, body, payload, deadline);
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
    if (!takeListed(name, &ref)) {
        if (status_t status = lookupEndpoint(name, &ref); status != OK) return status;
    }
    // The registry names a file in its own folder; anything else would lead
    // callers outside it.
    if (!isEndpointName(ref.address)) return ERR_PROTOCOL;
    sp<BridgeLink> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    // Over a bridge the name goes as it is, and the bridge finds it beside
    // its registry; here it is the file beside the socket this client used.
    if (!link) ref.address = resolveEndpoint(ref.address);
    *service = sp<RemoteObject>::make(endpointConnection(ref, link), ref.handle);
    return OK;
}

std::string RemoteRegistry::resolveEndpoint(const std::string& name) const {
    return endpointPath(path_, name);
}

bool RemoteRegistry::takeListed(const String16& name, wire::EndpointRef* ref) {
    std::lock_guard lock(listedMutex_);
    if (listed_.empty()) return false;
    const bool taken = listed_[nextListed_].name == name && Clock::now() < listedUntil_;
    if (taken) *ref = std::move(listed_[nextListed_++].ref);
    // A lookup out of order or after the window, or the last entry taken,
    // ends the listing's answers.
    if (!taken || nextListed_ == listed_.size()) {
        std::vector<wire::ListEntry>().swap(listed_);
        nextListed_ = 0;
    }
    return taken;
}

Vector<String16> RemoteRegistry::listServiceNames() {
    Vector<String16> names;
    (void)fetchServiceNames(&names);
    return names;
}

status_t RemoteRegistry::fetchServiceNames(Vector<String16>* names) {
    names->clear();
    std::vector<wire::ListEntry> entries;
    const status_t status = listEntries(names, &entries);
    if (status == ERR_DEAD_OBJECT || status == ERR_PROTOCOL) {
        // A registry of an older version closes the connection on a
        // request type it does not know; ask it the older way. A registry
        // that is gone is found out there, as the connection is made again.
        names->clear();
        return listNames(names);
    }
    if (status != OK) {
        names->clear();
        return status;
    }
    std::lock_guard lock(listedMutex_);
    listed_ = std::move(entries);
    nextListed_ = 0;
    listedUntil_ = Clock::now() + kListedLookupWindow;
    return OK;
}

status_t RemoteRegistry::listEntries(Vector<String16>* names, std::vector<wire::ListEntry>* entries) {
    String16 cursor;
    // As in listNames(): every page moves the cursor forward, and there
    // are never more names than the registry may hold.
    while (names->size() < wire::kMaxRegisteredNames) {
        std::vector<uint8_t> body;
        wire::encodeName(&body, cursor);
        std::vector<uint8_t> payload;
        if (status_t status =
                request(wire::FrameType::ListEntries, body, &payload, transactionDeadline());
            status != OK) {
            return status;
        }
        wire::ListEntriesReply page;
        if (wire::decodeListEntriesReply(payload.data(), payload.size(), &page) != OK) {
            return ERR_BAD_VALUE;
        }
        for (wire::ListEntry& entry : page.entries) {
            if (!names->isEmpty() && !((*names)[names->size() - 1] < entry.name)) {
                return ERR_BAD_VALUE;
            }
            names->add(entry.name);
            entries->push_back(std::move(entry));
        }
        if (!page.more) break;
        if (page.entries.empty()) return ERR_BAD_VALUE;
        cursor = (*names)[names->size() - 1];
    }
    return OK;
}

status_t RemoteRegistry::listNames(Vector<String16>* names) {
    String16 cursor;
    // A page must move the cursor forward, and there are never more names
    // than the registry may hold, so even a broken registry cannot keep
    // this loop going.
    while (names->size() < wire::kMaxRegisteredNames) {
        std::vector<uint8_t> body;
        wire::encodeName(&body, cursor);
        std::vector<uint8_t> payload;
        wire::ListReply page;
        if (status_t status = request(wire::FrameType::List, body, &payload, transactionDeadline());
            status != OK) {
            names->clear();
            return status;
        }
        if (wire::decodeListReply(payload.data(), payload.size(), &page) != OK) {
            names->clear();
            return ERR_PROTOCOL;
        }
        for (const String16& name : page.names) {
            if (!names->isEmpty() && !((*names)[names->size() - 1] < name)) {
                names->clear();
                return ERR_PROTOCOL;
            }
            names->add(name);
        }
        if (!page.more) break;
        if (page.names.isEmpty()) {
            names->clear();
            return ERR_PROTOCOL;
        }
        cursor = (*names)[names->size() - 1];
    }
    return OK;
}

status_t RemoteRegistry::registerService(const String16& name, const sp<IBinder>& object) {
    (void)name;
    (void)object;
    return ERR_BAD_VALUE;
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
