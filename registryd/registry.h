// SPDX-License-Identifier: Apache-2.0
// The registry's name table and policy, apart from any socket: it takes the
// frames of each connection and answers them. registryd's server feeds it
// from the event loop; tests and fuzzers feed it directly.
#pragma once

#include <cstdint>
#include <map>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/transport/connection.h"
#include "platform/transport/frame_server.h"
#include "platform/wire/wire.h"
#include "platform/name_watch.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "registryd/log.h"

namespace quarnel {

// Documented in docs/protocol.md ("Limits").
struct RegistryLimits {
    size_t maxConnections = 4096;
    size_t maxConnectionsPerUid = 1024;
    size_t maxNamesPerConnection = 4096;
    size_t maxNames = wire::kMaxRegisteredNames;
    // Of maxConnections, kept for root and the registry's own user, who
    // register the services.
    size_t reservedConnections = 64;
    // Watches (WATCH) at once, in all and of one user.
    size_t maxWatchers = 1024;
    size_t maxWatchersPerUid = 64;
    // Of maxWatchers, kept for root and the registry's own user, so that
    // other users filling the rest never keep them from watching (or from
    // the tools that list through a watch).
    size_t reservedWatchers = 64;
    // Event bytes a watch may have waiting beyond what its socket took;
    // an event that would go past it is replaced by Dropped, the last.
    size_t watchQueueBytes = 64 * 1024;
    // Current names are sent in batches of about this many bytes, the next
    // once the socket took the last.
    size_t watchBatchBytes = 16 * 1024;
};

// Where the frames of a watch go (registryd's FrameServer streams). The
// registry calls it from inside its own calls; it must not call back.
class WatchSink {
public:
    // Appends a whole frame to what connection `id` is sent.
    virtual void push(uint64_t id, const uint8_t* frame, size_t size) = 0;
    // Bytes of connection `id` that its socket has not taken yet.
    virtual size_t pendingBytes(uint64_t id) const = 0;
    // Closes connection `id` once everything pushed to it is written.
    virtual void endStream(uint64_t id) = 0;

protected:
    ~WatchSink() = default;
};

class Registry {
public:
    // `ownUid`: the registry's user; REGISTER is allowed to that user and
    // root only. `log` receives one line per registration, removal and
    // refused request or connection.
    // `sink` carries the watches' events; without one, WATCH is refused
    // with ERR_LIMIT.
    Registry(uid_t ownUid, EventLog* log, RegistryLimits limits = {}, WatchSink* sink = nullptr);

    // A peer connected. ERR_LIMIT (logged) refuses it.
    [[nodiscard]] status_t connect(uint64_t id, const PeerCredentials& peer);
    // What connect() admits by: root and the registry's own user may take
    // the reserved connections.
    const ConnectionCounts& connections() const { return connections_; }

    // Answers one request of connection `id`: the reply's status, with its
    // payload appended to `payload`. A request whose body cannot be decoded
    // is answered with ERR_BAD_VALUE. A frame that is no registry request
    // (TRANSACT, REPLY) closes the connection with ERR_PROTOCOL. An accepted
    // WATCH answers Outcome::stream(): the connection is a watch from then on.
    [[nodiscard]] Outcome handle(uint64_t id, const wire::FrameView& request,
                                 std::vector<uint8_t>* payload);

    // Connection `id` closed: all its names go at once (logged). `reason`
    // is ERR_DEAD_OBJECT for a peer that closed it, else the fault for which
    // the server closed it (logged as well).
    void disconnect(uint64_t id, status_t reason);

    size_t nameCount() const { return names_.size(); }
    size_t connectionCount() const { return clients_.size(); }
    size_t watcherCount() const { return watchers_.size(); }

    // Watch `id` has had everything pushed to it taken by its socket: the
    // next batch of current names goes out, if any are left.
    void drained(uint64_t id);

private:
    struct Entry {
        uint64_t owner = 0;
        wire::EndpointRef ref;
    };
    using NameTable = std::map<String16, Entry>;
    struct Client {
        PeerCredentials peer;
        // The client's entries in names_; map iterators stay valid until
        // their own entry is erased, which only disconnect() does.
        std::vector<NameTable::iterator> names;
    };

    struct Watcher {
        uid_t uid = 0;
        uint32_t requestId = 0;
        // Sending the current names: those up to `cursor` went out (none
        // while `started` is false); the rest go in later batches.
        bool syncing = false;
        bool started = false;
        String16 cursor;
        bool dropped = false;
    };

    [[nodiscard]] Outcome handleWatch(Client& client, uint64_t id, uint32_t requestId,
                                      const uint8_t* body, size_t size);
    // Tells every watch of a change of `name`.
    void notify(NameEvent::Kind kind, const String16& name, const wire::EndpointRef& ref);
    // Sends `frames` to watch `id`, or Dropped when they would take its
    // queue past the bound.
    void send(uint64_t id, Watcher& watcher, const std::vector<uint8_t>& frames);
    // Whether a change of `name` goes to `watcher` now.
    static bool sees(const Watcher& watcher, const String16& name);
    [[nodiscard]] status_t handleRegister(Client& client, uint64_t id, const uint8_t* body, size_t size);
    [[nodiscard]] status_t lookup(const uint8_t* body, size_t size, std::vector<uint8_t>* payload);
    [[nodiscard]] status_t list(const uint8_t* body, size_t size, std::vector<uint8_t>* payload);
    [[nodiscard]] status_t listEntries(const uint8_t* body, size_t size, std::vector<uint8_t>* payload);
    void logRefusal(const char* what, const String16& name, const PeerCredentials& peer,
                    status_t status, const char* why = nullptr);

    const uid_t ownUid_;
    EventLog* log_;
    const RegistryLimits limits_;
    NameTable names_;
    std::unordered_map<uint64_t, Client> clients_;
    ConnectionCounts connections_;
    WatchSink* sink_;
    std::map<uint64_t, Watcher> watchers_;
    ConnectionCounts watcherCounts_;
};

}  // namespace quarnel
