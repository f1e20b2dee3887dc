// SPDX-License-Identifier: Apache-2.0
#include "registryd/registry.h"

#include <cassert>
#include <cstdint>
#include <string>

#include "platform/rendezvous/endpoint_file.h"
#include "platform/data/escape.h"
#include "platform/service_name.h"
#include "platform/wire/name_events.h"

namespace quarnel {
namespace {

std::string describePeer(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

}  // namespace

Registry::Registry(uid_t ownUid, EventLog* log, RegistryLimits limits, WatchSink* sink)
    : ownUid_(ownUid),
      log_(log),
      limits_(limits),
      connections_(limits.maxConnections, limits.maxConnectionsPerUid, limits.reservedConnections),
      sink_(sink),
      watcherCounts_(limits.maxWatchers, limits.maxWatchersPerUid, limits.reservedWatchers) {
    connections_.setPrivileged({0, ownUid});
    watcherCounts_.setPrivileged({0, ownUid});
}

status_t Registry::connect(uint64_t id, const PeerCredentials& peer) {
    if (clients_.count(id) != 0) return ERR_BAD_VALUE;
    if (!connections_.add(peer.uid)) {
        log_->line(LogKind::Refusal, "refused a connection from " + describePeer(peer) +
                                         ": too many connections");
        return ERR_LIMIT;
    }
    clients_.emplace(id, Client{peer, {}});
    return OK;
}

void Registry::disconnect(uint64_t id, status_t reason) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& client = it->second;
    if (reason != ERR_DEAD_OBJECT) {
        log_->line(LogKind::Refusal, "closed the connection of " + describePeer(client.peer) +
                                         ": " + statusToString(reason));
    }
    if (auto watcher = watchers_.find(id); watcher != watchers_.end()) {
        watcherCounts_.remove(watcher->second.uid);
        watchers_.erase(watcher);
    }
    std::vector<Change> removed;
    removed.reserve(client.names.size());
    for (const NameTable::iterator& entry : client.names) {
        log_->line(LogKind::Info, "removed " + quoted(entry->first) + " of " +
                                      describePeer(client.peer) + ": its connection closed");
        removed.push_back(Change{NameEvent::Kind::Removed, entry->first, std::move(entry->second.ref)});
        names_.erase(entry);
    }
    if (!removed.empty()) notify(std::move(removed));
    connections_.remove(client.peer.uid);
    clients_.erase(it);
}

Outcome Registry::handle(uint64_t id, const wire::FrameView& request,
                         std::vector<uint8_t>* payload) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return Outcome::close(ERR_PROTOCOL);
    const uint8_t* body = request.body;
    const size_t size = request.header.bodySize;

    switch (request.header.type) {
        case wire::FrameType::Ping:
            return Outcome::reply(size == 0 ? OK : ERR_BAD_VALUE);
        case wire::FrameType::Lookup:
            return Outcome::reply(lookup(body, size, payload));
        case wire::FrameType::List:
            return Outcome::reply(list(body, size, payload));
        case wire::FrameType::ListEntries:
            return Outcome::reply(listEntries(body, size, payload));
        case wire::FrameType::Register:
            return Outcome::reply(handleRegister(it->second, id, body, size));
        case wire::FrameType::Watch:
            return handleWatch(it->second, id, request.header.id, body, size);
        case wire::FrameType::Transact:
        case wire::FrameType::TransactTo:
        case wire::FrameType::Release:
        case wire::FrameType::Connect:
        case wire::FrameType::Dead:
        case wire::FrameType::Reply:
        case wire::FrameType::NameEvent:
            break;
    }
    return Outcome::close(ERR_PROTOCOL);
}

status_t Registry::lookup(const uint8_t* body, size_t size, std::vector<uint8_t>* payload) {
    String16 name;
    if (wire::decodeName(body, size, &name) != OK) return ERR_BAD_VALUE;
    auto found = names_.find(name);
    if (found == names_.end()) return ERR_NOT_FOUND;
    wire::encodeLookupReply(payload, found->second.ref);
    return OK;
}

status_t Registry::list(const uint8_t* body, size_t size, std::vector<uint8_t>* payload) {
    String16 cursor;
    if (wire::decodeName(body, size, &cursor) != OK) return ERR_BAD_VALUE;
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
    wire::encodeListReply(payload, page);
    return OK;
}

status_t Registry::listEntries(const uint8_t* body, size_t size, std::vector<uint8_t>* payload) {
    String16 cursor;
    if (wire::decodeName(body, size, &cursor) != OK) return ERR_BAD_VALUE;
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
    wire::encodeListEntriesHead(payload, end != names_.end(), count);
    for (auto it = first; it != end; ++it) wire::encodeListEntry(payload, it->first, it->second.ref);
    return OK;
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
    } else if (client.peer.pid <= 0) {
        // The kernel reports pid 0 for a peer outside the registry's pid
        // namespace. Its entry could name no owner that a client can check,
        // and every client rejects an entry with pid 0, so it would break
        // the listing for everyone.
        logRefusal("to register", request.name, client.peer, ERR_PERMISSION_DENIED,
                   "its pid is not visible in the registry's pid namespace");
        return ERR_PERMISSION_DENIED;
    } else if (!isValidServiceName(request.name) || request.handle == 0 ||
               (request.handle & wire::kPassedObjectBit) != 0 || !isEndpointName(request.address)) {
        // Handles with the top bit set name passed objects, which a name
        // never reaches. An endpoint is a file in this registry's folder,
        // named relative to it: anything else would send callers around
        // the folder.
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
    // The name was checked to be free just above.
    auto [entry, inserted] = names_.emplace(request.name, Entry{id, std::move(ref)});
    assert(inserted);
    client.names.push_back(entry);
    log_->line(LogKind::Info, "registered " + quoted(request.name) + " (handle " +
                                  std::to_string(request.handle) + ") for " +
                                  describePeer(client.peer));
    std::vector<Change> registered;
    registered.push_back(Change{NameEvent::Kind::Registered, entry->first, entry->second.ref});
    notify(std::move(registered));
    return OK;
}

Outcome Registry::handleWatch(Client& client, uint64_t id, uint32_t requestId, const uint8_t* body,
                              size_t size) {
    uint32_t flags = 0;
    if (wire::decodeWatchRequest(body, size, &flags) != OK) return Outcome::reply(ERR_BAD_VALUE);
    if (sink_ == nullptr || !watcherCounts_.add(client.peer.uid)) {
        logRefusal("a watch", String16(), client.peer, ERR_LIMIT);
        return Outcome::reply(ERR_LIMIT);
    }
    Watcher watcher;
    watcher.uid = client.peer.uid;
    watcher.requestId = requestId;
    watcher.syncing = (flags & wire::kWatchCurrentNames) != 0;
    watchers_.emplace(id, std::move(watcher));
    // The current names follow the REPLY, once it is written (drained()).
    return Outcome::stream();
}

void Registry::notify(std::vector<Change> changes) {
    Fanout fanout;
    for (auto& [watchId, watcher] : watchers_) {
        // While the current names go out, a change of a name not sent yet
        // is left to the batch that will carry the name (or not, once
        // removed).
        if (watcher.dropped || (watcher.syncing && !watcher.started)) continue;
        Target target;
        target.id = watchId;
        target.all = !watcher.syncing;
        if (watcher.syncing) target.upTo = watcher.cursor;
        fanout.targets.push_back(std::move(target));
        ++watcher.waiting;
    }
    if (fanout.targets.empty()) return;
    queuedChanges_ += changes.size();
    fanout.changes = std::move(changes);
    fanouts_.push_back(std::move(fanout));
    (void)pump(limits_.fanoutBytesPerTurn);
    // Changes come faster than the turns send them: the queue holds no
    // more than a full table, whatever the turns cost.
    if (queuedChanges_ > limits_.maxNames) (void)pump(SIZE_MAX);
}

bool Registry::pump() { return pump(limits_.fanoutBytesPerTurn); }

bool Registry::pump(size_t budget) {
    bool worked = false;
    size_t made = 0;
    std::vector<uint8_t> batch;
    while (!fanouts_.empty() && made < budget) {
        Fanout& fanout = fanouts_.front();
        if (fanout.next == fanout.targets.size()) {
            queuedChanges_ -= fanout.changes.size();
            fanouts_.pop_front();
            continue;
        }
        worked = true;
        const Target& target = fanout.targets[fanout.next++];
        auto it = watchers_.find(target.id);
        if (it == watchers_.end()) continue;
        Watcher& watcher = it->second;
        --watcher.waiting;
        bool sent = false;
        for (const Change& change : fanout.changes) {
            if (watcher.dropped) break;
            if (!target.all && target.upTo < change.name) continue;
            wire::encodeNameEvent(&batch, watcher.requestId, change.kind, change.name, change.ref);
            if (batch.size() >= limits_.watchBatchBytes) {
                made += batch.size();
                send(target.id, watcher, batch);
                batch.clear();
                sent = true;
            }
        }
        if (!batch.empty()) {
            made += batch.size();
            send(target.id, watcher, batch);
            batch.clear();
            sent = true;
        }
        // The current names held back for these changes go on: now, when
        // nothing was sent, else once the socket took it (drained()).
        if (!sent && watcher.waiting == 0 && sink_->pendingBytes(target.id) == 0) drained(target.id);
    }
    return worked;
}

void Registry::drained(uint64_t id) {
    auto it = watchers_.find(id);
    if (it == watchers_.end() || !it->second.syncing || it->second.dropped || it->second.waiting > 0) {
        return;
    }
    Watcher& watcher = it->second;
    std::vector<uint8_t> frames;
    auto next = watcher.started ? names_.upper_bound(watcher.cursor) : names_.begin();
    for (; next != names_.end() && frames.size() < limits_.watchBatchBytes; ++next) {
        wire::encodeNameEvent(&frames, watcher.requestId, NameEvent::Kind::Present, next->first,
                              next->second.ref);
        watcher.cursor = next->first;
    }
    watcher.started = true;
    if (next == names_.end()) {
        wire::encodeNameEvent(&frames, watcher.requestId, NameEvent::Kind::Synced, String16(), {});
        watcher.syncing = false;
    }
    // Sent only once the socket took everything before: a batch never
    // counts against the queue's bound.
    sink_->push(id, frames.data(), frames.size());
}

void Registry::send(uint64_t id, Watcher& watcher, const std::vector<uint8_t>& frames) {
    if (watcher.dropped) return;
    if (sink_->pendingBytes(id) + frames.size() <= limits_.watchQueueBytes &&
        sink_->fits(id, frames.size())) {
        sink_->push(id, frames.data(), frames.size());
        return;
    }
    // The watcher fell behind: it learns so, and hears nothing more.
    std::vector<uint8_t> last;
    wire::encodeNameEvent(&last, watcher.requestId, NameEvent::Kind::Dropped, String16(), {});
    sink_->push(id, last.data(), last.size());
    sink_->endStream(id);
    watcher.dropped = true;
}

void Registry::logRefusal(const char* what, const String16& name, const PeerCredentials& peer,
                          status_t status, const char* why) {
    std::string line = std::string("refused ") + what;
    if (!name.empty()) line += " " + quoted(name);
    log_->line(LogKind::Refusal, line + " for " + describePeer(peer) + ": " + statusToString(status) +
                                      (why != nullptr ? std::string(": ") + why : std::string()));
}

}  // namespace quarnel
