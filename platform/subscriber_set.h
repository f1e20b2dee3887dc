// SPDX-License-Identifier: Apache-2.0
// SubscriberSet: the listeners a service calls back, objects its clients
// passed it, with the bounds every such service needs. docs/services.md,
// "Fanning out events", shows it in use.
//
//   SubscriberSet listeners(&host, SubscriberSet::Limits{});
//   // subscribe:   status = listeners.add(object, caller.uid);
//   // unsubscribe: listeners.remove(object);
//   // an event:    listeners.send(CHANGED, event);
//
// A member leaves the set when its process ends or its connection closes
// (the set watches it with ServiceHost::watchDeath), when the service
// removes it, and when it does not keep up: a member with
// Limits::maxInFlight calls unanswered is dropped at the next call, as is
// one whose call fails or cannot be made. Dropping releases the set's
// reference, so the client's object hears onUnreferenced() once no one
// else holds it. Each user may hold a share of the set, and its last
// places are kept for root and the service's own user.
//
// Everything here runs on the host's loop, as its handlers, timers and
// callbacks do: the set is not for other threads. It may be destroyed
// before the host or with it; calls still in flight then end unheard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "platform/object.h"
#include "platform/service_host.h"
#include "platform/status.h"

namespace quarnel {

class SubscriberSet {
public:
    struct Limits {
        // Members at once.
        size_t maxSubscribers = 256;
        // Of them, what the objects of one user may hold.
        size_t maxPerUid = 32;
        // Of maxSubscribers, kept for root and the service's own user (its
        // effective uid): other users share the rest.
        size_t reserved = 32;
        // Calls sent to one member and not answered yet: a member with this
        // many is dropped at the next call instead.
        uint32_t maxInFlight = 8;
    };

    // Told of a member that left without the service asking, after it
    // left: ERR_DEAD_OBJECT when its process ended or its connection
    // closed, ERR_LIMIT when it had maxInFlight calls unanswered, otherwise
    // the failure of a call to it (the status invokeAsync returned, or the
    // one its answer brought).
    using DropCallback = std::function<void(const sp<IBinder>& subscriber, status_t why)>;

    // Calls through `host`. The set may go first, or with the host (as a
    // member of a service object the host serves): its destructor does not
    // call the host, and the death watches it leaves do nothing when they
    // fire. A set that goes while its host serves on calls clear() first,
    // which forgets them at once.
    SubscriberSet(ServiceHost* host, Limits limits);
    ~SubscriberSet();
    SubscriberSet(const SubscriberSet&) = delete;
    SubscriberSet& operator=(const SubscriberSet&) = delete;

    // Where dropped members are told of; nothing by default. The callback
    // may use the set (add, remove, send), but not destroy it.
    void setOnDrop(DropCallback onDrop);

    // Adds `subscriber`, an object a client of user `uid` passed in a
    // request (from CallerInfo). OK as well when it is a member already:
    // the same object passed again by the same client is the same proxy,
    // and one member. ERR_LIMIT when the set is full, when `uid` holds its
    // share, or when only the reserved places are left and `uid` is
    // neither root nor the service's own user; ERR_BAD_VALUE for a null
    // object, one of this process, or one that cannot be watched (see
    // ServiceHost::watchDeath).
    [[nodiscard]] status_t add(const sp<IBinder>& subscriber, uid_t uid);
    // Removes `subscriber` and forgets its watch; the calls still in flight
    // to it end unheard. False when it was no member.
    bool remove(const sp<IBinder>& subscriber);
    // Removes every member, as remove() does.
    void clear();
    bool contains(const sp<IBinder>& subscriber) const;
    size_t size() const;
    // The members of one user.
    size_t countOf(uid_t uid) const;

    // Sends one event to every member: invokeAsync with `code` and the same
    // `event` to each, the deadline of `options` for each call. The answers
    // are counted and otherwise ignored; members that do not keep up, or
    // whose call fails, are dropped (and told of) as described above.
    void send(uint32_t code, const Parcel& event, const CallOptions& options = CallOptions());
    // Sends to one member, under the same rules; `done` (may be empty) gets
    // the answer, as from invokeAsync (a failure once the member was
    // dropped for it), unless the member left meanwhile. ERR_NOT_FOUND for
    // no member; ERR_LIMIT, or the failure of invokeAsync, when the member
    // was dropped instead of called (`done` is not called then).
    [[nodiscard]] status_t sendTo(const sp<IBinder>& subscriber, uint32_t code, const Parcel& event,
                                  ReplyCallback done, const CallOptions& options = CallOptions());

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quarnel
