// FrameServer: accepts connections on a listening Unix socket inside an
// EventLoop and runs a ServerConnection for each, handing complete frames to
// a delegate. registryd and the service host are both built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/internal/connection.h"
#include "platform/internal/event_loop.h"
#include "platform/internal/wire.h"
#include "platform/status.h"

namespace quarnel {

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
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Peer> connections_;
};

}  // namespace quarnel
