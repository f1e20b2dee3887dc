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
    // Runs work on the dispatcher's thread later (the host's loop); false
    // when it cannot any more.
    using Post = std::function<bool(std::function<void()>)>;

    explicit Slot(Deliver deliver, Post post = nullptr)
        : deliver_(std::move(deliver)), post_(std::move(post)) {}

    // The delivery, when the slot is still open; closes it.
    Deliver take() {
        std::function<void()> gone;
        std::lock_guard lock(mutex_);
        open_ = false;
        gone = std::exchange(gone_, nullptr);  // released after the lock
        return std::exchange(deliver_, nullptr);
    }
    // The caller went away: a completion from now on is dropped. Returns
    // the owner's callback (PendingReply::onCallerGone) when the reply was
    // open, for the dispatcher to run where it is safe to.
    [[nodiscard]] std::function<void()> close() {
        Deliver dropped;
        std::lock_guard lock(mutex_);
        if (!open_) return nullptr;
        open_ = false;
        callerGone_ = true;
        dropped = std::exchange(deliver_, nullptr);
        return std::exchange(gone_, nullptr);
    }
    // The dispatcher itself goes: nothing is delivered or called any more.
    void closeQuietly() {
        Deliver dropped;
        std::function<void()> gone;
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped = std::exchange(deliver_, nullptr);
        gone = std::exchange(gone_, nullptr);
        post_ = nullptr;
    }
    // PendingReply::onCallerGone().
    void setGone(std::function<void()> gone) {
        std::function<void()> replaced;
        Post post;
        {
            std::lock_guard lock(mutex_);
            if (open_) {
                replaced = std::exchange(gone_, std::move(gone));
                return;
            }
            if (!callerGone_) return;  // completed: never called
            post = post_;
        }
        // Gone already: told later, never inside this call where a
        // dispatcher can do that.
        if (post) {
            (void)post(std::move(gone));
        } else {
            gone();
        }
    }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    bool open_ = true;
    bool callerGone_ = false;
    Deliver deliver_;
    std::function<void()> gone_;
    Post post_;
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
