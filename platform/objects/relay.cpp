// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/relay.h"

#include <thread>
#include <utility>

#include "platform/objects/death_watch.h"
#include "platform/objects/passing.h"
#include "platform/objects/remote_object.h"

namespace quarnel {
namespace {

std::atomic<size_t> gRelayedCalls{0};

}  // namespace

Relay::Relay(sp<IBinder> target, Executor executor)
    : LocalObject(String16()), target_(std::move(target)), executor_(std::move(executor)) {}

Relay::~Relay() {
    if (const uint64_t watch = watch_.load(std::memory_order_acquire); watch != 0) {
        death_watches::forget(watch);
    }
}

void Relay::watchTarget(std::function<void()> tell) {
    if (dynamic_cast<DeathWatchable*>(target_.get()) == nullptr) return;
    std::thread([self = sp<Relay>(this), tell = std::move(tell)]() mutable {
        const uint64_t watch = death_watches::add(std::move(tell));
        self->watch_.store(watch, std::memory_order_release);
        // Fires at once when the target's peer is gone already. A relay
        // let go meanwhile forgets the watch when this thread lets it go.
        (void)death_watches::attach(watch, *dynamic_cast<DeathWatchable*>(self->target_.get()));
    }).detach();
}

bool Relay::relayable(const IBinder& object) {
    // A looked-up object's bridge session is not relayed; anything passed
    // over a connection is.
    if (const auto* remote = dynamic_cast<const RemoteObject*>(&object)) {
        return remote->passed() || !remote->endpoint()->bridged();
    }
    return dynamic_cast<const PassedObjects::Proxy*>(&object) != nullptr;
}

size_t Relay::callsInFlight() { return gRelayedCalls.load(std::memory_order_relaxed); }

status_t Relay::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                           const CallerInfo& caller) {
    (void)reply;
    (void)caller;
    return forward(code, request);
}

status_t Relay::onInterfaceQuery(Parcel* reply) {
    (void)reply;
    return forward(INTERFACE_QUERY_CODE, Parcel());
}

status_t Relay::forward(uint32_t code, const Parcel& request) {
    // Whoever dispatches (a host's loop, a connection's dispatcher) never
    // waits for the target: the reply is deferred and a thread of the
    // relay's own waits instead, within the process's bound.
    size_t inFlight = gRelayedCalls.load(std::memory_order_relaxed);
    do {
        if (inFlight >= kMaxRelayedCalls) return ERR_LIMIT;
    } while (!gRelayedCalls.compare_exchange_weak(inFlight, inFlight + 1, std::memory_order_relaxed));
    const sp<PendingReply> pending = deferReply();
    if (!pending) {
        gRelayedCalls.fetch_sub(1, std::memory_order_relaxed);
        return ERR_BAD_VALUE;
    }
    if (executor_) {
        // The target's process may call back objects this call carries,
        // the host's own among them: those calls run on the host's loop.
        if (const auto* remote = dynamic_cast<const RemoteObject*>(target_.get());
            remote != nullptr && remote->endpoint() != nullptr) {
            remote->endpoint()->setExecutor(executor_);
        }
    }
    std::thread([self = sp<Relay>(this), pending, code, request = Parcel(request)] {
        Parcel answer;
        const status_t status = self->target_->invoke(code, request, &answer, CallOptions{});
        (void)pending->complete(status, answer);
        gRelayedCalls.fetch_sub(1, std::memory_order_relaxed);
    }).detach();
    return OK;
}

}  // namespace quarnel
