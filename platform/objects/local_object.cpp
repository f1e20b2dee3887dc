// SPDX-License-Identifier: Apache-2.0
// LocalObject's dispatch of transactions, and deferred replies: the
// handler's PendingReply, and dispatch() waiting for it or handing it on.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

#include "platform/object.h"
#include "platform/objects/relay.h"
#include "platform/objects/reply_slot.h"
#include "platform/transport.h"

namespace quarnel {

namespace {

using detail::ReplySlot;

// The transaction whose handler runs on this thread, for deferReply(). A
// handler that calls another object in process nests a scope of its own.
struct Scope {
    const LocalObject* object;
    const CallerInfo* caller;
    uint32_t code;
    detail::DeferralTarget* target;
    sp<PendingReply> deferred;
};
thread_local Scope* tScope = nullptr;

class ScopeGuard {
public:
    explicit ScopeGuard(Scope* scope) : outer_(std::exchange(tScope, scope)) {}
    ~ScopeGuard() { tScope = outer_; }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    Scope* outer_;
};

Parcel failure(status_t status, const String16& message = String16()) {
    Parcel reply;
    (void)reply.setError(status, message);
    return reply;
}

}  // namespace

status_t LocalObject::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                             const CallOptions& options) {
    const std::chrono::milliseconds wait =
        options.timeout.count() == 0
            ? callTimeout()
            : std::clamp(options.timeout, std::chrono::milliseconds(1), kMaxCallTimeout);
    return dispatchWaiting(code, request, reply, CallerInfo{::getuid(), ::getpid()}, wait);
}

// Runs the handlers of a LocalObject, whose friend it is.
class LocalObjectDispatch {
public:
    [[nodiscard]] static status_t answer(LocalObject& object, uint32_t code, const Parcel& request,
                                         Parcel* reply, const CallerInfo& caller,
                                         detail::DeferralTarget* target, bool* deferred);
};

status_t LocalObjectDispatch::answer(LocalObject& object, uint32_t code, const Parcel& request,
                                     Parcel* reply, const CallerInfo& caller,
                                     detail::DeferralTarget* target, bool* deferred) {
    // A caller that passes the request as its own reply, or no reply at all,
    // still gets a service that sees an intact request and a reply to fill.
    if (&request == reply) {
        const Parcel copy(request);
        return answer(object, code, copy, reply, caller, target, deferred);
    }
    Parcel scratch;
    if (reply == nullptr) reply = &scratch;

    // The service reads the request from its start and writes a fresh
    // reply, as it does when the transaction comes from another process.
    // The caller's read position is given back afterwards.
    const size_t callerPosition = request.dataPosition();
    request.setDataPosition(0);
    reply->clear();
    Scope scope{&object, &caller, code, target, nullptr};
    status_t status = OK;
    {
        ScopeGuard guard(&scope);
        if (code == INTERFACE_QUERY_CODE) {
            status = object.onInterfaceQuery(reply);
        } else if (code == DESCRIPTION_CODE && dynamic_cast<const Relay*>(&object) == nullptr) {
            // The platform's code: an object without a description does not
            // know it, whatever its onTransact() would make of it. A relay
            // forwards it to the object it stands for, as every code.
            status = object.description_ == nullptr ? ERR_UNKNOWN_CODE
                                             : reply->writeString16(String16(object.description_->text));
            if (status == OK) status = reply->writeString16(String16(object.description_->hash));
        } else {
            status = object.onTransact(code, request, reply, caller);
        }
    }
    request.setDataPosition(callerPosition);
    reply->setDataPosition(0);
    *deferred = scope.deferred != nullptr;
    if (*deferred) {
        // A failure returned after deferring answers the caller, unless the
        // reply was completed already: then it is reported, not dropped
        // silently, since the caller has its answer.
        if (status != OK && !scope.deferred->complete(status, *reply)) {
            target->failureDropped(object, code, status);
        }
        reply->clear();
        return OK;
    }
    if (status != OK) {
        // The values go; the message the handler left for its caller stays.
        const String16 message = reply->errorMessage();
        reply->clear();
        (void)reply->setError(status, message);
    }
    return status;
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& request, Parcel* reply,
                               const CallerInfo& caller) {
    return dispatchWaiting(code, request, reply, caller, callTimeout());
}

status_t LocalObject::dispatchWaiting(uint32_t code, const Parcel& request, Parcel* reply,
                                      const CallerInfo& caller, std::chrono::milliseconds wait) {
    // A deferred reply is waited for here, for callers that cannot wait
    // otherwise (an in-process invoke, a test).
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        status_t status = OK;
        Parcel reply;
    };
    struct Waiter final : detail::DeferralTarget {
        std::shared_ptr<Answer> answer = std::make_shared<Answer>();
        std::shared_ptr<ReplySlot> slot;
        std::shared_ptr<ReplySlot> openSlot() override {
            slot = std::make_shared<ReplySlot>([answer = answer](status_t status, const Parcel& reply) {
                std::lock_guard lock(answer->mutex);
                answer->status = status;
                answer->reply = reply;
                answer->done = true;
                answer->ready.notify_all();
            });
            return slot;
        }
    } waiter;

    bool deferred = false;
    const status_t status =
        LocalObjectDispatch::answer(*this, code, request, reply, caller, &waiter, &deferred);
    if (!deferred) return status;
    Answer& result = *waiter.answer;
    std::unique_lock lock(result.mutex);
    if (!result.ready.wait_for(lock, wait, [&] { return result.done; })) {
        lock.unlock();
        if (std::function<void()> gone = waiter.slot->close()) gone();
        if (reply != nullptr) *reply = failure(ERR_TIMED_OUT);
        return ERR_TIMED_OUT;
    }
    if (reply != nullptr) *reply = std::move(result.reply);
    return result.status;
}

void LocalObject::dispatch(uint32_t code, const Parcel& request, const CallerInfo& caller,
                           ReplyCallback done) {
    struct Forward final : detail::DeferralTarget {
        explicit Forward(ReplyCallback* callback) : done(callback) {}
        ReplyCallback* done;
        std::shared_ptr<ReplySlot> openSlot() override {
            return std::make_shared<ReplySlot>(std::move(*done));
        }
    } forward(&done);
    Parcel reply;
    bool deferred = false;
    const status_t status =
        LocalObjectDispatch::answer(*this, code, request, &reply, caller, &forward, &deferred);
    if (!deferred) done(status, reply);
}

sp<PendingReply> LocalObject::deferReply() {
    Scope* scope = tScope;
    if (scope == nullptr || scope->object != this) return nullptr;
    if (!scope->deferred) {
        std::shared_ptr<ReplySlot> slot = scope->target->openSlot();
        if (!slot) return nullptr;
        scope->deferred = sp<PendingReply>::make(std::move(slot), *scope->caller, scope->code);
    }
    return scope->deferred;
}

status_t detail::dispatchDeferrable(LocalObject& object, uint32_t code, const Parcel& request,
                                    Parcel* reply, const CallerInfo& caller,
                                    DeferralTarget* target, bool* deferred) {
    return LocalObjectDispatch::answer(object, code, request, reply, caller, target, deferred);
}

PendingReply::~PendingReply() {
    if (ReplySlot::Deliver deliver = slot_->take()) deliver(ERR_DEAD_OBJECT, failure(ERR_DEAD_OBJECT));
}

bool PendingReply::complete(status_t status, const Parcel& reply) {
    ReplySlot::Deliver deliver = slot_->take();
    if (!deliver) return false;
    if (status == OK) {
        deliver(OK, reply);
    } else {
        deliver(status, failure(status, reply.errorMessage()));
    }
    return true;
}

bool PendingReply::fail(status_t status, const String16& message) {
    return complete(status, failure(status, message));
}

bool PendingReply::isOpen() const { return slot_->isOpen(); }

void PendingReply::onCallerGone(std::function<void()> gone) {
    if (gone) slot_->setGone(std::move(gone));
}

status_t LocalObject::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                 const CallerInfo& caller) {
    (void)code;
    (void)request;
    (void)reply;
    (void)caller;
    return ERR_UNKNOWN_CODE;
}

status_t LocalObject::onInterfaceQuery(Parcel* reply) { return reply->writeString16(interfaceName()); }

}  // namespace quarnel
