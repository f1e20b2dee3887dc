// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/remote_object.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <map>
#include <sys/socket.h>
#include <tuple>
#include <utility>

namespace quarnel {
namespace {

// Connections kept for endpoints that no object refers to any more; past
// this many, such idle connections are closed.
constexpr size_t kMaxIdleEndpoints = 64;
// How long the first call after a probe waits for its answer.
constexpr std::chrono::milliseconds kProbeGrace{100};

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

status_t EndpointConnection::connectLocked(Deadline deadline) {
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
    return OK;
}

void EndpointConnection::probeLocked(uint32_t handle) {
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

status_t EndpointConnection::transactOverLinkLocked(uint32_t handle, uint32_t code,
                                                   const Parcel& request, Parcel* reply,
                                                   uint32_t flags, Deadline deadline) {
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
    reply->clear();
    if (status_t stored = reply->setData(answer.payload.data(), answer.payload.size()); stored != OK) {
        return fail(reply, stored);
    }
    return OK;
}

status_t EndpointConnection::transact(uint32_t handle, uint32_t code, const Parcel& request,
                                      Parcel* reply, uint32_t flags) {
    const Deadline deadline = transactionDeadline();
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return fail(reply, ERR_TIMED_OUT);
    if (stalled_ && stillStalledLocked(deadline)) return fail(reply, ERR_TIMED_OUT);
    if (link_) return transactOverLinkLocked(handle, code, request, reply, flags, deadline);
    if (!channel_.isOpen()) {
        if (status_t status = connectLocked(deadline); status != OK) return fail(reply, status);
    }

    const uint32_t id = channel_.nextId();
    std::vector<uint8_t> head;
    head.reserve(wire::kHeaderSize + wire::kTransactFixedSize);
    // The parcel's bytes go out from where they are, after the fixed part.
    const wire::Transaction transaction{handle, code, flags, request.data(), request.dataSize()};
    if (status_t status = wire::encodeTransactHead(&head, id, transaction); status != OK) {
        return fail(reply, status);
    }
    const iovec parts[2] = {
        {head.data(), head.size()},
        {const_cast<uint8_t*>(request.data()), request.dataSize()},
    };
    wire::ReplyView answer;
    if (status_t status =
            channel_.roundTrip(parts, request.dataSize() > 0 ? 2 : 1, id, deadline, &answer);
        status != OK) {
        if (status == ERR_TIMED_OUT) probeLocked(handle);
        return fail(reply, status);
    }
    return takeReply(answer, reply);
}

void EndpointConnection::transactEach(const std::vector<uint32_t>& handles, uint32_t code,
                                      const Parcel& request, const std::vector<Parcel*>& replies) {
    size_t next = 0;
    auto failTheRest = [&](status_t status) {
        for (; next < handles.size(); ++next) (void)fail(replies[next], status);
    };
    Deadline deadline = transactionDeadline();
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return failTheRest(ERR_TIMED_OUT);
    if (stalled_ && stillStalledLocked(deadline)) return failTheRest(ERR_TIMED_OUT);
    if (link_) {
        // A bridge's session carries them one after the other.
        for (; next < handles.size(); ++next) {
            (void)transactOverLinkLocked(handles[next], code, request, replies[next], 0,
                                         transactionDeadline());
        }
        return;
    }
    for (; next < handles.size(); deadline = transactionDeadline()) {
        if (!channel_.isOpen()) {
            if (status_t status = connectLocked(deadline); status != OK) return failTheRest(status);
        }
        std::vector<uint8_t> frames;
        std::vector<uint32_t> ids;
        const size_t frameSize = wire::kHeaderSize + wire::kTransactFixedSize + request.dataSize();
        for (size_t i = next; i < handles.size(); ++i) {
            if (!ids.empty() && frames.size() + frameSize > ClientChannel::kMaxPipelinedBytes) break;
            ids.push_back(channel_.nextId());
            const wire::Transaction transaction{handles[i], code, 0, request.data(),
                                                request.dataSize()};
            if (status_t status = wire::encodeTransactHead(&frames, ids.back(), transaction);
                status != OK) {
                return failTheRest(status);
            }
            frames.insert(frames.end(), request.data(), request.data() + request.dataSize());
        }
        const iovec part{frames.data(), frames.size()};
        const status_t status = channel_.pipeline(
            &part, 1, ids, deadline,
            [&](size_t, const wire::ReplyView& answer) { (void)takeReply(answer, replies[next++]); });
        if (status != OK) {
            if (status == ERR_TIMED_OUT) probeLocked(handles[next]);
            return failTheRest(status);
        }
    }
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
        // Requests with object references are refused by invoke() itself.
        if (remote == nullptr || request.objectCount() > 0) {
            if (objects[i]) {
                (void)objects[i]->invoke(code, request, reply, 0);
            } else {
                (void)fail(reply, ERR_BAD_VALUE);
            }
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.connection == remote->connection();
        });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{remote->connection(), {}, {}});
        group->handles.push_back(remote->handle());
        group->replies.push_back(reply);
    }
    for (const Group& group : groups) {
        group.connection->transactEach(group.handles, code, request, group.replies);
    }
}

status_t RemoteObject::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                              uint32_t flags) {
    Parcel scratch;
    if (reply == nullptr) reply = &scratch;
    // Object references cannot travel between processes, and no flag is
    // defined yet; both are refused before anything is sent.
    if (request.objectCount() > 0 || flags != 0) return fail(reply, ERR_BAD_VALUE);
    // The request may be the reply itself; send a copy then, since the reply
    // is cleared as the answer comes in.
    if (&request == reply) {
        const Parcel copy(request);
        return connection_->transact(handle_, code, copy, reply, flags);
    }
    return connection_->transact(handle_, code, request, reply, flags);
}

}  // namespace quarnel
