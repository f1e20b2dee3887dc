// SPDX-License-Identifier: Apache-2.0
// The registry's name table and policy, apart from any socket: it takes the
// frames of each connection and answers them. registryd's server feeds it
// from the event loop; tests and fuzzers feed it directly.
#pragma once

#include <cstdint>
#include <deque>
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
    // Event bytes made for the watches per turn of the loop (pump()): a
    // change that every watch must hear of at length (a service of many
    // names gone) goes out over several turns, and requests are answered
    // between them.
    size_t fanoutBytesPerTurn = 256 * 1024;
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
    // Whether `size` more bytes queued for connection `id` fit the memory
    // its server holds for peers; a watch that they do not fit has fallen
    // behind.
    virtual bool fits(uint64_t id, size_t size) const = 0;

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
    // Sends the events waiting for the watches, about
    // RegistryLimits::fanoutBytesPerTurn of them. True when it did
    // something: the caller calls it again on its loop's next turn, until
    // it returns false. The changes of one request go out at once as far
    // as the bound allows.
    bool pump();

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
        // Fan-outs in fanouts_ that still have events for this watch; the
        // current names wait for them, so that SYNCED follows every change
        // made before it.
        size_t waiting = 0;
    };

    // Changes that the watches are told of in turns (pump()), in the order
    // they were made.
    struct Change {
        NameEvent::Kind kind;
        String16 name;
        wire::EndpointRef ref;
    };
    struct Target {
        uint64_t id = 0;
        // A watch sending its current names is told only of the names up
        // to where those had got when the changes were made.
        bool all = true;
        String16 upTo;
    };
    struct Fanout {
        std::vector<Change> changes;
        std::vector<Target> targets;
        size_t next = 0;
    };

    [[nodiscard]] Outcome handleWatch(Client& client, uint64_t id, uint32_t requestId,
                                      const uint8_t* body, size_t size);
    // Queues `changes` for every watch that sees them, and sends what the
    // turn's bound allows.
    void notify(std::vector<Change> changes);
    // Sends up to `budget` bytes of the queued events.
    bool pump(size_t budget);
    // Sends `frames` to watch `id`, or Dropped when they would take its
    // queue past the bound.
    void send(uint64_t id, Watcher& watcher, const std::vector<uint8_t>& frames);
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
    std::deque<Fanout> fanouts_;
    // The changes in fanouts_; past maxNames the queue is sent out whole.
    size_t queuedChanges_ = 0;
};

}  // namespace quarnel
