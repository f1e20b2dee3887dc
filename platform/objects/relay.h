// SPDX-License-Identifier: Apache-2.0
// Relay: how a process passes on a proxy it holds (of an object of another
// process) over a connection that cannot reach that object. It passes a
// relay instead, an object of its own whose calls it forwards to the proxy
// (docs/protocol.md, "Passing a proxy on").
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "platform/object.h"

namespace quarnel {

class Relay final : public LocalObject {
public:
    // Relayed calls a process forwards at once, over all its relays: each
    // waits for its answer on a thread of its own. Past it a call to a
    // relay is answered ERR_LIMIT.
    static constexpr size_t kMaxRelayedCalls = 64;

    // Where the calls the target's process makes back to this process's
    // objects run: a service host's loop (see EndpointConnection::Executor).
    using Executor = std::function<bool(std::function<void()>)>;

    Relay(sp<IBinder> target, Executor executor);
    ~Relay() override;

    // Calls `tell` once when the target's peer goes (the relay's holder is
    // then told that the relay reaches nothing any more). The watch is set
    // up on a thread of its own: it may connect, and take the locks of
    // other connections, which its caller may hold.
    void watchTarget(std::function<void()> tell);

    const sp<IBinder>& target() const { return target_; }

    // Whether `object` may be reached through a relay: a proxy of the
    // library's (of an object passed over some connection, or from a
    // lookup), not one reached through a bridge.
    static bool relayable(const IBinder& object);

    // Relayed calls in flight in this process, for tests.
    static size_t callsInFlight();

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override;
    status_t onInterfaceQuery(Parcel* reply) override;

private:
    // Defers the reply and forwards the call on a thread of its own.
    [[nodiscard]] status_t forward(uint32_t code, const Parcel& request);

    const sp<IBinder> target_;
    const Executor executor_;
    // The death watch of the target (0: none yet).
    std::atomic<uint64_t> watch_{0};
};

}  // namespace quarnel
