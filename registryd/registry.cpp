#include "registryd/registry.h"

#include <string>

#include "platform/registry.h"

namespace quarnel {
namespace {

std::string describePeer(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

void reply(std::vector<uint8_t>* out, uint32_t id, status_t status) {
    const size_t start = wire::beginFrame(out, wire::FrameType::Reply, id);
    wire::encodeReplyStatus(out, status);
    (void)wire::finishFrame(out, start);
}

}  // namespace

std::string quoteName(const String16& name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "\"";
    for (char16_t unit : name.units()) {
        if (unit == u'"' || unit == u'\\') {
            text += '\\';
            text += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7f) {
            text += static_cast<char>(unit);
        } else {
            text += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(unit >> shift) & 0xf];
        }
    }
    return text + "\"";
}

Registry::Registry(uid_t ownUid, TextOutput* log, RegistryLimits limits)
    : ownUid_(ownUid), log_(log), limits_(limits) {}

status_t Registry::connect(uint64_t id, const PeerCredentials& peer) {
    size_t& perUid = connectionsPerUid_[peer.uid];
    if (clients_.size() >= limits_.maxConnections || perUid >= limits_.maxConnectionsPerUid) {
        if (perUid == 0) connectionsPerUid_.erase(peer.uid);
        *log_ << "registryd: refused a connection from " + describePeer(peer) +
                     ": too many connections\n";
        return ERR_LIMIT;
    }
    ++perUid;
    clients_.emplace(id, Client{peer, {}});
    return OK;
}

void Registry::disconnect(uint64_t id, status_t reason) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& client = it->second;
    if (reason != ERR_DEAD_OBJECT) {
        *log_ << "registryd: closed the connection of " + describePeer(client.peer) + ": " +
                     statusToString(reason) + "\n";
    }
    for (const NameTable::iterator& entry : client.names) {
        *log_ << "registryd: removed " + quoteName(entry->first) + " of " +
                     describePeer(client.peer) + ": its connection closed\n";
        names_.erase(entry);
    }
    if (auto count = connectionsPerUid_.find(client.peer.uid);
        count != connectionsPerUid_.end() && --count->second == 0) {
        connectionsPerUid_.erase(count);
    }
    clients_.erase(it);
}

status_t Registry::handle(uint64_t id, const wire::FrameView& frame, std::vector<uint8_t>* out) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return ERR_PROTOCOL;
    const uint32_t requestId = frame.header.id;
    const uint8_t* body = frame.body;
    const size_t size = frame.header.bodySize;

    switch (frame.header.type) {
        case wire::FrameType::Ping:
            reply(out, requestId, size == 0 ? OK : ERR_BAD_VALUE);
            return OK;

        case wire::FrameType::Lookup: {
            String16 name;
            if (wire::decodeName(body, size, &name) != OK) {
                reply(out, requestId, ERR_BAD_VALUE);
                return OK;
            }
            auto found = names_.find(name);
            const size_t start = wire::beginFrame(out, wire::FrameType::Reply, requestId);
            if (found == names_.end()) {
                wire::encodeReplyStatus(out, ERR_NOT_FOUND);
            } else {
                wire::encodeReplyStatus(out, OK);
                wire::encodeLookupReply(out, found->second.ref);
            }
            return wire::finishFrame(out, start);
        }

        case wire::FrameType::List: {
            const size_t start = wire::beginFrame(out, wire::FrameType::Reply, requestId);
            encodeList(body, size, out);
            return wire::finishFrame(out, start);
        }

        case wire::FrameType::ListEntries: {
            const size_t start = wire::beginFrame(out, wire::FrameType::Reply, requestId);
            encodeListEntries(body, size, out);
            return wire::finishFrame(out, start);
        }

        case wire::FrameType::Register:
            reply(out, requestId, handleRegister(it->second, id, body, size));
            return OK;

        case wire::FrameType::Transact:
        case wire::FrameType::Reply:
            break;
    }
    return ERR_PROTOCOL;
}

void Registry::encodeList(const uint8_t* body, size_t size, std::vector<uint8_t>* out) {
    String16 cursor;
    if (wire::decodeName(body, size, &cursor) != OK) {
        wire::encodeReplyStatus(out, ERR_BAD_VALUE);
        return;
    }
    // Names after the cursor, as many as fit in one reply; the client asks
    // again from the last one it got while the reply says "more".
    wire::ListReply page;
    size_t bytes = 0;
    auto it = cursor.empty() ? names_.begin() : names_.upper_bound(cursor);
    for (; it != names_.end(); ++it) {
        const size_t entryBytes = 4 + 2 * it->first.size();
        if (bytes + entryBytes > wire::kMaxListReplyBytes) {
            page.more = true;
            break;
        }
        bytes += entryBytes;
        page.names.add(it->first);
    }
    wire::encodeReplyStatus(out, OK);
    wire::encodeListReply(out, page);
}

void Registry::encodeListEntries(const uint8_t* body, size_t size, std::vector<uint8_t>* out) {
    String16 cursor;
    if (wire::decodeName(body, size, &cursor) != OK) {
        wire::encodeReplyStatus(out, ERR_BAD_VALUE);
        return;
    }
    // The page is measured first and then written straight from the table,
    // with no copy of its names.
    const auto first = cursor.empty() ? names_.begin() : names_.upper_bound(cursor);
    auto end = first;
    uint32_t count = 0;
    size_t bytes = 0;
    for (; end != names_.end(); ++end, ++count) {
        const size_t entryBytes = wire::listEntrySize(end->first, end->second.ref);
        if (bytes + entryBytes > wire::kMaxListReplyBytes) break;
        bytes += entryBytes;
    }
    wire::encodeReplyStatus(out, OK);
    wire::encodeListEntriesHead(out, end != names_.end(), count);
    for (auto it = first; it != end; ++it) wire::encodeListEntry(out, it->first, it->second.ref);
}

status_t Registry::handleRegister(Client& client, uint64_t id, const uint8_t* body, size_t size) {
    wire::RegisterRequest request;
    if (status_t status = wire::decodeRegisterRequest(body, size, &request); status != OK) {
        logRefusal("a malformed registration", String16(), client.peer, status);
        return ERR_BAD_VALUE;
    }
    status_t status = OK;
    if (client.peer.uid != ownUid_ && client.peer.uid != 0) {
        status = ERR_PERMISSION_DENIED;
    } else if (!isValidServiceName(request.name) || request.handle == 0 ||
               request.address.empty()) {
        status = ERR_BAD_VALUE;
    } else if (names_.count(request.name) != 0) {
        // Whoever holds the name is alive: a dead owner's names are gone
        // the moment its connection closes.
        status = ERR_NAME_TAKEN;
    } else if (client.names.size() >= limits_.maxNamesPerConnection ||
               names_.size() >= limits_.maxNames) {
        status = ERR_LIMIT;
    }
    if (status != OK) {
        logRefusal("to register", request.name, client.peer, status);
        return status;
    }
    wire::EndpointRef ref{std::move(request.address), request.handle, client.peer.pid,
                          client.peer.uid};
    auto [entry, inserted] = names_.emplace(request.name, Entry{id, std::move(ref)});
    (void)inserted;
    client.names.push_back(entry);
    *log_ << "registryd: registered " + quoteName(request.name) + " (handle " +
                 std::to_string(request.handle) + ") for " + describePeer(client.peer) + "\n";
    return OK;
}

void Registry::logRefusal(const char* what, const String16& name, const PeerCredentials& peer,
                          status_t status) {
    std::string line = std::string("registryd: refused ") + what;
    if (!name.empty()) line += " " + quoteName(name);
    *log_ << line + " for " + describePeer(peer) + ": " + statusToString(status) + "\n";
}

}  // namespace quarnel
