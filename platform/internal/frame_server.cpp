#include "platform/internal/frame_server.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace quarnel {
namespace {

uint32_t interestOf(const ServerConnection& connection) {
    uint32_t events = 0;
    if (connection.wantsRead()) events |= EPOLLIN;
    if (connection.wantsWrite()) events |= EPOLLOUT;
    return events;
}

// New peers accepted per readiness of the listener. A burst of them is
// taken over several turns of the loop, so that it does not hold up the
// connections being served; the listener stays ready for the rest.
constexpr int kAcceptBatch = 64;
// How long accepting stays paused when no descriptor at all is left, unless
// a connection closes first.
constexpr std::chrono::seconds kAcceptRetry{1};

}  // namespace

bool ConnectionCounts::add(uid_t uid) {
    size_t& count = perUid_[uid];
    if (total_ >= max_ || count >= maxPerUid_) {
        if (count == 0) perUid_.erase(uid);
        return false;
    }
    ++count;
    ++total_;
    return true;
}

void ConnectionCounts::remove(uid_t uid) {
    auto it = perUid_.find(uid);
    if (it == perUid_.end()) return;
    --total_;
    if (--it->second == 0) perUid_.erase(it);
}

FrameServer::~FrameServer() {
    for (auto& [id, peer] : connections_) loop_->unwatch(peer.token);
    if (listenerToken_ != 0) loop_->unwatch(listenerToken_);
    loop_->cancelTimer(resumeTimer_);
}

status_t FrameServer::listen(UniqueFd listener) {
    listener_ = std::move(listener);
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return loop_->watch(listener_.get(), EPOLLIN, [this](uint32_t) { acceptAll(); },
                        &listenerToken_);
}

void FrameServer::acceptAll() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // accept() fails for want of a descriptor before it looks for a
            // waiting peer, so it would fail so for ever: take the waiting
            // peers out of the backlog and close them instead.
            if ((errno == EMFILE || errno == ENFILE) && refuseWaitingPeer()) continue;
            return;  // EAGAIN: nobody waiting; anything else: on the next readiness
        }
        PeerCredentials peer;
        if (peerCredentials(fd.get(), &peer) != OK) continue;
        const uint64_t id = nextId_++;
        if (delegate_->onConnect(id, peer) != OK) continue;  // closed by fd's destructor

        auto connection = std::make_unique<ServerConnection>(std::move(fd), peer);
        uint64_t token = 0;
        if (loop_->watch(connection->fd(), EPOLLIN, [this, id](uint32_t events) { onEvents(id, events); },
                         &token) != OK) {
            delegate_->onDisconnect(id, peer, ERR_NO_MEMORY);
            continue;
        }
        connections_.emplace(id, Peer{token, std::move(connection)});
    }
}

bool FrameServer::refuseWaitingPeer() {
    if (!spare_) {
        pauseAccepting();
        return false;
    }
    // The peer sees its connection end at once instead of waiting in the
    // backlog for an answer that cannot come.
    spare_.reset();
    UniqueFd dropped(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const bool took = static_cast<bool>(dropped);
    dropped.reset();
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The system's table is full and another process took the descriptor.
    if (!spare_) pauseAccepting();
    return took && spare_;
}

void FrameServer::pauseAccepting() {
    if (acceptPaused_) return;
    acceptPaused_ = true;
    (void)loop_->change(listenerToken_, 0);
    resumeTimer_ = loop_->runAt(Clock::now() + kAcceptRetry, [this] {
        resumeTimer_ = 0;
        resumeAccepting();
    });
}

void FrameServer::resumeAccepting() {
    if (!acceptPaused_) return;
    if (!spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    acceptPaused_ = false;
    loop_->cancelTimer(resumeTimer_);
    resumeTimer_ = 0;
    (void)loop_->change(listenerToken_, EPOLLIN);
}

void FrameServer::onEvents(uint64_t id, uint32_t events) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    ServerConnection& connection = *it->second.connection;
    const PeerCredentials peer = connection.peer();
    auto handler = [this, id, &peer](const wire::FrameView& request,
                                     std::vector<uint8_t>* payload) {
        return delegate_->onFrame(id, peer, request, payload);
    };

    status_t status = OK;
    if ((events & EPOLLOUT) != 0) status = connection.onWritable(handler);
    // EPOLLHUP and EPOLLERR come without being asked for. While the
    // connection reads, a read finds out what they mean (the end of the
    // stream or the error); while it waits for the peer to take its
    // replies, a peer that hung up will never take them.
    const bool hungUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if (status == OK && connection.wantsRead() && (hungUp || (events & EPOLLIN) != 0)) {
        status = connection.onReadable(handler);
    } else if (status == OK && hungUp) {
        status = ERR_DEAD_OBJECT;
    }
    if (status != OK) {
        close(id, status);
        return;
    }
    (void)loop_->change(it->second.token, interestOf(connection));
}

void FrameServer::close(uint64_t id, status_t reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const PeerCredentials peer = it->second.connection->peer();
    loop_->unwatch(it->second.token);
    // The delegate hears of it before the peer does (the descriptor closes
    // last), so whatever it logs or frees is done when the peer sees EOF.
    delegate_->onDisconnect(id, peer, reason);
    connections_.erase(it);
    // A descriptor is free again.
    resumeAccepting();
}

}  // namespace quarnel
