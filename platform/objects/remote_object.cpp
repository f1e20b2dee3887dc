// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/remote_object.h"
#include "platform/objects/remote_registry.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace quarnel {
namespace {

// Connections kept for endpoints that no object refers to any more; past
// this many, such idle connections are closed.
constexpr size_t kMaxIdleEndpoints = 64;
// How long the first call after a probe waits for its answer.
constexpr std::chrono::milliseconds kProbeGrace{100};
// How long the rest of a request partly sent at its deadline may take: a
// server gives a request as long to come whole.
constexpr std::chrono::seconds kFinishSendBound{5};

[[nodiscard]] status_t fail(Parcel* reply, status_t status, const String16& message = String16()) {
    reply->clear();
    return reply->setError(status, message);
}

// Fills `reply` from a REPLY frame: the parcel's bytes, or the failure.
[[nodiscard]] status_t takeReply(const wire::ReplyView& answer, Parcel* reply) {
    if (answer.status != OK) return fail(reply, answer.status, answer.message);
    reply->clear();
    if (status_t stored = reply->setData(answer.payload, answer.payloadSize); stored != OK) {
        return fail(reply, stored);
    }
    return OK;
}

}  // namespace

sp<EndpointConnection> endpointConnection(const wire::EndpointRef& ref,
                                          const sp<BridgeLink>& link) {
    static std::mutex mutex;
    static std::map<std::tuple<const BridgeLink*, pid_t, std::string>, sp<EndpointConnection>>
        connections;

    // Dropped entries end after the lock is released: the last reference
    // to a bridge link waits for its child to exit.
    std::vector<sp<EndpointConnection>> dropped;
    std::lock_guard lock(mutex);
    auto key = std::make_tuple(link.get(), ref.pid, ref.address);
    if (auto it = connections.find(key); it != connections.end()) return it->second;

    // Entries only the map refers to are idle: objects come and go during a
    // listing, the connection is worth keeping for the next name, but a
    // long-lived process must not collect one per service it ever saw. A
    // hung endpoint's entry is kept longer, as it remembers not to wait
    // again; those are bounded the same way.
    size_t idle = 0;
    size_t idleHung = 0;
    for (const auto& [k, connection] : connections) {
        const bool unused = connection->strongCount() == 1;
        idle += unused && !connection->hung();
        idleHung += unused && connection->hung();
    }
    if (idle >= kMaxIdleEndpoints || idleHung >= kMaxIdleEndpoints) {
        const bool dropHung = idleHung >= kMaxIdleEndpoints;
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->second->strongCount() == 1 && (dropHung || !it->second->hung())) {
                dropped.push_back(std::move(it->second));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto connection = sp<EndpointConnection>::make(ref.address, ref.pid, link);
    connections.emplace(std::move(key), connection);
    return connection;
}

EndpointConnection::EndpointConnection(std::string address, pid_t ownerPid, sp<BridgeLink> link)
    : address_(std::move(address)),
      ownerPid_(ownerPid),
      link_(std::move(link)),
      objects_([this](uint32_t number) -> sp<IBinder> {
          return sp<RemoteObject>::make(sp<EndpointConnection>(this), objects_.id(), number,
                                        generation_);
      }) {
    // Made under the lock, when a relay is passed: the connection is held then.
    objects_.setTellDead([this](uint32_t reference) -> std::function<void()> {
        return [self = sp<EndpointConnection>(this), reference] { self->tellDead(reference); };
    });
}

void EndpointConnection::tellDead(uint32_t reference) {
    std::unique_lock lock(mutex_);
    // Only while the service holds the relay: a number given back, or one
    // of a connection closed since, names nothing it has.
    if (!channel_.isOpen() || closing_ || !objects_.exported(reference)) return;
    wire::encodeDead(&releases_, reference);
    flushReleasesLocked(lock);
}

status_t EndpointConnection::connectLocked(Deadline deadline) {
    // A new connection: what was passed over the one before is gone with
    // it. This process's objects are told outside the lock.
    objects_.clear(&lettingGo_);
    releases_.clear();
    served_ = false;
    for (const auto& watch : deathWatches_) dying_.push_back([id = watch.first] { death_watches::fire(id); });
    deathWatches_.clear();
    if (!incoming_.empty()) {
        // Calls of the old connection nobody will answer; their requests
        // may hold proxies, which go outside the lock with the deaths.
        dying_.push_back([gone = std::make_shared<std::deque<Incoming>>(std::move(incoming_))] {});
        incoming_.clear();
    }
    ++generation_;
    if (link_) {
        // A session of its own on the bridge stands for the socket; the
        // bridge checks the endpoint's owner. The session before it ends
        // outside the lock (its bridge is given a moment to exit).
        if (session_) dying_.push_back([gone = std::move(session_)] {});
        session_.clear();
        // Starting a session (a login, entering a container) has the time
        // the registry's session has, whatever the call's deadline.
        UniqueFd stream;
        const Deadline hello = std::max(deadline, Clock::now() + kBridgeHelloTimeout);
        if (status_t status = link_->connectEndpoint(address_, ownerPid_, hello, &session_, &stream);
            status != OK) {
            return status;
        }
        channel_.adopt(std::move(stream));
        // The service's calls come through the bridge's command, which runs
        // as this process's user.
        peer_ = PeerCredentials{session_->child(), geteuid(), getegid()};
        return OK;
    }
    if (status_t status = channel_.open(address_, deadline); status != OK) {
        // Nothing listening at the address: the service process is gone.
        return status == ERR_UNREACHABLE ? ERR_DEAD_OBJECT : status;
    }
    // The registry vouches for the pid that registered the name; whoever
    // answers at the address must be that process, or a registration could
    // send callers to someone else's endpoint.
    PeerCredentials peer;
    if (peerCredentials(channel_.fd(), &peer) != OK || peer.pid != ownerPid_) {
        channel_.close();
        return ERR_PERMISSION_DENIED;
    }
    peer_ = peer;
    return OK;
}

void EndpointConnection::probeLocked(uint32_t handle) {
    if (link_) {
        // A bridged endpoint has no socket here to probe: its calls each
        // wait out their own deadline.
        stalled_.reset();
        hung_.store(false, std::memory_order_relaxed);
        return;
    }
    // Nothing here waits: a probe that cannot be made or sent leaves the
    // endpoint not hung, and its next transaction finds out for itself.
    UnixAddress target;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    PeerCredentials peer;
    std::vector<uint8_t> frame;
    const wire::Transaction query{handle, INTERFACE_QUERY_CODE, 0, nullptr, 0};
    if (!fd || makeUnixAddress(address_, &target) != OK ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0 ||
        peerCredentials(fd.get(), &peer) != OK || peer.pid != ownerPid_ ||
        wire::encodeTransactHead(&frame, 1, query) != OK ||
        send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(frame.size())) {
        fd.reset();
    }
    stalled_ = std::move(fd);
    probeWaited_ = false;
    hung_.store(static_cast<bool>(stalled_), std::memory_order_relaxed);
}

bool EndpointConnection::stillStalledLocked(Deadline deadline) {
    // A service that only let one reply wait (a deferred one, say) answers
    // the probe at once, but perhaps not before the caller's very next
    // call: the first call after the probe gives it a moment.
    if (!probeWaited_) {
        probeWaited_ = true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{stalled_.get(), POLLIN, 0};
        (void)poll(&readable, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, kProbeGrace.count())));
    }
    uint8_t byte = 0;
    const ssize_t got = recv(stalled_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Any byte of the probe's answer, or the end of its connection, means
    // the endpoint moved again; only a connection with nothing to say is hung.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    stalled_.reset();
    hung_.store(false, std::memory_order_relaxed);
    return false;
}

status_t EndpointConnection::transactOverLink(uint32_t handle, uint32_t code,
                                              const Parcel& request, Parcel* reply,
                                              uint32_t flags, Deadline deadline) {
    std::unique_lock lock(linkMutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return fail(reply, ERR_TIMED_OUT);
    if (stalledId_ != 0) {
        if (link_->stillOwed(stalledId_)) return fail(reply, ERR_TIMED_OUT);
        stalledId_ = 0;
        hung_.store(false, std::memory_order_relaxed);
    }
    ReceivedReply answer;
    uint32_t id = 0;
    const wire::Transaction transaction{handle, code, flags, request.data(), request.dataSize()};
    if (status_t status = link_->transact(address_, ownerPid_, transaction, deadline, &answer, &id);
        status != OK) {
        if (status == ERR_TIMED_OUT && link_->stillOwed(id)) {
            stalledId_ = id;
            hung_.store(true, std::memory_order_relaxed);
        }
        return fail(reply, status);
    }
    if (answer.status != OK) return fail(reply, answer.status, answer.message);
    // A bridge carries no references: the objects stay with the bridge's
    // connection to the service, until it closes.
    if (PassedObjects::hasReferences(answer.payload.data(), answer.payload.size())) {
        return fail(reply, ERR_BAD_VALUE);
    }
    reply->clear();
    if (status_t stored = reply->setData(answer.payload.data(), answer.payload.size()); stored != OK) {
        return fail(reply, stored);
    }
    return OK;
}

bool EndpointConnection::waitForRoomLocked(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    return changed_.wait_until(lock, deadline, [this] {
        return !sending_ && !exclusive_ && !closing_ &&
               !calls_.full();
    });
}

void EndpointConnection::closeWhenUnusedLocked() {
    if (sending_ || reading_) {
        // The thread inside closes it when it comes out; shutting the
        // socket down makes it come out at once.
        closing_ = true;
        channel_.shutdown();
        return;
    }
    channel_.close();
    closing_ = false;
    changed_.notify_all();
}

void EndpointConnection::breakLocked(status_t status) {
    for (Call* call : calls_.clear()) {
        call->status = fail(&call->answer, status);
        call->done = true;
    }
    closeWhenUnusedLocked();
    changed_.notify_all();
}

status_t EndpointConnection::deliverLocked(const wire::FrameView& frame) {
    wire::ReplyView answer;
    if (wire::decodeReply(frame, &answer) != OK) return ERR_PROTOCOL;
    const uint32_t id = frame.header.id;
    std::vector<wire::Release> giveBack;
    Call* call = nullptr;
    const auto match = calls_.match(id, &call);
    if (match == CallTable<Call*>::Match::Late) {
        // Its caller gave up; the objects in it are not taken.
        if (answer.status == OK) PassedObjects::holdsIn(answer.payload, answer.payloadSize, &giveBack);
        giveBackLocked(giveBack);
        return OK;
    }
    if (match == CallTable<Call*>::Match::Unasked) return ERR_PROTOCOL;
    call->done = true;
    if (answer.status != OK) {
        call->status = fail(&call->answer, answer.status, answer.message);
        return OK;
    }
    // The service's objects become proxies of this connection.
    call->status = objects_.decode(answer.payload, answer.payloadSize, &call->answer, &giveBack);
    if (call->status != OK) (void)fail(&call->answer, call->status);
    giveBackLocked(giveBack);
    return OK;
}

status_t EndpointConnection::awaitLocked(std::unique_lock<std::mutex>& lock, Call* call,
                                         uint32_t handle, Deadline deadline) {
    while (!call->done) {
        if (mayReadLocked()) {
            // Nobody reads: this thread does, for every call waiting, until
            // its own reply came or its deadline passed.
            reading_ = true;
            lock.unlock();
            wire::FrameView frame;
            status_t status = channel_.receiveAnyFrame(deadline, &frame);
            lock.lock();
            reading_ = false;
            // Once this reply is taken nothing is owed: bytes after it came
            // unasked, unless the service may call this process's objects.
            if (status == OK && channel_.bytesAfterReply() && calls_.abandoned() == 0 &&
                objects_.exportCount() == 0 && frame.header.type == wire::FrameType::Reply &&
                calls_.waiting() == 1 && calls_.owes(frame.header.id)) {
                status = ERR_PROTOCOL;
            }
            std::optional<Incoming> incoming;
            if (status == OK) status = takeFrameLocked(frame, &incoming);
            changed_.notify_all();
            if (closing_) {
                closeWhenUnusedLocked();
            } else if (status == ERR_TIMED_OUT) {
                break;
            } else if (status != OK) {
                breakLocked(status);
            } else {
                if (incoming) answerLocked(lock, std::move(*incoming));
                flushReleasesLocked(lock);  // what a refused reply brought
            }
            letGoLocked(lock);
            continue;
        }
        if (mayAnswerLocked()) {
            // A handler waiting for its own call answers the service's
            // calls that came meanwhile: one of them may be what the
            // service needs before it replies.
            Incoming next = std::move(incoming_.front());
            incoming_.pop_front();
            answerLocked(lock, std::move(next));
            letGoLocked(lock);
            continue;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !call->done) break;
    }
    if (call->done) return call->status;

    // The deadline passed: this call ends, not the connection. The reply,
    // should it come, is dropped and its holds given back; a thread of the
    // library's reads the connection meanwhile, so that it is taken
    // whenever it comes and never waits in the socket for a later call.
    calls_.abandon(call->id);
    startServingLocked();
    if (calls_.waiting() == 0) probeLocked(handle);
    call->done = true;
    return call->status = fail(&call->answer, ERR_TIMED_OUT);
}

status_t EndpointConnection::transact(uint32_t handle, uint32_t code, const Parcel& request,
                                      Parcel* reply, uint32_t flags, Deadline deadline,
                                      uint64_t generation) {
    Call call;
    std::unique_lock lock(mutex_);
    const status_t status =
        transactLocked(lock, handle, code, request, flags, deadline, generation, &call);
    letGoLocked(lock);
    lock.unlock();
    // Outside the lock: what the reply held before may include proxies,
    // whose destructors come back here.
    *reply = std::move(call.answer);
    return status;
}

status_t EndpointConnection::transactLocked(std::unique_lock<std::mutex>& lock, uint32_t handle,
                                            uint32_t code, const Parcel& request, uint32_t flags,
                                            Deadline deadline, uint64_t generation, Call* call) {
    if (!waitForRoomLocked(lock, deadline)) return fail(&call->answer, ERR_TIMED_OUT);
    // An object passed over a connection lives as long as that connection.
    if (generation != 0 && (generation != generation_ || !channel_.isOpen())) {
        return fail(&call->answer, ERR_DEAD_OBJECT);
    }
    if (stalled_ && stillStalledLocked(deadline)) return fail(&call->answer, ERR_TIMED_OUT);
    if (!channel_.isOpen()) {
        const Deadline started = Clock::now();
        if (status_t status = connectLocked(deadline); status != OK) return fail(&call->answer, status);
        // Over a bridge the call's own time starts once its session is up,
        // as a registry request's does.
        if (link_) deadline += Clock::now() - started;
    }
    // References go in their wire form: this process's own objects, and
    // objects the service passed over this connection back to it.
    std::vector<uint8_t> encoded;
    if (request.objectCount() > 0) {
        if (status_t status = objects_.encode(request, &encoded); status != OK) {
            return fail(&call->answer, status);
        }
        // The service may call this process from now on: a thread of the
        // library's reads the connection while it lasts.
        if (objects_.exportCount() > 0) startServingLocked();
    }
    const uint8_t* data = request.objectCount() > 0 ? encoded.data() : request.data();
    const size_t dataSize = request.dataSize();
    // With no reply owed, the service has nothing to say: bytes waiting now
    // came unasked, and could be taken for the answer to this request.
    // (A served connection's reader takes them as they come.)
    if (calls_.inFlight() == 0 && !served_) {
        if (status_t status = channel_.checkIdle(); status != OK) {
            channel_.close();
            return fail(&call->answer, status);
        }
    }

    const uint32_t id = calls_.nextId();
    std::vector<uint8_t> head;
    head.reserve(wire::kHeaderSize + wire::kTransactFixedSize);
    // The parcel's bytes go out from where they are, after the fixed part.
    const wire::Transaction transaction{handle, code, flags, data, dataSize};
    if (status_t status = wire::encodeTransactHead(&head, id, transaction); status != OK) {
        return fail(&call->answer, status);
    }
    // RELEASE frames waiting go out first, in the same write.
    std::vector<uint8_t> releases;
    releases.swap(releases_);
    const iovec parts[3] = {
        {releases.data(), releases.size()},
        {head.data(), head.size()},
        {const_cast<uint8_t*>(data), dataSize},
    };
    call->id = id;
    calls_.add(id, call);
    sending_ = true;
    lock.unlock();
    size_t sentBytes = 0;
    status_t sent = channel_.sendAll(parts, 3, deadline, &sentBytes);
    if (sent == ERR_TIMED_OUT && sentBytes > 0) {
        // Part of it went: the rest goes too, so that the stream stays in
        // step for everybody, within the time a server gives a request to
        // come whole. Its reply is dropped (the deadline has passed).
        std::vector<iovec> rest;
        size_t skip = sentBytes;
        for (const iovec& part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest.push_back({static_cast<uint8_t*>(part.iov_base) + skip, part.iov_len - skip});
            skip = 0;
        }
        sent = channel_.sendAll(rest.data(), static_cast<int>(rest.size()),
                                Clock::now() + kFinishSendBound);
        if (sent == ERR_TIMED_OUT) sent = ERR_DEAD_OBJECT;
    }
    lock.lock();
    sending_ = false;
    changed_.notify_all();
    if (closing_) closeWhenUnusedLocked();
    if (sent == ERR_TIMED_OUT && !call->done) {
        // Nothing of it went: the call ends and the stream is as it was.
        (void)calls_.remove(call->id);
        releases.insert(releases.end(), releases_.begin(), releases_.end());
        releases_.swap(releases);
        if (calls_.waiting() == 0) probeLocked(handle);
        call->done = true;
        return call->status = fail(&call->answer, ERR_TIMED_OUT);
    }
    if (sent != OK && !call->done) breakLocked(sent);
    flushReleasesLocked(lock);
    return awaitLocked(lock, call, handle, deadline);
}

void EndpointConnection::giveBackLocked(const std::vector<wire::Release>& holds) {
    for (const wire::Release& release : holds) wire::encodeRelease(&releases_, release);
}

void EndpointConnection::flushReleasesLocked(std::unique_lock<std::mutex>& lock) {
    if (releases_.empty() || sending_ || exclusive_ || closing_ || !channel_.isOpen()) return;
    std::vector<uint8_t> frames;
    frames.swap(releases_);
    sendLocked(lock, std::move(frames));
}

void EndpointConnection::sendLocked(std::unique_lock<std::mutex>& lock, std::vector<uint8_t> frames) {
    sending_ = true;
    lock.unlock();
    const iovec part{frames.data(), frames.size()};
    const status_t sent = channel_.sendAll(&part, 1, transactionDeadline());
    lock.lock();
    sending_ = false;
    changed_.notify_all();
    if (closing_) {
        closeWhenUnusedLocked();
    } else if (sent != OK) {
        breakLocked(sent);
    }
}

void EndpointConnection::dropped(uint32_t number, uint64_t generation, const IBinder* proxy) {
    std::unique_lock lock(mutex_);
    // With the connection it came on, its holds went.
    if (generation != generation_ || !channel_.isOpen()) return;
    const uint32_t holds = objects_.dropProxy(number, proxy);
    if (holds == 0) return;
    giveBackLocked({wire::Release{wire::kPassedObjectBit | number, holds}});
    flushReleasesLocked(lock);
}

bool EndpointConnection::mayReadLocked() const {
    if (reading_ || closing_) return false;
    // A served connection is read by its reader alone, which reads for
    // itself too when a handler it runs makes a call.
    return !served_ || std::this_thread::get_id() == reader_;
}

status_t EndpointConnection::takeFrameLocked(const wire::FrameView& frame,
                                             std::optional<Incoming>* incoming) {
    switch (frame.header.type) {
        case wire::FrameType::Reply:
            return deliverLocked(frame);
        case wire::FrameType::Release: {
            // The service lets go of this process's objects: only holds it
            // has, of objects passed over this connection.
            wire::Release given;
            sp<LocalObject> dropped;
            bool unreferenced = false;
            if (wire::decodeRelease(frame, &given) != OK ||
                objects_.release(given, &dropped, &unreferenced) != OK) {
                return ERR_PROTOCOL;
            }
            if (dropped) lettingGo_.emplace_back(std::move(dropped), unreferenced);
            return OK;
        }
        case wire::FrameType::Dead: {
            // One of the service's objects passed over this connection
            // reaches nothing any more: the watches of its proxy fire. A
            // number this process holds no proxy of (a RELEASE crossed the
            // frame) is no fault.
            uint32_t reference = 0;
            if (wire::decodeDead(frame, &reference) != OK) return ERR_PROTOCOL;
            if (!objects_.markDead(reference)) return OK;
            const uint32_t number = reference & ~wire::kPassedObjectBit;
            for (auto it = deathWatches_.begin(); it != deathWatches_.end();) {
                if (it->second != number) {
                    ++it;
                    continue;
                }
                dying_.push_back([id = it->first] { death_watches::fire(id); });
                it = deathWatches_.erase(it);
            }
            return OK;
        }
        case wire::FrameType::Transact: {
            wire::Transaction transaction;
            if (wire::decodeTransact(frame, &transaction) != OK) return ERR_PROTOCOL;
            Incoming& call = incoming->emplace();
            call.id = frame.header.id;
            call.code = transaction.code;
            // Only objects this process passed over this connection are
            // reached, by whoever holds them: holding is the permission.
            call.object = objects_.exported(transaction.handle);
            std::vector<wire::Release> giveBack;
            if (transaction.flags != 0 || !call.object) {
                call.status = ERR_BAD_VALUE;
                // A refused request gives back the holds it carried.
                PassedObjects::holdsIn(transaction.data, transaction.dataSize, &giveBack);
            } else if (transaction.dataSize > Parcel::kMaxDataSize) {
                call.status = ERR_TOO_LARGE;
                PassedObjects::holdsIn(transaction.data, transaction.dataSize, &giveBack);
            } else {
                call.status = objects_.decode(transaction.data, transaction.dataSize, &call.request,
                                              &giveBack);
                if (call.status == OK && call.request.validate() != OK) call.status = ERR_BAD_VALUE;
            }
            giveBackLocked(giveBack);
            return OK;
        }
        default:
            return ERR_PROTOCOL;
    }
}

void EndpointConnection::answerLocked(std::unique_lock<std::mutex>& lock, Incoming incoming) {
    const uint64_t generation = generation_;
    Parcel reply;
    status_t status = incoming.status;
    if (status == OK) {
        const CallerInfo caller{peer_.uid, peer_.pid};
        const Executor executor = executor_;
        lock.unlock();
        status = executor ? dispatchOn(executor, incoming, caller, &reply)
                          : incoming.object->dispatch(incoming.code, incoming.request, &reply, caller);
        lock.lock();
    }
    std::vector<uint8_t> frame;
    if (generation == generation_ && channel_.isOpen()) {
        // The reply's objects are numbered on this connection, as a
        // request's are.
        std::vector<uint8_t> payload;
        if (status == OK && reply.objectCount() > 0) {
            status = objects_.encode(reply, &payload);
            if (status != OK) payload.clear();
        } else if (status == OK) {
            payload.assign(reply.data(), reply.data() + reply.dataSize());
        } else if (!reply.errorMessage().empty()) {
            (void)wire::encodeErrorMessage(&payload, reply.errorMessage());
        }
        if (wire::encodeReply(&frame, incoming.id, status, payload.data(), payload.size()) != OK) {
            frame.clear();
            (void)wire::encodeReply(&frame, incoming.id, status == OK ? ERR_TOO_LARGE : status,
                                    nullptr, 0);
        }
    }
    // The request and the reply may hold proxies, whose destructors come
    // back here: they go outside the lock.
    lock.unlock();
    {
        const Incoming gone = std::move(incoming);
        const Parcel answered = std::move(reply);
    }
    lock.lock();
    if (frame.empty()) return;
    changed_.wait(lock, [this] { return !sending_ && !exclusive_; });
    if (generation != generation_ || !channel_.isOpen() || closing_) return;
    // RELEASE frames waiting go out first, in the same write.
    frame.insert(frame.begin(), releases_.begin(), releases_.end());
    releases_.clear();
    sendLocked(lock, std::move(frame));
}

status_t EndpointConnection::dispatchOn(const Executor& executor, const Incoming& incoming,
                                        const CallerInfo& caller, Parcel* reply) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        status_t status = OK;
        Parcel reply;
        void give(status_t given, const Parcel& answer) {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            status = given;
            reply = answer;
            changed.notify_all();
        }
    };
    // Gives ERR_DEAD_OBJECT when the work is dropped unrun (its host is
    // gone) or its reply never completed.
    struct Finisher {
        std::shared_ptr<Answer> answer;
        ~Finisher() {
            Parcel dead;
            (void)dead.setError(ERR_DEAD_OBJECT);
            answer->give(ERR_DEAD_OBJECT, dead);
        }
    };
    auto answer = std::make_shared<Answer>();
    auto finisher = std::make_shared<Finisher>(Finisher{answer});
    const bool posted = executor([finisher, object = incoming.object, code = incoming.code,
                                  request = incoming.request, caller]() mutable {
        object->dispatch(code, request, caller,
                         [finisher](status_t status, const Parcel& given) {
                             finisher->answer->give(status, given);
                         });
    });
    finisher.reset();
    std::unique_lock lock(answer->mutex);
    if (!posted) return fail(reply, ERR_DEAD_OBJECT);
    answer->changed.wait(lock, [&] { return answer->done; });
    *reply = std::move(answer->reply);
    return answer->status;
}

void EndpointConnection::setExecutor(Executor executor) {
    std::lock_guard lock(mutex_);
    if (executor_) return;
    executor_ = std::move(executor);
    objects_.setRelayExecutor(executor_);
}

void EndpointConnection::serve(const sp<EndpointConnection>& self, uint64_t generation) {
    EndpointConnection& connection = *self;
    std::unique_lock lock(connection.mutex_);
    for (;;) {
        if (connection.generation_ != generation || !connection.channel_.isOpen()) break;
        if (!connection.mayReadLocked()) {
            // A caller that read before the service could call is still at
            // it, or the connection is closing.
            connection.changed_.wait(lock);
            continue;
        }
        connection.reading_ = true;
        lock.unlock();
        wire::FrameView frame;
        // No deadline: the service may call whenever it likes.
        status_t status = connection.channel_.receiveAnyFrame(Clock::now() + std::chrono::hours(1), &frame);
        lock.lock();
        connection.reading_ = false;
        std::optional<Incoming> incoming;
        if (status == OK) status = connection.takeFrameLocked(frame, &incoming);
        connection.changed_.notify_all();
        if (status == OK && incoming && connection.incoming_.size() >= wire::kMaxRequestsInFlight) {
            // Up to that many requests are in flight each way.
            status = ERR_PROTOCOL;
        }
        if (connection.closing_) {
            connection.closeWhenUnusedLocked();
        } else if (status == ERR_TIMED_OUT) {
            // Only the hour passed; what came of a frame stays buffered.
        } else if (status != OK) {
            connection.breakLocked(status);
        } else {
            // The dispatcher runs the handler: the reader goes on taking
            // replies meanwhile.
            if (incoming) connection.incoming_.push_back(std::move(*incoming));
            connection.flushReleasesLocked(lock);
        }
        connection.changed_.notify_all();
        incoming.reset();
        connection.letGoLocked(lock);
    }
    // The connection is gone, and with it every reference passed over it:
    // this process's objects hear that the service let them go.
    std::deque<Incoming> unanswered;
    if (connection.generation_ == generation) {
        connection.served_ = false;
        unanswered.swap(connection.incoming_);
        connection.changed_.notify_all();
        connection.objects_.clear(&connection.lettingGo_);
        connection.releases_.clear();
        for (const auto& watch : connection.deathWatches_) {
            connection.dying_.push_back([id = watch.first] { death_watches::fire(id); });
        }
        connection.deathWatches_.clear();
    }
    connection.letGoLocked(lock);
    // Their requests may hold proxies, whose destructors come back here.
    lock.unlock();
    unanswered.clear();
}

void EndpointConnection::dispatchCalls(const sp<EndpointConnection>& self, uint64_t generation) {
    EndpointConnection& connection = *self;
    std::unique_lock lock(connection.mutex_);
    for (;;) {
        connection.changed_.wait(lock, [&] {
            return !connection.incoming_.empty() || connection.generation_ != generation ||
                   !connection.served_;
        });
        if (connection.generation_ != generation || connection.incoming_.empty()) break;
        Incoming next = std::move(connection.incoming_.front());
        connection.incoming_.pop_front();
        connection.answerLocked(lock, std::move(next));
        connection.letGoLocked(lock);
    }
}

bool EndpointConnection::isConnected() {
    std::lock_guard lock(mutex_);
    return channel_.isOpen();
}

bool EndpointConnection::mayAnswerLocked() const {
    return served_ && !incoming_.empty() && std::this_thread::get_id() == dispatcher_;
}

void EndpointConnection::letGoLocked(std::unique_lock<std::mutex>& lock) {
    if (lettingGo_.empty() && dying_.empty()) return;
    std::vector<std::pair<sp<LocalObject>, bool>> going;
    going.swap(lettingGo_);
    std::vector<std::function<void()>> deaths;
    deaths.swap(dying_);
    lock.unlock();
    for (const auto& [object, unreferenced] : going) {
        if (unreferenced) PassedObjects::tellUnreferenced(*object);
    }
    going.clear();
    for (const auto& onDeath : deaths) onDeath();
    deaths.clear();
    lock.lock();
}

void EndpointConnection::startServingLocked() {
    if (served_ || !channel_.isOpen()) return;
    served_ = true;
    std::thread reader(&EndpointConnection::serve, sp<EndpointConnection>(this), generation_);
    reader_ = reader.get_id();
    reader.detach();
    std::thread dispatcher(&EndpointConnection::dispatchCalls, sp<EndpointConnection>(this), generation_);
    dispatcher_ = dispatcher.get_id();
    dispatcher.detach();
}

bool EndpointConnection::watchDeath(uint64_t generation, uint32_t number, uint64_t id) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !channel_.isOpen() || closing_ || objects_.isDead(number)) {
        return false;
    }
    deathWatches_.emplace(id, number);
    // Someone must read the connection to see it close.
    startServingLocked();
    return true;
}

status_t EndpointConnection::watchEndpoint(uint64_t id) {
    const Deadline deadline = transactionDeadline();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return !sending_ && !exclusive_ && !closing_; })) {
        return ERR_TIMED_OUT;
    }
    status_t status = OK;
    if (!channel_.isOpen()) status = connectLocked(deadline);
    if (status == OK) {
        deathWatches_.emplace(id, 0);
        // Someone must read the connection to see it close.
        startServingLocked();
    }
    letGoLocked(lock);
    return status;
}

void EndpointConnection::unwatchDeath(uint64_t id) {
    std::lock_guard lock(mutex_);
    deathWatches_.erase(id);
}

status_t RemoteObject::attachDeathWatch(uint64_t id, std::function<void()>* detach) {
    if (passed()) {
        if (!connection_->watchDeath(generation_, number(), id)) {
            death_watches::fire(id);  // gone already
            return OK;
        }
        *detach = [connection = connection_, id] { connection->unwatchDeath(id); };
        return OK;
    }
    const status_t status = endpoint_->watchEndpoint(id);
    // Nothing listens there, or another process does: the one that
    // registered the name is gone.
    if (status == ERR_DEAD_OBJECT || status == ERR_PERMISSION_DENIED) {
        death_watches::fire(id);
        return OK;
    }
    if (status != OK) return status;
    *detach = [connection = connection_, id] { connection->unwatchDeath(id); };
    return OK;
}

status_t watchDeath(const sp<IBinder>& target, std::function<void()> onDeath, uint64_t* watch) {
    auto* watchable = dynamic_cast<DeathWatchable*>(target.get());
    if (watchable == nullptr || !onDeath) return ERR_BAD_VALUE;
    const uint64_t id = death_watches::add(std::move(onDeath));
    if (watch != nullptr) *watch = id;
    return death_watches::attach(id, *watchable);
}

void unwatchDeath(uint64_t watch) { death_watches::forget(watch); }

void EndpointConnection::transactEach(const std::vector<uint32_t>& handles, uint32_t code,
                                      const Parcel& request, const std::vector<Parcel*>& replies) {
    size_t next = 0;
    auto failTheRest = [&](status_t status) {
        for (; next < handles.size(); ++next) (void)fail(replies[next], status);
    };
    Deadline deadline = transactionDeadline();
    if (link_ && !isConnected()) {
        // The registry's session carries them one after the other (TRANSACT_TO),
        // rather than a session being opened for each endpoint listed.
        for (; next < handles.size(); ++next) {
            (void)transactOverLink(handles[next], code, request, replies[next], 0,
                                   transactionDeadline());
        }
        return;
    }
    std::unique_lock lock(mutex_);
    if (served_ || objects_.importCount() > 0 || link_) {
        // The connection's reader takes every frame, or objects passed over
        // it must outlive a batch's deadline: the calls go one by one, in
        // flight together as any calls do.
        lock.unlock();
        for (; next < handles.size(); ++next) {
            (void)transact(handles[next], code, request, replies[next], 0, transactionDeadline(), 0);
        }
        return;
    }
    // The batch has the connection to itself, so that its replies are taken
    // in one go with no other call's among them.
    if (!changed_.wait_until(lock, deadline, [this] {
            return !sending_ && !reading_ && !exclusive_ && !closing_ && calls_.inFlight() == 0;
        })) {
        return failTheRest(ERR_TIMED_OUT);
    }
    if (stalled_ && stillStalledLocked(deadline)) return failTheRest(ERR_TIMED_OUT);
    exclusive_ = true;
    for (; next < handles.size(); deadline = transactionDeadline()) {
        if (!channel_.isOpen()) {
            if (status_t status = connectLocked(deadline); status != OK) {
                failTheRest(status);
                break;
            }
        }
        std::vector<uint8_t> frames;
        std::vector<uint32_t> ids;
        const size_t frameSize = wire::kHeaderSize + wire::kTransactFixedSize + request.dataSize();
        status_t status = OK;
        for (size_t i = next; i < handles.size(); ++i) {
            if (!ids.empty() && frames.size() + frameSize > ClientChannel::kMaxPipelinedBytes) break;
            ids.push_back(calls_.nextId());
            const wire::Transaction transaction{handles[i], code, 0, request.data(),
                                                request.dataSize()};
            status = wire::encodeTransactHead(&frames, ids.back(), transaction);
            if (status != OK) break;
            frames.insert(frames.end(), request.data(), request.data() + request.dataSize());
        }
        if (status != OK) {
            failTheRest(status);
            break;
        }
        const iovec part{frames.data(), frames.size()};
        const size_t first = next;
        std::vector<bool> taken(ids.size(), false);
        // Only this thread uses the channel meanwhile; the others wait for
        // their turn without the lock.
        lock.unlock();
        status = channel_.pipeline(&part, 1, ids, deadline, [&](size_t i, const wire::ReplyView& answer) {
            (void)takeReply(answer, replies[first + i]);
            taken[i] = true;
        });
        lock.lock();
        next = first + ids.size();
        if (status != OK) {
            // The replies taken before the failure stand; the others fail.
            for (size_t i = 0; i < ids.size(); ++i) {
                if (!taken[i]) (void)fail(replies[first + i], status);
            }
            if (status == ERR_TIMED_OUT) probeLocked(handles[first]);
            failTheRest(status);
            break;
        }
    }
    exclusive_ = false;
    changed_.notify_all();
    flushReleasesLocked(lock);
    letGoLocked(lock);
}

void invokeEach(const Vector<sp<IBinder>>& objects, uint32_t code, const Parcel& request,
                Vector<Parcel>* replies) {
    replies->clear();
    replies->reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) replies->add(Parcel());
    // The remote objects by the connection they share, in the order met.
    struct Group {
        sp<EndpointConnection> connection;
        std::vector<uint32_t> handles;
        std::vector<Parcel*> replies;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < objects.size(); ++i) {
        Parcel* reply = &(*replies)[i];
        const auto* remote = dynamic_cast<const RemoteObject*>(objects[i].get());
        // Looked-up objects share a batch; the rest, and requests with
        // object references, go one by one.
        if (remote == nullptr || remote->passed() || request.objectCount() > 0) {
            if (objects[i]) {
                (void)objects[i]->invoke(code, request, reply, 0);
            } else {
                (void)fail(reply, ERR_BAD_VALUE);
            }
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.connection.get() == remote->endpoint();
        });
        if (group == groups.end()) {
            group = groups.insert(groups.end(), Group{sp<EndpointConnection>(remote->endpoint()), {}, {}});
        }
        group->handles.push_back(remote->handle());
        group->replies.push_back(reply);
    }
    for (const Group& group : groups) {
        group.connection->transactEach(group.handles, code, request, group.replies);
    }
}

namespace {

// A call through `connection` to `handle`, as invoke() makes it.
status_t callThrough(Peer& connection, uint32_t handle, uint32_t code,
                     const Parcel& request, Parcel* reply, const CallOptions& options,
                     uint64_t generation) {
    const Deadline deadline = transactionDeadline(options.timeout);
    Parcel scratch;
    if (reply == nullptr) reply = &scratch;
    // The request may be the reply itself; send a copy then, since the reply
    // is replaced as the answer comes in.
    if (&request == reply) {
        const Parcel copy(request);
        return connection.transact(handle, code, copy, reply, 0, deadline, generation);
    }
    return connection.transact(handle, code, request, reply, 0, deadline, generation);
}

}  // namespace

status_t RemoteObject::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                              const CallOptions& options) {
    return callThrough(*connection_, handle_, code, request, reply, options, generation_);
}

}  // namespace quarnel
