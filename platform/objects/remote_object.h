// SPDX-License-Identifier: Apache-2.0
// The client side of objects in other processes: RemoteObject, the IBinder
// that lookupService() returns, and the connection to a service process that
// all such objects of one process share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>
#include <sys/types.h>

#include "platform/object.h"
#include "platform/rendezvous/bridge_link.h"
#include "platform/transport/call_table.h"
#include "platform/transport/connection.h"
#include "platform/wire/wire.h"
#include "platform/objects/death_watch.h"
#include "platform/objects/passing.h"
#include "platform/objects/peer.h"

namespace quarnel {

// One connection to one service process, made on the first transaction and
// made again after it broke. Any number of threads may call through it at
// once: each sends its request and the replies are matched by id, so a
// call the service answers late (a deferred reply) holds up none of the
// others. Up to wire::kMaxRequestsInFlight requests are in flight at once;
// a call waits for room beyond that, within its deadline. Whichever waiting
// thread finds nobody reading reads for all of them, handing each reply to
// its caller. With a bridge link, the connection is a session of its own
// on a bridge of the same address, which the bridge made the endpoint's
// connection (CONNECT): everything below holds over it as over a socket.
// Only a batch (transactEach) to an endpoint not connected yet goes over
// the registry's session instead, one transaction at a time, naming the
// endpoint.
//
// A call whose deadline passes gives up its reply, which is dropped when it
// comes (the holds of the objects in it given back); the connection stays,
// with the objects passed over it, and a thread of the library's reads it
// from then on so that the late reply is taken whenever it comes. A request
// still partly unsent at its deadline is sent whole first. The connection
// closes only when the service goes or breaks the protocol. When the call
// that timed out was the last one waiting, the endpoint is hung: within a process it is not waited on again until it shows that
// it serves again, so a stopped service costs a caller one deadline, not
// one per call or per name (`quarnel list`). A probe, the interface query
// on a connection of its own, tells when the service answers again or
// closes. Over a bridge there is no probe; a batch's endpoint is hung
// until the bridge's late answer to the transaction has come.
//
// Objects the service passes in its replies become proxies of the
// connection (RemoteObjects, one per object), numbered as the service
// numbered them on it; they live as long as that connection. A new
// connection is a new generation, so that a proxy from an old one never
// reaches whatever the service numbers alike on a new one.
//
// Objects of this process passed in a request make the connection carry
// calls both ways: from then on two threads of the library's own, started
// then, serve the connection for as long as it lasts. The reader hands
// replies to the calls waiting and queues the service's calls to this
// process's objects; the dispatcher answers those, one at a time in the
// order they came, by running their handlers. So a slow handler holds up
// no reply, and a slow reply no handler. A handler that calls the same
// service meanwhile answers the service's calls queued behind it while it
// waits for its reply (the service may call back within that call).
class EndpointConnection final : public Peer {
public:
    EndpointConnection(std::string address, pid_t ownerPid, sp<BridgeLink> link = nullptr);

    // Sends one TRANSACT frame and waits for its reply, at most until
    // `deadline`. See RemoteObject::invoke for the results. With a
    // `generation` (not 0), the call is for an object passed over the
    // connection of that generation, and fails with ERR_DEAD_OBJECT once
    // that connection is gone.
    [[nodiscard]] status_t transact(uint32_t handle, uint32_t code, const Parcel& request,
                                    Parcel* reply, uint32_t flags, Deadline deadline,
                                    uint64_t generation) override;

    // The last reference to `proxy`, the proxy of the service's object
    // `number` passed over the connection of `generation`, went: its holds
    // are given back (RELEASE), unless that connection is gone.
    void dropped(uint32_t number, uint64_t generation, const IBinder* proxy) override;

    // The same transaction (flags 0) to several objects of this endpoint:
    // the requests are sent together and the replies taken together, in
    // batches of up to ClientChannel::kMaxPipelinedBytes, each batch within
    // one call deadline, while no other call is in flight on the
    // connection. `replies[i]` gets the reply to `handles[i]`, as transact()
    // would fill it; a failure fails the replies not yet taken.
    void transactEach(const std::vector<uint32_t>& handles, uint32_t code, const Parcel& request,
                      const std::vector<Parcel*>& replies);

    // Death watch `id` (see death_watches) of the service's object `number`
    // passed over the connection of `generation`: fired when that
    // connection goes, or the service says the object reaches nothing any
    // more (DEAD); false when either happened already. Watching makes the
    // library's thread read the connection.
    bool watchDeath(uint64_t generation, uint32_t number, uint64_t id) override;
    // The same for the endpoint itself (a proxy from a lookup): connects
    // when not connected. OK when watching; ERR_DEAD_OBJECT when nothing
    // serves there any more; another failure of connecting otherwise.
    [[nodiscard]] status_t watchEndpoint(uint64_t id);
    void unwatchDeath(uint64_t id) override;

    // Where the service's calls to this process's objects run: by default
    // on the connection's dispatcher thread; once a service host calls
    // over the connection from its loop, on that loop (the executor posts
    // there, false once it is gone). The first one set stays.
    using Executor = std::function<bool(std::function<void()>)>;
    void setExecutor(Executor executor);

    const std::string& address() const { return address_; }
    pid_t ownerPid() const { return ownerPid_; }
    // Whether the endpoint is reached through a bridge.
    bool bridged() const { return link_ != nullptr; }
    // Whether the connection is open now.
    bool isConnected();
    // Whether a transaction timed out and the endpoint has shown no sign of
    // life since: its transactions then fail with ERR_TIMED_OUT at once
    // instead of waiting out another deadline.
    bool hung() const { return hung_.load(std::memory_order_relaxed); }

private:
    // A call waiting for its reply; the thread that reads fills it in.
    // Its answer is made under the lock and taken over by the calling
    // thread after it, so that no proxy is ever dropped under the lock (a
    // proxy's destructor comes back here).
    struct Call {
        uint32_t id = 0;
        bool done = false;
        status_t status = OK;
        Parcel answer;
    };

    // Waits until the connection may take another request: nobody else is
    // sending, nor using it alone, and fewer than kMaxRequestsInFlight
    // replies are owed. False when `deadline` passes first.
    bool waitForRoomLocked(std::unique_lock<std::mutex>& lock, Deadline deadline);
    // Waits for the reply of the call `id`, reading for everybody while
    // nobody else does. The call's status; ERR_TIMED_OUT at `deadline`.
    [[nodiscard]] status_t awaitLocked(std::unique_lock<std::mutex>& lock, Call* call,
                                       uint32_t handle, Deadline deadline);
    [[nodiscard]] status_t transactLocked(std::unique_lock<std::mutex>& lock, uint32_t handle,
                                          uint32_t code, const Parcel& request, uint32_t flags,
                                          Deadline deadline, uint64_t generation, Call* call);
    // A call from the service to an object of this process, taken from
    // the connection and not yet answered.
    struct Incoming {
        uint32_t id = 0;
        uint32_t code = 0;
        status_t status = OK;
        sp<LocalObject> object;
        Parcel request;
    };
    // A frame read from the connection: a REPLY goes to its call, a
    // TRANSACT into `*incoming` (for answerLocked()), a RELEASE gives back
    // holds of this process's objects. ERR_PROTOCOL for a frame that breaks
    // the rules.
    [[nodiscard]] status_t takeFrameLocked(const wire::FrameView& frame, std::optional<Incoming>* incoming);
    // Runs the handler of `incoming` outside the lock and sends its REPLY.
    void answerLocked(std::unique_lock<std::mutex>& lock, Incoming incoming);
    // Runs the handler through `executor` and waits for its answer.
    [[nodiscard]] static status_t dispatchOn(const Executor& executor, const Incoming& incoming,
                                             const CallerInfo& caller, Parcel* reply);
    // Reads the connection of `generation` until it closes (the thread
    // started when this process first passed an object over it, watched
    // it, or gave up a reply on it).
    static void serve(const sp<EndpointConnection>& self, uint64_t generation);
    // Answers the service's calls that serve() queued, in order, until the
    // connection of `generation` is gone.
    static void dispatchCalls(const sp<EndpointConnection>& self, uint64_t generation);
    // Whether this thread is the dispatcher inside a handler, with calls of
    // the service's queued behind the one it runs.
    bool mayAnswerLocked() const;
    // Tells the objects in lettingGo_ that nobody holds them, outside the
    // lock, and lets them go there.
    void letGoLocked(std::unique_lock<std::mutex>& lock);
    // Whether this thread may read the connection now.
    bool mayReadLocked() const;
    // Sends the RELEASE frames waiting, when nobody else is sending; else
    // the thread that is takes them along when it is done.
    void flushReleasesLocked(std::unique_lock<std::mutex>& lock);
    // Writes `frames` with the lock let go meanwhile (sending_ keeps other
    // writers off), then closes or breaks the connection as its state asks.
    void sendLocked(std::unique_lock<std::mutex>& lock, std::vector<uint8_t> frames);
    // Queues RELEASE frames for `holds`.
    void giveBackLocked(const std::vector<wire::Release>& holds);
    // Hands a REPLY frame to its call. ERR_PROTOCOL for an id no call waits
    // for, or a malformed reply.
    [[nodiscard]] status_t deliverLocked(const wire::FrameView& frame);
    // The connection is no longer in step: fails every call waiting with
    // `status` and closes it, once nobody is inside a send or receive.
    void breakLocked(status_t status);
    void closeWhenUnusedLocked();
    [[nodiscard]] status_t connectLocked(Deadline deadline);
    // Sends the probe after a transaction on `handle` timed out.
    void probeLocked(uint32_t handle);
    // Whether the probe is still unanswered; the first call after it waits
    // for it a little (kProbeGrace, within its `deadline`).
    bool stillStalledLocked(Deadline deadline);
    [[nodiscard]] status_t transactOverLink(uint32_t handle, uint32_t code, const Parcel& request,
                                            Parcel* reply, uint32_t flags, Deadline deadline);

    const std::string address_;
    const pid_t ownerPid_;
    const sp<BridgeLink> link_;

    // Guards everything below. Sending and receiving happen outside it, by
    // the one thread that set sending_ or reading_.
    std::mutex mutex_;
    // A reply was handed over, or the reading, sending or exclusive use
    // ended, or the connection closed.
    std::condition_variable changed_;
    // Over a bridge: the session that carries the connection, whose bridge
    // process it owns (declared before the channel, so that the stream is
    // closed before the bridge is waited for).
    sp<BridgeLink> session_;
    ClientChannel channel_;
    // The calls waiting, and the requests whose callers gave up (their
    // replies are dropped as they come).
    CallTable<Call*> calls_;
    bool sending_ = false;
    bool reading_ = false;
    // transactEach() has the connection to itself.
    bool exclusive_ = false;
    // breakLocked() left the closing to the thread still inside a send or
    // receive.
    bool closing_ = false;
    // The objects passed over the connection, and what the connection is
    // counted as: a new connection is a new generation, so that a proxy
    // from an old one never reaches an object of a new one.
    PassedObjects objects_;
    uint64_t generation_ = 0;
    // RELEASE frames to send.
    std::vector<uint8_t> releases_;
    // The connection's reader thread runs (serve()): nobody else reads,
    // but that thread inside a handler.
    bool served_ = false;
    std::thread::id reader_;
    std::thread::id dispatcher_;
    // The service's calls read and not yet answered, at most
    // wire::kMaxRequestsInFlight.
    std::deque<Incoming> incoming_;
    Executor executor_;
    // The service's credentials, the caller of every call it makes here.
    PeerCredentials peer_;
    // Objects of this process the connection held, and whether no other
    // connection holds them either.
    std::vector<std::pair<sp<LocalObject>, bool>> lettingGo_;
    // Death watches of the current connection, each with the number of the
    // passed object it watches (0: the endpoint), and what to call now that
    // they fired (outside the lock, by letGoLocked()).
    std::map<uint64_t, uint32_t> deathWatches_;
    std::vector<std::function<void()>> dying_;
    // Sends DEAD for the relay this process passed as `reference`, while
    // the service holds it.
    void tellDead(uint32_t reference);
    // Starts the reader thread for the current connection.
    void startServingLocked();
    // The probe's connection, while hung, and whether a call waited for it.
    UniqueFd stalled_;
    bool probeWaited_ = false;

    // Over a bridge: one transaction at a time, and the id of the
    // transaction that timed out while the link still owes its answer (0:
    // none).
    std::timed_mutex linkMutex_;
    uint32_t stalledId_ = 0;
    std::atomic<bool> hung_{false};
};

// The shared connection to the service process at `ref`'s endpoint. A
// process keeps one per endpoint (address and owner pid) and bridge link
// (null for none), so a listing of many names served by a few processes
// opens a few connections.
sp<EndpointConnection> endpointConnection(const wire::EndpointRef& ref,
                                          const sp<BridgeLink>& link = nullptr);

// The proxy of an object in another process, whichever way this process
// got it: looked up by name (its handle is the registry's), passed in a
// reply by a service, or passed in a request by a client of this process's
// service host. A passed object's number is its owner's on the connection
// it came over, and its calls end with ERR_DEAD_OBJECT once that
// connection is gone.
class RemoteObject final : public PassedObjects::Proxy, public DeathWatchable {
public:
    // The object the registry names by `handle` at the connection's endpoint.
    RemoteObject(sp<EndpointConnection> connection, uint32_t handle)
        : Proxy(0, 0), endpoint_(connection.get()), connection_(std::move(connection)), handle_(handle) {}
    // The object the peer passed as `number` over the connection of
    // `generation`, through the passed-object table `tableId`.
    RemoteObject(sp<Peer> connection, uint64_t tableId, uint32_t number, uint64_t generation)
        : Proxy(tableId, number),
          endpoint_(dynamic_cast<EndpointConnection*>(connection.get())),
          connection_(std::move(connection)),
          handle_(wire::kPassedObjectBit | number),
          generation_(generation) {}
    ~RemoteObject() override {
        if (passed()) connection_->dropped(number(), generation_, this);
    }

    using IBinder::invoke;
    // Sends the transaction to the service process and waits for the reply,
    // at most the call's timeout (options.timeout, else callTimeout()).
    // Returns the service's status, or the transport's failure:
    //   ERR_BAD_VALUE          the request holds proxies reached through a
    //                          bridge (refused before anything is sent;
    //                          other proxies go as relays), or the reply
    //                          holds references that are forged;
    //   ERR_LIMIT              the reply holds more objects than a
    //                          connection may;
    //   ERR_DEAD_OBJECT        the service process is gone, or closed the
    //                          connection, before the reply came;
    //   ERR_TIMED_OUT          the deadline passed;
    //   ERR_PERMISSION_DENIED  the endpoint belongs to another process than
    //                          the one that registered the name;
    //   ERR_PROTOCOL           the service broke the wire protocol.
    // On any failure the reply is empty with its error state set to the
    // status. A successful reply holds the bytes the service sent, which
    // every read checks; they are not required to form whole entries.
    [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  const CallOptions& options) override;

    // Fires when the peer's connection goes (the process ended, or broke
    // the protocol), or the peer says a passed object reaches nothing any
    // more; for a looked-up object, connects first when not connected. A
    // passed object's watch fires at once when that happened already.
    [[nodiscard]] status_t attachDeathWatch(uint64_t id, std::function<void()>* detach) override;

    // The handle its calls name on the connection.
    uint32_t handle() const { return handle_; }
    const sp<Peer>& connection() const { return connection_; }
    // The connection to a service process it is reached over; null for a
    // client's object passed to this process's service host.
    EndpointConnection* endpoint() const { return endpoint_; }
    // Whether it was passed over the connection rather than looked up, and
    // the connection's generation then (0 for a looked-up object).
    bool passed() const { return generation_ != 0; }
    uint64_t generation() const { return generation_; }

private:
    EndpointConnection* const endpoint_;  // connection_, when it is one
    const sp<Peer> connection_;
    const uint32_t handle_;
    const uint64_t generation_ = 0;
};

}  // namespace quarnel
