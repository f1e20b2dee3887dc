#include "platform/objects/host_calls.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/internal/wire.h"
#include "platform/objects/remote_object.h"

namespace quarnel {
namespace {

// Whether process `pid` listens at `address` now. A pidfd opened for a pid
// that was freed and given to another process meanwhile would never tell of
// the death that matters: the endpoint shows which process the pidfd has.
bool servesAt(const std::string& address, pid_t pid) {
    UnixAddress target;
    if (makeUnixAddress(address, &target) != OK) return false;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return true;  // cannot tell; the pidfd stands
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
        return errno == EAGAIN;  // a full backlog: someone listens
    }
    PeerCredentials peer;
    return peerCredentials(fd.get(), &peer) == OK && peer.pid == pid;
}

Parcel answerOf(status_t status, const wire::ReplyView& reply) {
    Parcel answer;
    if (status == OK) status = reply.status;
    if (status == OK && answer.setData(reply.payload, reply.payloadSize) != OK) status = ERR_TOO_LARGE;
    if (status != OK) answer.setError(status, reply.message);
    return answer;
}

}  // namespace

HostCalls::~HostCalls() {
    mailbox_->close();
    channels_.clear();
    for (auto& [pid, process] : processes_) {
        if (process.token != 0) loop_->unwatch(process.token);
    }
}

status_t HostCalls::invoke(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                           ReplyCallback done) {
    if (!target || !done) return ERR_BAD_VALUE;
    if (pendingCalls_ >= kMaxPendingCalls) return ERR_LIMIT;

    if (const sp<LocalObject> local = sp_dynamic_cast<LocalObject>(target)) {
        // An object of this process answers on the loop, in a later turn.
        // Its answer, which a deferred reply may give on another thread,
        // comes back to the loop too.
        ++pendingCalls_;
        loop_->post([this, alive = std::weak_ptr<char>(life_), local, code, request,
                     done = std::move(done)]() mutable {
            local->dispatch(code, request, CallerInfo{::getuid(), ::getpid()},
                            [this, alive, mailbox = mailbox_, done = std::move(done)](
                                status_t status, const Parcel& reply) mutable {
                                mailbox->post([this, alive, status, reply,
                                               done = std::move(done)] {
                                    if (alive.expired()) return;
                                    --pendingCalls_;
                                    done(status, reply);
                                });
                            });
        });
        return OK;
    }

    const sp<RemoteObject> remote = sp_dynamic_cast<RemoteObject>(target);
    // Object references cannot travel between processes.
    if (!remote || request.objectCount() > 0) return ERR_BAD_VALUE;
    const EndpointKey key(remote->connection()->ownerPid(), remote->connection()->address());
    status_t status = OK;
    AsyncChannel* channel = channelFor(key, &status);
    ++pendingCalls_;
    if (channel == nullptr) {
        // Reported as a call's failure, as invoke() would report it.
        loop_->post([this, alive = std::weak_ptr<char>(life_), status, done = std::move(done)] {
            if (alive.expired()) return;
            --pendingCalls_;
            Parcel failed;
            done(failed.setError(status, String16()), failed);
        });
        return OK;
    }
    const uint32_t id = channel->nextId();
    std::vector<uint8_t> frame;
    const wire::Transaction transaction{remote->handle(), code, 0, request.data(),
                                        request.dataSize()};
    if (status = wire::encodeTransactHead(&frame, id, transaction); status != OK) {
        --pendingCalls_;
        return status;
    }
    frame.insert(frame.end(), request.data(), request.data() + request.dataSize());
    status = channel->send(id, std::move(frame), transactionDeadline(),
                           [this, done = std::move(done)](status_t failure,
                                                          const wire::ReplyView& reply) {
                               --pendingCalls_;
                               const Parcel answer = answerOf(failure, reply);
                               done(answer.errorState(), answer);
                           });
    if (status != OK) --pendingCalls_;
    return status;
}

AsyncChannel* HostCalls::channelFor(const EndpointKey& key, status_t* status) {
    if (channels_.count(key) == 0) {
        // Pools of endpoints whose connections all closed are let go when a
        // new endpoint comes, so that they do not pile up over a long life.
        std::erase_if(channels_, [](const auto& entry) {
            for (const auto& channel : entry.second) {
                if (channel->isOpen()) return false;
            }
            return true;
        });
    }
    auto& pool = channels_[key];
    std::erase_if(pool, [](const std::unique_ptr<AsyncChannel>& channel) { return !channel->isOpen(); });
    AsyncChannel* best = nullptr;
    for (const auto& channel : pool) {
        if (best == nullptr || channel->outstanding() < best->outstanding()) best = channel.get();
    }
    if ((best != nullptr && best->outstanding() == 0) || pool.size() >= kMaxConnectionsPerEndpoint) {
        return best;
    }
    auto channel = std::make_unique<AsyncChannel>(loop_);
    *status = channel->open(key.second, key.first);
    if (*status != OK) return best;
    pool.push_back(std::move(channel));
    return pool.back().get();
}

status_t HostCalls::watchDeath(const sp<IBinder>& target, std::function<void()> onDeath,
                               uint64_t* watch) {
    const sp<RemoteObject> remote = sp_dynamic_cast<RemoteObject>(target);
    if (!remote || !onDeath || watch == nullptr) return ERR_BAD_VALUE;
    const pid_t pid = remote->connection()->ownerPid();
    auto it = processes_.find(pid);
    if (it == processes_.end()) {
        Process process;
        // A descriptor that becomes readable when the process ends.
        process.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (!process.pidfd && errno != ESRCH) {
            return errno == EMFILE || errno == ENFILE ? ERR_LIMIT : ERR_UNREACHABLE;
        }
        if (process.pidfd && servesAt(remote->connection()->address(), pid)) {
            if (status_t status = loop_->watch(process.pidfd.get(), EPOLLIN,
                                               [this, pid](uint32_t) { died(pid); }, &process.token);
                status != OK) {
                return status;
            }
        } else {
            // Gone already: told in the loop's next turn, not inside this call.
            loop_->post([this, alive = std::weak_ptr<char>(life_), pid] {
                if (!alive.expired()) died(pid);
            });
        }
        it = processes_.emplace(pid, std::move(process)).first;
    }
    const uint64_t id = nextWatch_++;
    it->second.watches.emplace(id, std::move(onDeath));
    watchOwners_.emplace(id, pid);
    *watch = id;
    return OK;
}

void HostCalls::unwatchDeath(uint64_t watch) {
    const auto owner = watchOwners_.find(watch);
    if (owner == watchOwners_.end()) return;
    const auto process = processes_.find(owner->second);
    watchOwners_.erase(owner);
    if (process == processes_.end()) return;
    process->second.watches.erase(watch);
    if (process->second.watches.empty()) {
        if (process->second.token != 0) loop_->unwatch(process->second.token);
        processes_.erase(process);
    }
}

void HostCalls::died(pid_t pid) {
    const auto process = processes_.find(pid);
    if (process == processes_.end()) return;
    if (process->second.token != 0) loop_->unwatch(process->second.token);
    const std::map<uint64_t, std::function<void()>> watches = std::move(process->second.watches);
    processes_.erase(process);
    for (const auto& [id, onDeath] : watches) watchOwners_.erase(id);
    // A callback may watch or unwatch others, or end the host's run.
    const std::weak_ptr<char> alive = life_;
    for (const auto& [id, onDeath] : watches) {
        if (alive.expired()) return;
        onDeath();
    }
}

}  // namespace quarnel
