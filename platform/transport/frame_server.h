// SPDX-License-Identifier: Apache-2.0
// FrameServer: accepts connections on a listening Unix socket inside an
// EventLoop and runs a ServerConnection for each, handing complete frames to
// a delegate. registryd and the service host are both built on it.
//
// Serving order: connections take turns. In one round of the loop each
// connection has at most one request dispatched, either when its bytes
// arrive or, for a request that waited buffered, in the round's end work
// (oldest waiting first); a connection whose peer has not taken a reply
// whole has nothing more dispatched until it has. So one peer with any
// number of queued requests delays another's request by at most one
// request of each busy connection, and replies answered at once leave in
// request order. A deferred reply leaves when it is completed; a connection
// may have up to wire::kMaxRequestsInFlight of them waiting while its later
// requests are served.
//
// What peers may cost: connections held without completing a request,
// frames stalled half-way and replies left untaken are closed after a
// deadline; the memory held for peers is budgeted per uid and in total.
// See ServerLimits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/transport/connection.h"
#include "platform/transport/event_loop.h"
#include "platform/transport/server_connection.h"
#include "platform/wire/wire.h"
#include "platform/status.h"

namespace quarnel {

// Connections at once, in total and per uid: a server's slots, bounded so
// that no one user can take them all. The last `reserved` slots of the
// total are kept for the privileged users (root and the server's own), so
// that other users filling the rest never lock them out.
class ConnectionCounts {
public:
    ConnectionCounts(size_t max, size_t maxPerUid, size_t reserved = 0)
        : max_(max), maxPerUid_(maxPerUid), reserved_(std::min(reserved, max)) {}

    // The users who may take the reserved slots; set before any
    // connection is counted.
    void setPrivileged(std::vector<uid_t> uids) { privileged_ = std::move(uids); }
    // A lower total, for a process with fewer descriptors than slots.
    void setMax(size_t max) {
        max_ = max;
        reserved_ = std::min(reserved_, max);
    }

    // Counts a connection of `uid` in. False, with nothing counted, when
    // the server or that user is at the limit.
    [[nodiscard]] bool add(uid_t uid);
    void remove(uid_t uid);
    // Whether `uid` would be refused for want of room in the total, while
    // under its own user's limit and holding fewer connections than some
    // other user who is not privileged: closing one of that user's would
    // let it in.
    bool fullFor(uid_t uid) const;
    bool privileged(uid_t uid) const;
    size_t total() const { return total_; }

private:
    bool totalReached(uid_t uid) const;

    size_t max_;
    size_t maxPerUid_;
    size_t reserved_;
    size_t total_ = 0;
    size_t privilegedTotal_ = 0;
    std::vector<uid_t> privileged_;
    std::unordered_map<uid_t, size_t> perUid_;
};

// What a server lets its peers cost it. The defaults are what registryd
// and every service host use; docs/limits.md states them.
struct ServerLimits {
    // Memory held for peers: the bytes of requests not yet whole or not
    // yet served, and the bytes of replies not yet taken. Past a budget,
    // the connections that have held such bytes the longest (that
    // user's, or anyone's for the total) are closed until it fits again.
    size_t memoryPerUid = 8u << 20;
    size_t memoryTotal = 32u << 20;
    // A connection must have a request dispatched within this long of
    // connecting; after that it may stay idle for as long as it likes.
    std::chrono::milliseconds firstRequestTimeout{5000};
    // A request must arrive whole within this long of its first byte,
    // and a reply be taken whole within this long of its writing.
    std::chrono::milliseconds frameTimeout{5000};
};

class FrameServer {
public:
    class Delegate {
    public:
        // A new peer. Any status but OK refuses it: the connection is closed
        // before anything is read from it.
        [[nodiscard]] virtual status_t onConnect(uint64_t id, const PeerCredentials& peer) = 0;
        // The counts onConnect() admits peers by, if any: when a peer would
        // be refused only because other users' connections fill the total,
        // the server makes room for it first (see makeRoomFor()).
        virtual const ConnectionCounts* counts() const { return nullptr; }
        // One request frame from peer `id`. The REPLY's payload goes into
        // `payload` (empty on entry); the Outcome gives its status, or closes
        // the connection (see Outcome in server_connection.h).
        virtual Outcome onFrame(uint64_t id, const PeerCredentials& peer,
                                const wire::FrameView& request, std::vector<uint8_t>* payload) = 0;
        // The connection of an accepted peer is closed, for `reason`:
        // ERR_DEAD_OBJECT when the peer closed it, else the status of the
        // fault that made the server close it.
        virtual void onDisconnect(uint64_t id, const PeerCredentials& peer, status_t reason) = 0;
        // A stream (Outcome::stream()) has had everything pushed to it
        // written to its socket: room for more.
        virtual void onDrained(uint64_t /*id*/) {}

        virtual ~Delegate() = default;
    };

    FrameServer(EventLoop* loop, Delegate* delegate, ServerLimits limits = {});
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;
    ~FrameServer();

    // Starts accepting on `listener`, a listening, non-blocking socket.
    [[nodiscard]] status_t listen(UniqueFd listener);

    size_t connectionCount() const { return connections_.size(); }

    // The REPLY of a request whose handler answered Outcome::defer(): the
    // request `requestId` of connection `id`. ERR_NOT_FOUND when the
    // connection is gone (or has no such request deferred).
    [[nodiscard]] status_t completeDeferred(uint64_t id, uint32_t requestId, status_t status,
                                            const uint8_t* payload, size_t size);
    // A stream's frames (see Outcome::stream()). push() appends a whole
    // frame and sends what the socket takes; the connection is settled
    // (closed on failure, charged for its memory) at the end of the loop's
    // round,
    // never inside the call, so that a delegate may push to many streams
    // from any of its callbacks. ERR_NOT_FOUND when the connection is gone
    // or no stream.
    [[nodiscard]] status_t push(uint64_t id, const uint8_t* frame, size_t size);
    // The same for any connection: a frame of this side's own (a call to an
    // object the peer passed, a RELEASE), behind any reply bytes waiting.
    [[nodiscard]] status_t send(uint64_t id, const uint8_t* frame, size_t size);
    // Bytes pushed to stream `id` that its socket has not taken (0 when gone).
    size_t pendingBytes(uint64_t id) const;
    // Whether pushing `size` more bytes to stream `id` keeps the memory held
    // for its user and for everyone within ServerLimits. A push is charged
    // at once, not at the end of the round, so that streams fed in one
    // round cannot together take the server past its budget. A stream with
    // nothing waiting always fits: its socket takes the bytes.
    bool fits(uint64_t id, size_t size) const;
    // Closes stream `id` once what was pushed is written.
    void endStream(uint64_t id);

    // The memory held for peers now (see ServerLimits).
    size_t heldBytes() const { return heldTotal_; }

private:
    struct Peer {
        uint64_t token = 0;
        std::unique_ptr<ServerConnection> connection;
        // The round in which a request of this connection was last
        // dispatched.
        uint64_t servedRound = 0;
        // In ready_, waiting for its turn.
        bool queued = false;
        // What heldBytes() of the connection was when last accounted, and
        // since when it has been above 0.
        size_t held = 0;
        Deadline heldSince{};
    };

    void acceptAll();
    // At the total, a newcomer of `uid` takes the place of an idle
    // connection (nothing in flight, no whole request waiting) of the user holding
    // the most connections, when that user holds more than `uid` does: the
    // one idle the longest. So no group of users can keep out one that
    // holds fewer than they do, however long they stay idle. Connections of
    // the privileged users (which hold registrations) are never taken.
    void makeRoomFor(uid_t uid, const ConnectionCounts& counts);
    // Out of descriptors: takes one waiting peer with the spare descriptor
    // and closes it. True when one was taken.
    bool refuseWaitingPeer();
    // Stops watching the listener until a connection closes or a second
    // has passed, for when not even the spare descriptor is left.
    void pauseAccepting();
    void resumeAccepting();
    void onEvents(uint64_t id, uint32_t events);
    // One request each for the connections whose requests wait buffered.
    // True while some still wait.
    bool serveWaiting();
    // After a connection did something: closes it for `status` (or when it
    // is done), else queues it for its turn, sets what the loop watches
    // for, starts the clock and charges its memory.
    void settle(uint64_t id, status_t status);
    // Charges the connection's memory to its user and the total, closing
    // the oldest holders past a budget.
    void account(Peer& peer);
    // The charging alone, closing nothing.
    void charge(Peer& peer);
    void shed(const uid_t* uid);
    void armSweep();
    // Closes the connections that have outstayed (ERR_TIMED_OUT).
    void sweep();
    void close(uint64_t id, status_t reason);
    // Settles the streams pushed to, from the loop.
    void settlePushed();

    EventLoop* loop_;
    Delegate* delegate_;
    const ServerLimits limits_;
    ServerScratch scratch_;
    // Calls the delegate for the connection `current_`: one function for
    // all, so that nothing is allocated per request.
    ServerConnection::FrameHandler handler_;
    uint64_t current_ = 0;
    uint64_t roundWork_ = 0;
    std::deque<uint64_t> ready_;
    uint64_t sweepTimer_ = 0;
    std::unordered_map<uid_t, size_t> heldPerUid_;
    size_t heldTotal_ = 0;
    UniqueFd listener_;
    uint64_t listenerToken_ = 0;
    // Kept open so that, when the process runs out of descriptors, one can
    // be freed to accept and at once close the waiting connection instead
    // of leaving it to make the listener ready forever.
    UniqueFd spare_;
    bool acceptPaused_ = false;
    uint64_t resumeTimer_ = 0;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Peer> connections_;
    // Streams pushed to since the last settlePushed(), with their status.
    std::vector<std::pair<uint64_t, status_t>> pushed_;
    uint64_t pushWork_ = 0;
};

}  // namespace quarnel
