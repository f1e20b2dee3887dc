// SPDX-License-Identifier: Apache-2.0
// Remote and local objects.
//
// IBinder is what a client holds: a reference to an object that answers
// transactions, in this process or in another one. LocalObject is what a
// service author subclasses: it answers the interface query from the
// interface name it declares and hands every other transaction to
// onTransact().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <utility>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel {

// The transaction code that asks an object for its interface name: the
// characters '_', 'N', 'T', 'F', the first in the most significant byte.
// The reply holds the name as one String16.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

// Transaction codes from this value up are reserved for the platform.
inline constexpr uint32_t FIRST_RESERVED_CODE = 0x5F000000;

// The transaction code that asks an object for its interface description
// ('_', 'D', 'S', 'C'). The request's content is ignored. An object built
// from a description replies with two String16 entries, the canonical text
// of its interface file and that text's hash (docs/idl.md); any other
// answers ERR_UNKNOWN_CODE, which callers take as "no description". The
// library answers it: onTransact() never sees this code.
inline constexpr uint32_t DESCRIPTION_CODE = 0x5F445343;

// An interface description, as the code generator writes it: both strings
// are UTF-8 with static storage.
struct InterfaceDescription {
    const char* text;
    const char* hash;
};

// Who sent a transaction, as the kernel reports it for the sending process.
struct CallerInfo {
    uid_t uid = 0;
    pid_t pid = 0;
};

// Receives the answer to a transaction: its status, and with OK the reply's
// values, otherwise an empty reply carrying the status and any message.
using ReplyCallback = std::function<void(status_t status, const Parcel& reply)>;

class LocalObject;
class PendingReply;

class LocalObject : public IBinder {
public:
    const String16& interfaceName() const { return interfaceName_; }

    using IBinder::invoke;
    // An in-process call: the caller is this process. A deferred reply is
    // waited for as dispatch() does, at most the call's timeout.
    [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  const CallOptions& options) final;

    // Answers one transaction: the interface query by onInterfaceQuery(),
    // the description query from the description given to the constructor
    // (ERR_UNKNOWN_CODE without one), everything else by onTransact(). A non-OK status from either empties
    // the reply and sets its error state (with the handler's message, if it
    // left one). When the handler deferred its reply, this waits for its
    // completion, at most callTimeout(), then fails with ERR_TIMED_OUT.
    // Tests call it with a caller of their choosing.
    [[nodiscard]] status_t dispatch(uint32_t code, const Parcel& request, Parcel* reply,
                      const CallerInfo& caller);
    // The same without waiting: `done` gets the answer once, before this
    // returns when the handler answered at once, or later on the thread
    // that completes its deferred reply.
    void dispatch(uint32_t code, const Parcel& request, const CallerInfo& caller,
                  ReplyCallback done);

protected:
    explicit LocalObject(String16 interfaceName) : interfaceName_(std::move(interfaceName)) {}
    // An object that answers DESCRIPTION_CODE with `description`, before
    // onTransact() sees it.
    LocalObject(String16 interfaceName, const InterfaceDescription* description)
        : interfaceName_(std::move(interfaceName)), description_(description) {}

    // Answers a transaction of the service's own. The default knows no
    // code and returns ERR_UNKNOWN_CODE.
    [[nodiscard]] virtual status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                const CallerInfo& caller);

    // Answers the interface query; by default with interfaceName().
    [[nodiscard]] virtual status_t onInterfaceQuery(Parcel* reply);

    // This object was written into a reply that went to another process
    // (see docs/services.md, "Passing objects"), and now no other process
    // holds a reference to it any more: the last one was released, or its
    // holder's connection closed. Called on the host's loop, once each time
    // that happens. By default nothing.
    virtual void onUnreferenced() {}

    // Inside onTransact() only: keeps this transaction's reply for later and
    // returns what completes it (null anywhere else). When onTransact() then
    // returns OK, what it wrote into its reply is ignored: the caller gets
    // what the PendingReply is completed with, from this thread or any
    // other. A failure it returns instead completes the PendingReply with
    // that failure (and the message left in the reply), as if fail() had
    // been called; if the reply was completed already, the failure cannot
    // reach the caller and the host reports it (ServiceHost::setLog). The
    // host meanwhile serves everyone else.
    [[nodiscard]] sp<PendingReply> deferReply();

private:
    // The library's dispatcher, which runs the handlers.
    friend class LocalObjectDispatch;
    // dispatch(), waiting at most `wait` for a deferred reply.
    [[nodiscard]] status_t dispatchWaiting(uint32_t code, const Parcel& request, Parcel* reply,
                                           const CallerInfo& caller, std::chrono::milliseconds wait);

    String16 interfaceName_;
    const InterfaceDescription* description_ = nullptr;
    // The connections over which other processes hold references to this
    // object; kept by the transport.
    friend class PassedObjects;
    std::atomic<uint32_t> passedHolders_{0};
};

// The reply of a transaction whose handler kept it for later
// (LocalObject::deferReply()). Every operation is thread-safe.
class PendingReply final : public RefBase {
public:
    // Where the answer goes: the library's own, made by deferReply().
    struct Slot;
    PendingReply(std::shared_ptr<Slot> slot, CallerInfo caller, uint32_t code)
        : slot_(std::move(slot)), caller_(caller), code_(code) {}
    // Dropping the last reference without completing answers the caller
    // ERR_DEAD_OBJECT, as if the object had died, rather than leave it
    // waiting for its deadline.
    ~PendingReply() override;

    // Answers as a handler's return would: `status`, and with OK the values
    // of `reply`, otherwise nothing but the status and reply.errorMessage().
    // The first completion counts. True when the answer went to the caller;
    // false when it was completed before, or the caller is gone (its
    // connection closed: it died, or broke the protocol), and the answer is
    // dropped. A caller whose deadline passed is not gone: it drops the
    // answer when it comes.
    bool complete(status_t status, const Parcel& reply);
    // A failure with a message for the caller (see Parcel::setError).
    bool fail(status_t status, const String16& message = String16());
    // Whether a completion would still be sent: until it is completed or
    // the caller is gone. (A caller that gave up on this call while others
    // of it wait on the connection drops the reply when it comes.)
    bool isOpen() const;
    // Calls `gone` once if the caller goes away (as for complete()) before
    // the reply is completed: on the host's thread, when a ServiceHost
    // dispatched the transaction; in the host's next turn when the caller
    // is gone already. Never after a completion,
    // nor when the host is destroyed. Replaces a callback set before; is
    // released once the reply is completed or its caller gone. Elsewhere
    // (LocalObject::dispatch()) it runs on the thread that gives up waiting.
    void onCallerGone(std::function<void()> gone);

    const CallerInfo& caller() const { return caller_; }
    uint32_t code() const { return code_; }

private:
    std::shared_ptr<Slot> slot_;
    const CallerInfo caller_;
    const uint32_t code_;
};

}  // namespace quarnel
