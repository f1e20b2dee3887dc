// SPDX-License-Identifier: Apache-2.0
#include "platform/transport/frame_server.h"

#include <algorithm>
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
// How often the connections on the clock are looked at, as a share of the
// shorter deadline: a connection is closed at most a fifth late.
constexpr int kSweepsPerDeadline = 5;

}  // namespace

bool ConnectionCounts::privileged(uid_t uid) const {
    return std::find(privileged_.begin(), privileged_.end(), uid) != privileged_.end();
}

bool ConnectionCounts::totalReached(uid_t uid) const {
    // The others share what the privileged users do not hold, less the
    // reserve; the privileged users may take every slot.
    return total_ >= max_ || (!privileged(uid) && total_ - privilegedTotal_ >= max_ - reserved_);
}

bool ConnectionCounts::add(uid_t uid) {
    size_t& count = perUid_[uid];
    if (totalReached(uid) || count >= maxPerUid_) {
        if (count == 0) perUid_.erase(uid);
        return false;
    }
    ++count;
    ++total_;
    if (privileged(uid)) ++privilegedTotal_;
    return true;
}

void ConnectionCounts::remove(uid_t uid) {
    auto it = perUid_.find(uid);
    if (it == perUid_.end()) return;
    --total_;
    if (privileged(uid)) --privilegedTotal_;
    if (--it->second == 0) perUid_.erase(it);
}

bool ConnectionCounts::fullFor(uid_t uid) const {
    const auto it = perUid_.find(uid);
    const size_t count = it == perUid_.end() ? 0 : it->second;
    if (!totalReached(uid) || count >= maxPerUid_) return false;
    // Only a user holding more could make way: a newcomer refused anyway
    // costs no look at every connection.
    return std::any_of(perUid_.begin(), perUid_.end(), [&](const auto& entry) {
        return entry.second > count && !privileged(entry.first);
    });
}

FrameServer::FrameServer(EventLoop* loop, Delegate* delegate, ServerLimits limits)
    : loop_(loop), delegate_(delegate), limits_(limits) {
    handler_ = [this](const wire::FrameView& request, std::vector<uint8_t>* payload) {
        auto it = connections_.find(current_);
        return delegate_->onFrame(current_, it->second.connection->peer(), request, payload);
    };
    roundWork_ = loop_->addRoundWork([this] { return serveWaiting(); });
    pushWork_ = loop_->addRoundWork([this] {
        settlePushed();
        return !pushed_.empty();
    });
}

FrameServer::~FrameServer() {
    for (auto& [id, peer] : connections_) loop_->unwatch(peer.token);
    if (listenerToken_ != 0) loop_->unwatch(listenerToken_);
    loop_->cancelTimer(resumeTimer_);
    loop_->cancelTimer(sweepTimer_);
    loop_->removeRoundWork(roundWork_);
    loop_->removeRoundWork(pushWork_);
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
        if (const ConnectionCounts* counts = delegate_->counts(); counts != nullptr && counts->fullFor(peer.uid)) {
            makeRoomFor(peer.uid, *counts);
        }
        if (delegate_->onConnect(id, peer) != OK) continue;  // closed by fd's destructor

        auto connection = std::make_unique<ServerConnection>(std::move(fd), peer);
        uint64_t token = 0;
        if (loop_->watch(connection->fd(), EPOLLIN, [this, id](uint32_t events) { onEvents(id, events); },
                         &token) != OK) {
            delegate_->onDisconnect(id, peer, ERR_NO_MEMORY);
            continue;
        }
        Peer entry;
        entry.token = token;
        entry.connection = std::move(connection);
        connections_.emplace(id, std::move(entry));
        // It must say something soon.
        armSweep();
        // A client sends its request right after connecting, so it is most
        // likely here already: serve it now rather than a round later.
        onEvents(id, EPOLLIN);
    }
}

void FrameServer::makeRoomFor(uid_t uid, const ConnectionCounts& counts) {
    struct Holder {
        size_t count = 0;
        uint64_t idlest = 0;  // its connection idle the longest; 0: none idle
        uint64_t idlestRound = 0;
    };
    std::unordered_map<uid_t, Holder> holders;
    for (const auto& [id, peer] : connections_) {
        Holder& holder = holders[peer.connection->peer().uid];
        ++holder.count;
        // Nothing in flight and no whole request waiting: a request sent
        // only in part does not count, or peers could hold their places by
        // trickling bytes.
        const bool idle = peer.connection->idle() && !peer.connection->canServe();
        if (idle && (holder.idlest == 0 || peer.servedRound < holder.idlestRound)) {
            holder.idlest = id;
            holder.idlestRound = peer.servedRound;
        }
    }
    const auto own = holders.find(uid);
    const size_t ownCount = own == holders.end() ? 0 : own->second.count;
    const Holder* most = nullptr;
    for (const auto& [holderUid, holder] : holders) {
        if (holderUid == uid || holder.idlest == 0 || holder.count <= ownCount || counts.privileged(holderUid)) {
            continue;
        }
        if (most == nullptr || holder.count > most->count) most = &holder;
    }
    if (most != nullptr) close(most->idlest, ERR_LIMIT);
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
    Peer& peer = it->second;
    ServerConnection& connection = *peer.connection;
    current_ = id;
    status_t status = OK;
    bool served = false;
    if ((events & EPOLLOUT) != 0) status = connection.flush();
    // EPOLLHUP and EPOLLERR come without being asked for. While the
    // connection reads, a read finds out what they mean (the end of the
    // stream or the error); otherwise the peer can take nothing more.
    const bool hungUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if (status == OK && connection.wantsRead() && (hungUp || (events & EPOLLIN) != 0)) {
        status = connection.receive(handler_, &scratch_, &served);
    } else if (status == OK && hungUp) {
        status = ERR_DEAD_OBJECT;
    }
    // A connection has one event per round at most, so this is its one
    // request of the round: one that waited for a reply to be taken.
    if (status == OK && !served && connection.canServe()) {
        status = connection.serveNext(handler_, &scratch_);
        served = true;
    }
    if (served) peer.servedRound = loop_->round();
    settle(id, status);
}

bool FrameServer::serveWaiting() {
    const uint64_t round = loop_->round();
    // Those queued by this work wait for the next round.
    for (size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
        const uint64_t id = ready_.front();
        ready_.pop_front();
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        Peer& peer = it->second;
        peer.queued = false;
        if (!peer.connection->canServe()) continue;
        if (peer.servedRound == round) {
            // Served as its bytes came in this round.
            ready_.push_back(id);
            peer.queued = true;
            continue;
        }
        current_ = id;
        peer.servedRound = round;
        settle(id, peer.connection->serveNext(handler_, &scratch_));
    }
    return !ready_.empty();
}

status_t FrameServer::completeDeferred(uint64_t id, uint32_t requestId, status_t status,
                                      const uint8_t* payload, size_t size) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return ERR_NOT_FOUND;
    ServerConnection& connection = *it->second.connection;
    if (!connection.isDeferred(requestId)) return ERR_NOT_FOUND;
    scratch_.payload.assign(payload, payload + size);
    current_ = id;
    settle(id, connection.completeDeferred(requestId, status, &scratch_));
    return OK;
}

void FrameServer::settle(uint64_t id, status_t status) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Peer& peer = it->second;
    const ServerConnection& connection = *peer.connection;
    // A peer that ended its input and has been answered: the end of the
    // stream is its way of closing.
    if (status == OK && connection.finished()) status = ERR_DEAD_OBJECT;
    if (status != OK) {
        close(id, status);
        return;
    }
    if (connection.canServe() && !peer.queued) {
        ready_.push_back(id);
        peer.queued = true;
    }
    // A connection whose interest cannot be changed would never be read
    // (or written) again: it is closed rather than left hanging.
    if (status_t changed = loop_->change(peer.token, interestOf(connection)); changed != OK) {
        close(id, changed);
        return;
    }
    if (connection.onTheClock()) armSweep();
    account(peer);
    // Accounting may have closed it.
    it = connections_.find(id);
    if (it != connections_.end() && it->second.connection->streaming() &&
        !it->second.connection->writing()) {
        delegate_->onDrained(id);
    }
}

status_t FrameServer::push(uint64_t id, const uint8_t* frame, size_t size) {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.connection->streaming()) return ERR_NOT_FOUND;
    const status_t status = it->second.connection->push(frame, size);
    charge(it->second);
    pushed_.emplace_back(id, status);
    return OK;
}

bool FrameServer::fits(uint64_t id, size_t size) const {
    auto it = connections_.find(id);
    if (it == connections_.end()) return true;
    const ServerConnection& connection = *it->second.connection;
    const size_t pending = connection.pendingBytes();
    if (pending == 0) return true;
    // Appending may reallocate the buffer: count it as held twice.
    const size_t more = pending + size;
    const auto ofUid = heldPerUid_.find(connection.peer().uid);
    const size_t uidHeld = ofUid == heldPerUid_.end() ? 0 : ofUid->second;
    return uidHeld + more <= limits_.memoryPerUid && heldTotal_ + more <= limits_.memoryTotal;
}

status_t FrameServer::send(uint64_t id, const uint8_t* frame, size_t size) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return ERR_NOT_FOUND;
    const status_t status = it->second.connection->push(frame, size);
    pushed_.emplace_back(id, status);
    return OK;
}

void FrameServer::settlePushed() {
    std::vector<std::pair<uint64_t, status_t>> pushed;
    pushed.swap(pushed_);
    std::sort(pushed.begin(), pushed.end());
    for (size_t i = 0; i < pushed.size(); ++i) {
        // One settle per stream, with the first failure if any.
        status_t status = pushed[i].second;
        while (i + 1 < pushed.size() && pushed[i + 1].first == pushed[i].first) {
            ++i;
            if (status == OK) status = pushed[i].second;
        }
        settle(pushed[i].first, status);
    }
}

size_t FrameServer::pendingBytes(uint64_t id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? 0 : it->second.connection->pendingBytes();
}

void FrameServer::endStream(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.connection->streaming()) return;
    it->second.connection->endStream();
    pushed_.emplace_back(id, OK);
}

void FrameServer::charge(Peer& peer) {
    const size_t held = peer.connection->heldBytes();
    if (held == peer.held) return;
    const uid_t uid = peer.connection->peer().uid;
    size_t& ofUid = heldPerUid_[uid];
    ofUid = ofUid - peer.held + held;
    heldTotal_ = heldTotal_ - peer.held + held;
    if (peer.held == 0) peer.heldSince = Clock::now();
    peer.held = held;
    if (ofUid == 0) heldPerUid_.erase(uid);
}

void FrameServer::account(Peer& peer) {
    charge(peer);
    const uid_t uid = peer.connection->peer().uid;
    const auto ofUid = heldPerUid_.find(uid);
    if (ofUid != heldPerUid_.end() && ofUid->second > limits_.memoryPerUid) shed(&uid);
    if (heldTotal_ > limits_.memoryTotal) shed(nullptr);
}

void FrameServer::shed(const uid_t* uid) {
    for (;;) {
        const size_t held = uid == nullptr ? heldTotal_ : heldPerUid_[*uid];
        if (held <= (uid == nullptr ? limits_.memoryTotal : limits_.memoryPerUid)) break;
        // The connection that has held memory the longest: a peer that
        // reads its replies and sends whole requests holds it only briefly.
        auto oldest = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            const Peer& peer = it->second;
            if (peer.held == 0 || (uid != nullptr && peer.connection->peer().uid != *uid)) continue;
            if (oldest == connections_.end() || peer.heldSince < oldest->second.heldSince) oldest = it;
        }
        if (oldest == connections_.end()) break;
        close(oldest->first, ERR_LIMIT);
    }
    if (uid != nullptr && heldPerUid_[*uid] == 0) heldPerUid_.erase(*uid);
}

void FrameServer::armSweep() {
    if (sweepTimer_ != 0) return;
    const auto shorter = std::min(limits_.firstRequestTimeout, limits_.frameTimeout);
    const auto every = std::max<Clock::duration>(shorter / kSweepsPerDeadline, std::chrono::milliseconds(10));
    sweepTimer_ = loop_->runAt(Clock::now() + every, [this] {
        sweepTimer_ = 0;
        sweep();
    });
}

void FrameServer::sweep() {
    const Deadline now = Clock::now();
    std::vector<uint64_t> overdue;
    bool watching = false;
    for (const auto& [id, peer] : connections_) {
        const ServerConnection& connection = *peer.connection;
        if (!connection.onTheClock()) continue;
        if (connection.overdue(now, limits_.firstRequestTimeout, limits_.frameTimeout)) {
            overdue.push_back(id);
        } else {
            watching = true;
        }
    }
    for (const uint64_t id : overdue) close(id, ERR_TIMED_OUT);
    if (watching) armSweep();
}

void FrameServer::close(uint64_t id, status_t reason) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const PeerCredentials peer = it->second.connection->peer();
    loop_->unwatch(it->second.token);
    if (const size_t held = it->second.held; held > 0) {
        heldTotal_ -= held;
        auto ofUid = heldPerUid_.find(peer.uid);
        if (ofUid != heldPerUid_.end() && (ofUid->second -= held) == 0) heldPerUid_.erase(ofUid);
    }
    // The delegate hears of it before the peer does (the descriptor closes
    // last), so whatever it logs or frees is done when the peer sees EOF.
    delegate_->onDisconnect(id, peer, reason);
    connections_.erase(it);
    // A descriptor is free again.
    resumeAccepting();
}

}  // namespace quarnel
