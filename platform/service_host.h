// SPDX-License-Identifier: Apache-2.0
// ServiceHost: publishes local objects under names and serves them to other
// processes. docs/services.md shows a complete service.
//
//   ServiceHost host;
//   host.stopOnTerminationSignals();               // first, before any thread
//   host.start();                                  // reach registryd
//   host.addService(String16("echo"), sp<Echo>::make());
//   return host.run() == OK ? 0 : 1;               // serve until SIGTERM
//
// (Check each status, as docs/writing-a-service.md shows.) This is the one
// order: the signals are blocked before anything, a service object's
// threads included, can start a thread that would inherit them unblocked.
//
// One host serves any number of objects from one thread, the one in run()
// (the library's own threads of a connection to another service hand the
// calls they read to that thread): run() answers transactions one at a time, by calling
// each object's LocalObject::dispatch() with the caller's uid and pid as the
// kernel reports them. Callers take turns (one request per connection per
// turn, each connection's taken in the order sent; a deferred reply lets
// the later ones through), so no caller can hold up the others with a
// queue of requests. A handler may defer its reply
// (LocalObject::deferReply()) and call other services without waiting
// (invokeAsync()); the host serves everyone else meanwhile. The names
// belong to the host's connection to the registry: they are gone as soon
// as the process exits or crashes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/name_watch.h"
#include "platform/object.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel {

// Who may call a service. The host checks each caller's uid, as the kernel
// reports it for the connection, before any of the service's code runs, and
// answers every transaction of a caller it does not admit with
// ERR_PERMISSION_DENIED; the interface query alone is answered for every
// caller, from the declared interface name (so `quarnel call` reaches the
// call and shows the refusal). Reaching the host at all takes access to the
// registry's folder.
class CallerPolicy {
public:
    // Every caller (the default).
    static CallerPolicy anyone() { return CallerPolicy(); }
    // Callers running as the user the host runs as (its effective uid).
    static CallerPolicy sameUser();
    // Callers whose uid is listed; root is admitted only when listed too.
    static CallerPolicy users(std::vector<uid_t> uids);

    bool admits(uid_t uid) const;

private:
    CallerPolicy() = default;
    bool anyone_ = true;
    std::vector<uid_t> uids_;
};

class ServiceHost {
public:
    // The most connections a host serves at once, and from any one user;
    // more are closed at once.
    static constexpr size_t kMaxConnections = 1024;
    static constexpr size_t kMaxConnectionsPerUid = 256;
    // Of kMaxConnections, kept for root and the host's own user.
    static constexpr size_t kReservedConnections = 64;
    // Descriptors kept beyond the connections served, for the host's own
    // calls (invokeAsync, watchDeath), its registry connection and loop.
    // start() raises the soft RLIMIT_NOFILE to kMaxConnections plus these,
    // as far as the hard limit allows, and serves fewer connections when
    // it cannot.
    static constexpr size_t kReservedDescriptors = 256;
    // invokeAsync(): the calls a host may have waiting at once, and the
    // connections it opens to one service process for them.
    static constexpr size_t kMaxPendingCalls = 4096;
    static constexpr size_t kMaxCallConnections = 4;
    // Objects the clients of one user may have passed to the host and
    // that it holds, over all their connections; a request that would
    // pass more is refused with ERR_LIMIT. (One connection holds at most
    // 1024.)
    static constexpr size_t kMaxObjectsPerUid = 4096;
    // The host's own objects it has passed to the clients of one user and
    // that they hold, over all their connections, and to all clients
    // together; a reply (or a call) that would pass more fails with
    // ERR_LIMIT.
    static constexpr size_t kMaxPassedObjectsPerUid = 4096;
    static constexpr size_t kMaxPassedObjects = 65536;

    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Connects to the registry at registryPath() (or at `registryPath`) and
    // opens the host's endpoint, a socket file beside the registry's
    // (removed again when the host is destroyed; files that hosts of this
    // user left when they died are removed here). ERR_UNREACHABLE or
    // ERR_TIMED_OUT when no registry answers within a second;
    // ERR_PERMISSION_DENIED when the folder of the default path is not the
    // user's alone (as for every program: a registry that someone else may
    // have put there is not used) or may not be written; ERR_TOO_LARGE when
    // the folder's path leaves no room for the endpoint's name in a socket
    // address (107 bytes); ERR_BAD_VALUE when the host was started already.
    [[nodiscard]] status_t start();
    [[nodiscard]] status_t start(const std::string& registryPath);

    // Registers `object` under `name` and serves it from then on. Requires
    // start(). ERR_BAD_VALUE for a null object or an invalid name (see
    // isValidServiceName), ERR_NAME_TAKEN when a live service owns the name,
    // ERR_PERMISSION_DENIED when the registry's policy refuses this process,
    // ERR_LIMIT past the registry's limit of names per connection. May be
    // called from inside a transaction as well.
    [[nodiscard]] status_t addService(const String16& name, const sp<LocalObject>& object);
    // The same, with the callers `policy` admits only.
    [[nodiscard]] status_t addService(const String16& name, const sp<LocalObject>& object,
                                      CallerPolicy policy);

    // Makes SIGTERM and SIGINT end run() with OK: blocks them in the calling
    // thread (call it before starting other threads, which inherit the
    // mask) and receives them through a descriptor of the host's loop.
    [[nodiscard]] status_t stopOnTerminationSignals();

    // Serves transactions until requestStop() or, after
    // stopOnTerminationSignals(), SIGTERM or SIGINT: returns OK then.
    // Returns ERR_DEAD_OBJECT when the registry goes away (the names are
    // gone with it), ERR_BAD_VALUE when the host was not started.
    [[nodiscard]] status_t run();

    // Makes run() return OK soon; before run() it makes run() return at
    // once. Async-signal-safe and callable from any thread.
    void requestStop();

    // Work for the loop. Everything below runs on the thread in run(), and
    // may be called from there (a handler, a callback, posted work) or
    // before run(); post() alone may be called from any thread.

    // Runs `work` on the thread in run(), in the loop's next turn; dropped
    // when the host is destroyed first. Not async-signal-safe.
    void post(std::function<void()> work);

    // Sends one transaction to `target` without waiting: `done` runs later,
    // once, on the thread in run(), with what invoke() would have returned
    // (the status, and the reply or the error it carries). Meanwhile the
    // host serves everyone else, so a handler can call any service, one of
    // this very host included, and finish its deferred reply in `done`.
    // The deadline of a call to another process is options.timeout, or
    // callTimeout() without one; the deadline of one call ends that call
    // alone. Calls to one service process share up to kMaxCallConnections
    // connections, several calls in flight on each. A request may carry the
    // host's own objects to any target: to another service (or to an object
    // a service passed) the call goes over the process's one connection to
    // it, at most 64 such calls at once, and that service's calls to the
    // host's objects run on the loop. `target` may also be the proxy of an
    // object a client passed this host: the call goes over that client's
    // connection; at most wire::kMaxRequestsInFlight such calls per client
    // are in flight (ERR_LIMIT beyond). ERR_BAD_VALUE (and `done` never
    // called) for a null target or an object reached through a bridge;
    // ERR_LIMIT past kMaxPendingCalls calls waiting at once.
    // Dropped uncalled when the host is destroyed first.
    [[nodiscard]] status_t invokeAsync(const sp<IBinder>& target, uint32_t code,
                                       const Parcel& request, ReplyCallback done);
    [[nodiscard]] status_t invokeAsync(const sp<IBinder>& target, uint32_t code,
                                       const Parcel& request, const CallOptions& options,
                                       ReplyCallback done);

    // Calls `onDeath` once, on the thread in run(), when the peer behind
    // `target`, any proxy, goes: the connection it is reached over closes
    // (for an object from lookupService(), the process that serves it ended;
    // look the name up again to reach a service that came back). At once
    // (in the loop's next turn) when it is gone already. `*watch` (may be
    // null) receives an id for unwatchDeath(). ERR_BAD_VALUE for a null
    // `onDeath`, a null or in-process object, or one reached through a
    // bridge.
    [[nodiscard]] status_t watchDeath(const sp<IBinder>& target, std::function<void()> onDeath,
                                      uint64_t* watch);
    // Forgets a watch; a no-op for one that fired or was forgotten.
    void unwatchDeath(uint64_t watch);

    // Watches the registry's names from the loop, over a connection of its
    // own (see NameWatch): `onEvent` runs on the thread in run() for each
    // event, Present ones first with `currentNames`; `onEnd` runs once when
    // the watch ends by itself: ERR_LIMIT when the registry refused it,
    // ERR_DEAD_OBJECT when the registry went away or dropped the watch (after
    // a Dropped event), ERR_PROTOCOL for a broken registry. A service that
    // must find a peer again after it restarts waits here for the peer's
    // Registered event instead of polling. Requires start(); nothing waits
    // here, the registry's answer comes through the loop. `*watch` receives
    // an id for unwatchNames() (may be null). Callbacks may call unwatchNames() and
    // watchNames().
    [[nodiscard]] status_t watchNames(bool currentNames, std::function<void(const NameEvent&)> onEvent,
                                      std::function<void(status_t)> onEnd, uint64_t* watch);
    // Ends a watch at once; no callback of it runs afterwards. A no-op for
    // one that ended or was forgotten.
    void unwatchNames(uint64_t watch);

    // Timers. `work` runs on the thread in run(), after `delay` (runAfter)
    // or every `period` (runEvery) from now, until cancelled. A repeating
    // timer that falls behind fires once per turn, not in bursts. Timers
    // fire only while run() runs; those left when the host is destroyed
    // are dropped uncalled. `*timer` (may be null) receives an id for
    // cancelTimer(), never 0 and never reused. ERR_BAD_VALUE for empty
    // `work`, a negative delay, or a period under a millisecond.
    [[nodiscard]] status_t runAfter(std::chrono::milliseconds delay, std::function<void()> work,
                                    uint64_t* timer);
    [[nodiscard]] status_t runEvery(std::chrono::milliseconds period, std::function<void()> work,
                                    uint64_t* timer);
    // Stops a timer: it does not fire again, and its `work` is released.
    // Safe from inside any timer's work, its own included; a no-op for a
    // one-shot timer that fired, or a timer cancelled before.
    void cancelTimer(uint64_t timer);

    // Looks `name` up in the host's registry without waiting: `done` runs
    // later, once, on the thread in run(), with what
    // ServiceRegistry::findService() would have given (OK and the object,
    // or ERR_NOT_FOUND, ERR_TIMED_OUT after callTimeout(), ERR_DEAD_OBJECT
    // ... and null). Counts against kMaxPendingCalls (ERR_LIMIT past it).
    // ERR_BAD_VALUE (and `done` never called) for empty `done` or a host
    // not started. Dropped uncalled when the host is destroyed first.
    using LookupCallback = std::function<void(status_t status, const sp<IBinder>& service)>;
    [[nodiscard]] status_t lookupAsync(const String16& name, LookupCallback done);

    // Where the host reports faults of the service's own code that no
    // caller can be told of: a handler that returned a failure after its
    // deferred reply was completed already. Called on the thread in run()
    // with one line of text; by default nothing is reported.
    void setLog(std::function<void(const std::string& line)> log);

    // The name of the host's endpoint, a socket file in the registry's
    // folder, as the registry hands it out; empty before start(). For
    // diagnostics and tests.
    std::string endpointAddress() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quarnel
