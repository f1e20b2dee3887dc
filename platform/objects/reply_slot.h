// SPDX-License-Identifier: Apache-2.0
// ReplySlot (PendingReply::Slot): where the reply of one deferred
// transaction goes. The
// dispatcher makes it with the delivery it wants (the service host: write
// the REPLY on the caller's connection); a PendingReply completes it once,
// from any thread; the dispatcher closes it when the caller is gone, and a
// completion after that is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/object.h"

namespace quarnel {

struct PendingReply::Slot {
    // Called at most once, on the completing thread, outside any lock.
    using Deliver = std::function<void(status_t status, const Parcel& reply)>;

    explicit Slot(Deliver deliver) : deliver_(std::move(deliver)) {}

    // The delivery, when the slot is still open; closes it.
    Deliver take() {
        std::lock_guard lock(mutex_);
        open_ = false;
        return std::exchange(deliver_, nullptr);
    }
    // The caller went away: a completion from now on is dropped.
    void close() { Deliver dropped = take(); }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    bool open_ = true;
    Deliver deliver_;
};

namespace detail {

using ReplySlot = PendingReply::Slot;

// Where a deferred reply goes: made by whoever dispatches (the service
// host, or dispatch() itself), completed through a PendingReply.
class DeferralTarget {
public:
    // Opens the slot of the transaction being dispatched.
    virtual std::shared_ptr<ReplySlot> openSlot() = 0;
    // A handler deferred, completed its reply, and then returned `status`,
    // a failure no caller can be told of any more.
    virtual void failureDropped(const LocalObject& object, uint32_t code, status_t status) {
        (void)object;
        (void)code;
        (void)status;
    }

protected:
    ~DeferralTarget() = default;
};

// dispatch() for the transport: a handler that defers hands its reply to
// `target`, and `*deferred` is set (the status and `reply` then mean nothing).
[[nodiscard]] status_t dispatchDeferrable(LocalObject& object, uint32_t code, const Parcel& request,
                                          Parcel* reply, const CallerInfo& caller,
                                          DeferralTarget* target, bool* deferred);

}  // namespace detail
}  // namespace quarnel
