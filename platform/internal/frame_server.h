// FrameServer: accepts connections on a listening Unix socket inside an
// EventLoop and runs a ServerConnection for each, handing complete frames to
// a delegate. registryd and the service host are both built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/internal/connection.h"
#include "platform/internal/event_loop.h"
#include "platform/internal/wire.h"
#include "platform/status.h"

namespace quarnel {

// Connections at once, in total and per uid: a server's slots, bounded so
// that no one user can take them all.
class ConnectionCounts {
public:
    ConnectionCounts(size_t max, size_t maxPerUid) : max_(max), maxPerUid_(maxPerUid) {}

    // Counts a connection of `uid` in. False, with nothing counted, when
    // the server or that user is at the limit.
    [[nodiscard]] bool add(uid_t uid);
    void remove(uid_t uid);
    size_t total() const { return total_; }

private:
    size_t max_;
    size_t maxPerUid_;
    size_t total_ = 0;
    std::unordered_map<uid_t, size_t> perUid_;
};

class FrameServer {
public:
    class Delegate {
    public:
        // A new peer. Any status but OK refuses it: the connection is closed
        // before anything is read from it.
        virtual status_t onConnect(uint64_t id, const PeerCredentials& peer) = 0;
        // One request frame from peer `id`. The REPLY's payload goes into
        // `payload` (empty on entry); the Outcome gives its status, or closes
        // the connection (see Outcome in connection.h).
        virtual Outcome onFrame(uint64_t id, const PeerCredentials& peer,
                                const wire::FrameView& request, std::vector<uint8_t>* payload) = 0;
        // The connection of an accepted peer is closed, for `reason`:
        // ERR_DEAD_OBJECT when the peer closed it, else the status of the
        // fault that made the server close it.
        virtual void onDisconnect(uint64_t id, const PeerCredentials& peer, status_t reason) = 0;

        virtual ~Delegate() = default;
    };

    FrameServer(EventLoop* loop, Delegate* delegate) : loop_(loop), delegate_(delegate) {}
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;
    ~FrameServer();

    // Starts accepting on `listener`, a listening, non-blocking socket.
    [[nodiscard]] status_t listen(UniqueFd listener);

    size_t connectionCount() const { return connections_.size(); }

private:
    struct Peer {
        uint64_t token = 0;
        std::unique_ptr<ServerConnection> connection;
    };

    void acceptAll();
    // Out of descriptors: takes one waiting peer with the spare descriptor
    // and closes it. True when one was taken.
    bool refuseWaitingPeer();
    // Stops watching the listener until a connection closes or a second
    // has passed, for when not even the spare descriptor is left.
    void pauseAccepting();
    void resumeAccepting();
    void onEvents(uint64_t id, uint32_t events);
    void close(uint64_t id, status_t reason);

    EventLoop* loop_;
    Delegate* delegate_;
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
};

}  // namespace quarnel
