// SPDX-License-Identifier: Apache-2.0
// IBinder: a reference to an object that answers transactions, in this
// process or in another one. A Parcel carries such references.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"

namespace quarnel {

// What one call may ask for itself, beside its code and parcels.
struct CallOptions {
    // How long the call waits for its reply, counted from its start (a wait
    // for room on a connection shared with other calls included). Zero, the
    // default: callTimeout(). Clamped to 1 ms .. kMaxCallTimeout (24 h).
    std::chrono::milliseconds timeout{0};
};

class IBinder : public RefBase {
public:
    // Sends one transaction and waits for its reply, at most callTimeout().
    // `reply` receives the reply's values; when the transaction fails, the
    // reply is left empty with its error state set to the returned status.
    // `flags` is reserved and must be 0: any other value fails with
    // ERR_BAD_VALUE before anything is sent. (The wire's flags field stays
    // 0 too; per-call choices go in CallOptions.)
    [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags);
    // The same with options of this call alone, such as its deadline:
    //   jobs->invoke(WAIT, request, &reply, CallOptions{std::chrono::minutes(5)});
    // Any number of threads may call one object, or several objects of one
    // process, at once: their calls are in flight together (see
    // docs/services.md), so a long wait holds up none of the others.
    [[nodiscard]] virtual status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                          const CallOptions& options) = 0;

protected:
    IBinder() = default;
};

// Calls `onDeath` once, on a thread of the library's, when the object
// behind `target`, any proxy (from a lookup, or passed to this process),
// can no longer be reached: its process ended, or the connection it is
// reached over closed. When that has happened already, `onDeath` runs
// before this returns. Watching starts the library's threads for that
// connection, which read it from then on (a lookup's proxy connects).
// `*watch` (may be null) receives an id for unwatchDeath(); the ids are
// those of ServiceHost::watchDeath too. ERR_BAD_VALUE for a null `onDeath`,
// an object of this process, or one reached through a bridge.
[[nodiscard]] status_t watchDeath(const sp<IBinder>& target, std::function<void()> onDeath,
                                  uint64_t* watch);
// Forgets a watch; a no-op for one that fired or was forgotten. After it
// returns, `onDeath` is not called (unless it is running already).
void unwatchDeath(uint64_t watch);

}  // namespace quarnel
