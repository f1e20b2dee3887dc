// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/host_calls.h"

#include <thread>

#include <unistd.h>

#include "platform/wire/wire.h"
#include "platform/objects/remote_object.h"
#include "platform/rendezvous/endpoint_file.h"
#include "platform/service_name.h"

namespace quarnel {
namespace {

Parcel answerOf(status_t status, const wire::ReplyView* reply) {
    Parcel answer;
    if (status == OK && reply != nullptr) status = reply->status;
    if (status == OK && answer.setData(reply->payload, reply->payloadSize) != OK) status = ERR_TOO_LARGE;
    if (status != OK) (void)answer.setError(status, reply != nullptr ? reply->message : String16());
    return answer;
}

}  // namespace

HostCalls::~HostCalls() {
    mailbox_->close();
    // The channels fail what they still wait for as they go; nobody hears.
    closing_ = true;
    channels_.clear();
    registryChannel_.reset();
}

status_t HostCalls::invoke(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                           const CallOptions& options, ReplyCallback done) {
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
    const sp<EndpointConnection> connection(remote ? remote->endpoint() : nullptr);
    // A bridge's endpoints are reached through its session, which blocks.
    if (!connection || connection->bridged()) return ERR_BAD_VALUE;
    if (remote->passed() || request.objectCount() > 0) return invokeCarrying(connection, target, code, request, options, std::move(done));
    const EndpointKey key(connection->ownerPid(), connection->address());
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
    std::vector<uint8_t> head;
    wire::encodeTransactFields(&head, {.handle = remote->handle(), .code = code});
    channel->request(wire::FrameType::Transact, std::move(head), request.data(), request.dataSize(),
                     transactionDeadline(options.timeout),
                     [this, channel, done = std::move(done)](status_t failure, const wire::ReplyView* reply) {
                         if (closing_) return;
                         --pendingCalls_;
                         if (failure == OK && reply->status == OK &&
                             PassedObjects::hasReferences(reply->payload, reply->payloadSize)) {
                             // This connection numbers no objects: their holds
                             // go back at once, and the call fails.
                             std::vector<wire::Release> holds;
                             PassedObjects::holdsIn(reply->payload, reply->payloadSize, &holds);
                             std::vector<uint8_t> frames;
                             for (const wire::Release& given : holds) wire::encodeRelease(&frames, given);
                             channel->sendUnanswered(std::move(frames));
                             Parcel refused;
                             done(refused.setError(ERR_BAD_VALUE, String16()), refused);
                             return;
                         }
                         const Parcel answer = answerOf(failure, reply);
                         done(answer.errorState(), answer);
                     });
    if (channels_.size() > kMaxIdleEndpoints && !sweepPosted_) {
        // Pools whose connections all closed are let go, from the loop's
        // next turn: a channel is never destroyed inside its own callback.
        sweepPosted_ = true;
        loop_->post([this, alive = std::weak_ptr<char>(life_)] {
            if (alive.expired()) return;
            sweepPosted_ = false;
            std::erase_if(channels_, [](const auto& entry) {
                for (const auto& pooled : entry.second) {
                    if (pooled->isOpen() || pooled->outstanding() > 0) return false;
                }
                return true;
            });
        });
    }
    return OK;
}

status_t HostCalls::invokeCarrying(const sp<EndpointConnection>& connection, const sp<IBinder>& target,
                                  uint32_t code, const Parcel& request, const CallOptions& options,
                                  ReplyCallback done) {
    // Calls that may carry objects either way go over the process's one
    // connection to the service, which numbers them; a thread of their own
    // waits for each, so the loop never does. The service's calls to the
    // objects passed come to the loop.
    if (threadedCalls_ >= kMaxCarryingCalls) return ERR_LIMIT;
    connection->setExecutor([mailbox = mailbox_](std::function<void()> work) {
        return mailbox->post(std::move(work));
    });
    ++pendingCalls_;
    ++threadedCalls_;
    std::thread([this, alive = std::weak_ptr<char>(life_), mailbox = mailbox_, target, code,
                 request = Parcel(request), options, done = std::move(done)]() mutable {
        Parcel reply;
        const status_t status = target->invoke(code, request, &reply, options);
        (void)mailbox->post([this, alive, status, reply = std::move(reply), done = std::move(done)] {
            if (alive.expired()) return;
            --pendingCalls_;
            --threadedCalls_;
            done(status, reply);
        });
    }).detach();
    return OK;
}

status_t HostCalls::lookup(const sp<RemoteRegistry>& registry, const String16& name,
                           ServiceHost::LookupCallback done) {
    if (!registry || !done) return ERR_BAD_VALUE;
    if (pendingCalls_ >= kMaxPendingCalls) return ERR_LIMIT;
    ++pendingCalls_;
    // Answered in a later turn, as every outcome is.
    const auto answerLater = [this](status_t status, ServiceHost::LookupCallback callback) {
        loop_->post([this, alive = std::weak_ptr<char>(life_), status,
                     callback = std::move(callback)] {
            if (alive.expired()) return;
            --pendingCalls_;
            callback(status, nullptr);
        });
    };
    // A name no registry could hold is not registered; nothing is asked.
    if (!isValidServiceName(name)) {
        answerLater(ERR_NOT_FOUND, std::move(done));
        return OK;
    }
    if (!registryChannel_) registryChannel_ = std::make_unique<AsyncChannel>(loop_);
    if (!registryChannel_->isOpen()) {
        if (status_t status = registryChannel_->open(registry->path(), 0); status != OK) {
            answerLater(status, std::move(done));
            return OK;
        }
    }
    std::vector<uint8_t> body;
    wire::encodeName(&body, name);
    registryChannel_->request(
        wire::FrameType::Lookup, std::move(body), nullptr, 0, transactionDeadline(),
        [this, registry, done = std::move(done)](status_t failure, const wire::ReplyView* reply) {
            if (closing_) return;
            --pendingCalls_;
            status_t status = failure == OK ? reply->status : failure;
            wire::EndpointRef ref;
            sp<IBinder> service;
            // A reply that is no LOOKUP reply, or names something outside
            // the registry's folder, is the registry's fault.
            if (status == OK && (wire::decodeLookupReply(reply->payload, reply->payloadSize, &ref) != OK ||
                                 !isEndpointName(ref.address))) {
                status = ERR_PROTOCOL;
            }
            if (status == OK) {
                ref.address = registry->resolveEndpoint(ref.address);
                service = sp<RemoteObject>::make(endpointConnection(ref, nullptr), ref.handle);
            }
            done(status, service);
        });
    return OK;
}

AsyncChannel* HostCalls::channelFor(const EndpointKey& key, status_t* status) {
    auto& pool = channels_[key];
    AsyncChannel* closed = nullptr;
    AsyncChannel* leastBusy = nullptr;
    for (const auto& channel : pool) {
        if (!channel->isOpen()) {
            if (closed == nullptr) closed = channel.get();
        } else if (channel->outstanding() == 0) {
            return channel.get();
        } else if (leastBusy == nullptr || channel->outstanding() < leastBusy->outstanding()) {
            leastBusy = channel.get();
        }
    }
    // A closed connection is opened again rather than replaced.
    AsyncChannel* fresh = closed;
    if (fresh == nullptr && pool.size() < kMaxConnectionsPerEndpoint) {
        pool.push_back(std::make_unique<AsyncChannel>(loop_));
        fresh = pool.back().get();
    }
    if (fresh != nullptr) {
        *status = fresh->open(key.second, key.first);
        if (*status == OK) return fresh;
        // Nothing listening at the address: the service process is gone.
        if (*status == ERR_UNREACHABLE) *status = ERR_DEAD_OBJECT;
    }
    return leastBusy;
}

}  // namespace quarnel
