// SPDX-License-Identifier: Apache-2.0
#include "platform/service_host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/transport/call_table.h"
#include "platform/transport/connection.h"
#include "platform/rendezvous/endpoint_file.h"
#include "platform/transport/event_loop.h"
#include "platform/transport/frame_server.h"
#include "platform/rendezvous/registry_address.h"
#include "platform/rendezvous/registry_path.h"
#include "platform/base/system_status.h"
#include "platform/wire/wire.h"
#include "platform/objects/death_watch.h"
#include "platform/objects/host_calls.h"
#include "platform/objects/passing.h"
#include "platform/objects/remote_object.h"
#include "platform/objects/reply_slot.h"
#include "platform/objects/remote_registry.h"
#include "platform/registry.h"
#include "platform/transport.h"

namespace quarnel {
namespace {

// What the connections from a host's clients share with the host; their
// proxies may be let go on any thread, and outlive the host.
struct ClientTables {
    // Guards byConnection and deaths. Nothing is destroyed under it: a
    // proxy's destructor comes back here.
    std::mutex mutex;
    // The objects passed over each client connection, both ways.
    std::unordered_map<uint64_t, std::unique_ptr<PassedObjects>> byConnection;
    // The death watches (death_watches ids) of the objects passed over
    // each client connection, each with the number of the object it
    // watches: fired when the connection closes, or when the client says
    // that object reaches nothing any more (DEAD).
    std::unordered_map<uint64_t, std::map<uint64_t, uint32_t>> deaths;
    std::shared_ptr<Mailbox> mailbox;
    // The thread in run(), which must not wait for a client's answer.
    std::atomic<std::thread::id> loopThread{};
    // On the loop (posted work runs only while the host lives): a call to
    // the client's object `number` of the table `tableId`, as invokeAsync()
    // makes it; a RELEASE; a DEAD for the relay the client holds as
    // `reference`, while the connection's table is `tableId`.
    std::function<status_t(uint64_t connection, uint64_t tableId, uint32_t number, uint32_t code,
                           const Parcel&, Deadline, ReplyCallback)>
        call;
    std::function<void(uint64_t connection, const wire::Release&)> release;
    std::function<void(uint64_t connection, uint64_t tableId, uint32_t reference)> dead;

    // The table of `connection` while it is `tableId`; null once gone.
    // Under mutex.
    PassedObjects* table(uint64_t connection, uint64_t tableId) {
        const auto it = byConnection.find(connection);
        return it != byConnection.end() && it->second->id() == tableId ? it->second.get() : nullptr;
    }
};

// A host's connection from one client, as the proxies of the objects the
// client passed over it reach it: their calls go to the client over that
// connection, answered through the host's loop. The generation of its
// objects is the id of the connection's table.
class ClientPeer final : public Peer {
public:
    ClientPeer(std::weak_ptr<ClientTables> tables, uint64_t connection)
        : tables_(std::move(tables)), connection_(connection) {}

    // From any thread but the host's loop, which would wait for itself:
    // there ERR_BAD_VALUE, and invokeAsync() is the way.
    status_t transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags, Deadline deadline, uint64_t generation) override {
        (void)flags;
        reply->clear();
        const std::shared_ptr<ClientTables> tables = tables_.lock();
        if (!tables) return reply->setError(ERR_DEAD_OBJECT, String16());
        if (std::this_thread::get_id() == tables->loopThread.load()) {
            return reply->setError(ERR_BAD_VALUE, String16());
        }
        struct Waiter {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
            status_t status = OK;
            Parcel reply;
        };
        auto waiter = std::make_shared<Waiter>();
        ReplyCallback finish = [waiter](status_t status, const Parcel& answer) {
            std::lock_guard lock(waiter->mutex);
            waiter->status = status;
            waiter->reply = answer;
            waiter->done = true;
            waiter->changed.notify_all();
        };
        const bool posted = tables->mailbox->post(
            [tables, connection = connection_, generation, number = handle & ~wire::kPassedObjectBit,
             code, request = Parcel(request), deadline, finish]() {
                const status_t status =
                    tables->call(connection, generation, number, code, request, deadline, finish);
                if (status != OK) {
                    Parcel failed;
                    failed.setError(status);
                    finish(status, failed);
                }
            });
        if (!posted) return reply->setError(ERR_DEAD_OBJECT, String16());
        std::unique_lock lock(waiter->mutex);
        // The loop ends the call at its deadline; the margin is its turn.
        if (!waiter->changed.wait_until(lock, deadline + std::chrono::seconds(1),
                                        [&] { return waiter->done; })) {
            return reply->setError(ERR_TIMED_OUT, String16());
        }
        *reply = std::move(waiter->reply);
        return waiter->status;
    }

    void dropped(uint32_t number, uint64_t generation, const IBinder* proxy) override {
        const std::shared_ptr<ClientTables> tables = tables_.lock();
        if (!tables) return;
        uint32_t holds = 0;
        {
            std::lock_guard lock(tables->mutex);
            if (PassedObjects* table = tables->table(connection_, generation)) {
                holds = table->dropProxy(number, proxy);
            }
        }
        if (holds == 0) return;
        (void)tables->mailbox->post([tables, connection = connection_,
                                     given = wire::Release{wire::kPassedObjectBit | number, holds}] {
            tables->release(connection, given);
        });
    }

    bool watchDeath(uint64_t generation, uint32_t number, uint64_t id) override {
        const std::shared_ptr<ClientTables> tables = tables_.lock();
        if (!tables) return false;
        std::lock_guard lock(tables->mutex);
        const PassedObjects* table = tables->table(connection_, generation);
        if (table == nullptr || table->isDead(number)) return false;
        tables->deaths[connection_].emplace(id, number);
        return true;
    }

    void unwatchDeath(uint64_t id) override {
        const std::shared_ptr<ClientTables> tables = tables_.lock();
        if (!tables) return;
        std::lock_guard lock(tables->mutex);
        if (auto it = tables->deaths.find(connection_); it != tables->deaths.end()) {
            it->second.erase(id);
            if (it->second.empty()) tables->deaths.erase(it);
        }
    }

    uint64_t connection() const { return connection_; }
    // Whether it is a connection of the host whose tables are `tables`.
    bool ofHost(const ClientTables* tables) const { return tables_.lock().get() == tables; }

private:
    const std::weak_ptr<ClientTables> tables_;
    const uint64_t connection_;
};

}  // namespace

struct ServiceHost::State final : FrameServer::Delegate {
    State() {
        clientTables->mailbox = calls.mailbox();
        // These run on the loop only, so while the host lives.
        clientTables->call = [this](uint64_t connection, uint64_t tableId, uint32_t number,
                                    uint32_t code, const Parcel& request, Deadline deadline,
                                    ReplyCallback done) {
            return callClient(connection, tableId, number, code, request, deadline, std::move(done));
        };
        clientTables->release = [this](uint64_t connection, const wire::Release& given) {
            sendReleases(connection, {given});
        };
        clientTables->dead = [this](uint64_t connection, uint64_t tableId, uint32_t reference) {
            {
                // Only while the client holds the relay.
                std::lock_guard lock(clientTables->mutex);
                const auto table = clientTables->byConnection.find(connection);
                if (table == clientTables->byConnection.end() || table->second->id() != tableId ||
                    !table->second->exported(reference)) {
                    return;
                }
            }
            std::vector<uint8_t> frame;
            wire::encodeDead(&frame, reference);
            if (server) (void)server->send(connection, frame.data(), frame.size());
        };
        wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        initStatus = wake ? loop.open() : statusFromErrno(errno, ERR_NO_MEMORY);
        if (initStatus == OK) {
            initStatus = loop.watch(wake.get(), EPOLLIN, [this](uint32_t) { loop.stop(); }, &wakeToken);
        }
    }

    status_t onConnect(uint64_t id, const PeerCredentials& peer) override {
        if (!connections.add(peer.uid)) return ERR_LIMIT;
        connectionUids[id] = peer.uid;
        return OK;
    }
    const ConnectionCounts* counts() const override { return &connections; }

    // Raises the soft descriptor limit for the connections and the
    // reserve, and serves only as many connections as leave the reserve.
    void fitDescriptorLimit() {
        const rlim_t wanted = kMaxConnections + kReservedDescriptors;
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
            (void)setrlimit(RLIMIT_NOFILE, &limit);
            (void)getrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            const rlim_t room = limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
                                                                          : limit.rlim_cur / 2;
            connections.setMax(static_cast<size_t>(room));
        }
    }

    void onDisconnect(uint64_t id, const PeerCredentials& peer, status_t) override {
        connections.remove(peer.uid);
        connectionUids.erase(id);
        // The caller is gone (it died, or closed the connection, as the
        // library does once a call's deadline passed and no other call
        // waits on it): every reply deferred for the connection is dropped,
        // and completions ignored. Their owners hear of it from the loop's
        // next turn, not from inside the server's bookkeeping.
        const auto first = deferred.lower_bound({id, 0});
        auto last = first;
        for (; last != deferred.end() && last->first.first == id; ++last) {
            if (std::function<void()> gone = last->second->close()) loop.post(std::move(gone));
        }
        deferred.erase(first, last);
        // The calls this host made to the client's objects fail, and
        // watches of those objects fire, in the loop's next turn.
        if (auto out = outgoing.find(id); out != outgoing.end()) {
            for (OutgoingCall& call : out->second.clear()) {
                loop.cancelTimer(call.timer);
                loop.post([done = std::move(call.done)] { done(ERR_DEAD_OBJECT, deadReply()); });
            }
            outgoing.erase(out);
        }
        // And so are the references passed over its connection, both ways;
        // the watches of the client's objects fire (their callbacks come
        // from the loop's next turn).
        std::vector<std::pair<sp<LocalObject>, bool>> dropped;
        std::map<uint64_t, uint32_t> watches;
        {
            std::lock_guard lock(clientTables->mutex);
            if (auto table = clientTables->byConnection.find(id); table != clientTables->byConnection.end()) {
                table->second->clear(&dropped);
                clientTables->byConnection.erase(table);
            }
            if (auto watched = clientTables->deaths.find(id); watched != clientTables->deaths.end()) {
                watches = std::move(watched->second);
                clientTables->deaths.erase(watched);
            }
        }
        for (const auto& watch : watches) death_watches::fire(watch.first);
        for (const auto& [object, unreferenced] : dropped) {
            if (unreferenced) PassedObjects::tellUnreferenced(*object);
        }
    }

    static Parcel deadReply() {
        Parcel reply;
        reply.setError(ERR_DEAD_OBJECT);
        return reply;
    }

    // Calls this host made to objects its clients passed it, by connection.
    struct OutgoingCall {
        ReplyCallback done;
        uint64_t timer = 0;
    };
    using Outgoing = CallTable<OutgoingCall>;
    std::unordered_map<uint64_t, Outgoing> outgoing;
    // The host's death watches not yet fired nor forgotten (death_watches
    // ids): a callback posted to the loop runs only while its id is here.
    std::set<uint64_t> liveWatches;

    // Sends a TRANSACT to the client's object `number`, passed over
    // `connection` while its table was `tableId`; `done` runs on the loop
    // with the answer. Statuses as invokeAsync().
    status_t callClient(uint64_t connection, uint64_t tableId, uint32_t number, uint32_t code,
                        const Parcel& request, Deadline deadline, ReplyCallback done) {
        if (request.dataSize() > Parcel::kMaxDataSize) return ERR_TOO_LARGE;
        std::vector<uint8_t> frame;
        uint32_t id = 0;
        {
            std::lock_guard lock(clientTables->mutex);
            if (clientTables->table(connection, tableId) == nullptr || !server) return ERR_DEAD_OBJECT;
            Outgoing& out = outgoing[connection];
            if (out.full()) return ERR_LIMIT;
            std::vector<uint8_t> data;
            if (request.objectCount() > 0) {
                if (status_t status = givingTo(connection).encode(request, &data); status != OK) return status;
            } else {
                data.assign(request.data(), request.data() + request.dataSize());
            }
            id = out.nextId();
            const wire::Transaction transaction{wire::kPassedObjectBit | number, code, 0, data.data(),
                                                data.size()};
            if (status_t status = wire::encodeTransactHead(&frame, id, transaction); status != OK) {
                return status;
            }
            frame.insert(frame.end(), data.begin(), data.end());
        }
        if (server->send(connection, frame.data(), frame.size()) != OK) return ERR_DEAD_OBJECT;
        const uint64_t timer =
            loop.runAt(deadline, [this, connection, id] { clientCallTimedOut(connection, id); });
        outgoing[connection].add(id, OutgoingCall{std::move(done), timer});
        return OK;
    }

    void clientCallTimedOut(uint64_t connection, uint32_t id) {
        const auto out = outgoing.find(connection);
        if (out == outgoing.end()) return;
        std::optional<OutgoingCall> call = out->second.remove(id);
        if (!call) return;
        out->second.abandon(id);
        Parcel reply;
        reply.setError(ERR_TIMED_OUT);
        call->done(ERR_TIMED_OUT, reply);
    }

    // A client's answer to a call this host made to one of its objects.
    Outcome onClientReply(uint64_t id, const wire::FrameView& frame) {
        wire::ReplyView answer;
        const auto out = outgoing.find(id);
        if (wire::decodeReply(frame, &answer) != OK || out == outgoing.end()) {
            return Outcome::close(ERR_PROTOCOL);
        }
        const uint32_t requestId = frame.header.id;
        std::vector<wire::Release> giveBack;
        OutgoingCall call;
        const auto match = out->second.match(requestId, &call);
        if (match == Outgoing::Match::Late) {
            // Nobody waits for it: the objects in it are not taken.
            if (answer.status == OK) PassedObjects::holdsIn(answer.payload, answer.payloadSize, &giveBack);
            sendReleases(id, giveBack);
            return Outcome::none();
        }
        if (match == Outgoing::Match::Unasked) return Outcome::close(ERR_PROTOCOL);
        ReplyCallback done = std::move(call.done);
        loop.cancelTimer(call.timer);
        Parcel reply;
        status_t status = answer.status;
        if (status != OK) {
            (void)reply.setError(status, answer.message);
        } else {
            {
                std::lock_guard lock(clientTables->mutex);
                status = takingFrom(id).decode(answer.payload, answer.payloadSize, &reply, &giveBack);
            }
            if (status != OK) reply.setError(status);
        }
        sendReleases(id, giveBack);
        // The caller's code runs in the loop's next turn, not inside the
        // server's bookkeeping.
        loop.post([done = std::move(done), status, reply = std::move(reply)] { done(status, reply); });
        return Outcome::none();
    }

    void sendReleases(uint64_t connection, const std::vector<wire::Release>& holds) {
        if (holds.empty() || !server) return;
        std::vector<uint8_t> frames;
        for (const wire::Release& given : holds) wire::encodeRelease(&frames, given);
        (void)server->send(connection, frames.data(), frames.size());
    }

    Outcome onFrame(uint64_t id, const PeerCredentials& peer, const wire::FrameView& request,
                    std::vector<uint8_t>* payload) override {
        if (request.header.type == wire::FrameType::Release) return onRelease(id, request);
        if (request.header.type == wire::FrameType::Reply) return onClientReply(id, request);
        if (request.header.type == wire::FrameType::Dead) return onDead(id, request);
        // Otherwise only transactions come to an endpoint; anything else is
        // a peer that does not speak the protocol.
        wire::Transaction transaction;
        if (wire::decodeTransact(request, &transaction) != OK) return Outcome::close(ERR_PROTOCOL);
        Parcel reply;
        Deferral deferral(this, id, request.header.id);
        bool isDeferred = false;
        const status_t status = serve(id, transaction, peer, &reply, &deferral, &isDeferred);
        if (isDeferred) return Outcome::defer();
        return Outcome::reply(encodeAnswer(id, status, reply, payload));
    }

    // A client gives back references to objects this host passed it.
    Outcome onRelease(uint64_t id, const wire::FrameView& frame) {
        wire::Release given;
        sp<LocalObject> dropped;
        bool unreferenced = false;
        status_t status = wire::decodeRelease(frame, &given);
        if (status == OK) {
            std::lock_guard lock(clientTables->mutex);
            const auto table = clientTables->byConnection.find(id);
            // Only holds it has, of objects passed over its own connection.
            status = table == clientTables->byConnection.end()
                         ? ERR_PROTOCOL
                         : table->second->release(given, &dropped, &unreferenced);
        }
        if (status != OK) return Outcome::close(ERR_PROTOCOL);
        if (unreferenced) PassedObjects::tellUnreferenced(*dropped);
        return Outcome::none();
    }

    // A client says that one of its objects passed over its connection
    // reaches nothing any more: the watches of its proxy fire. A number the
    // host holds no proxy of (a RELEASE crossed the frame) is no fault.
    Outcome onDead(uint64_t id, const wire::FrameView& frame) {
        uint32_t reference = 0;
        if (wire::decodeDead(frame, &reference) != OK) return Outcome::close(ERR_PROTOCOL);
        const uint32_t number = reference & ~wire::kPassedObjectBit;
        std::vector<uint64_t> firing;
        {
            std::lock_guard lock(clientTables->mutex);
            const auto table = clientTables->byConnection.find(id);
            if (table == clientTables->byConnection.end() || !table->second->markDead(reference)) {
                return Outcome::none();
            }
            if (auto watched = clientTables->deaths.find(id); watched != clientTables->deaths.end()) {
                std::erase_if(watched->second, [&](const auto& watch) {
                    if (watch.second != number) return false;
                    firing.push_back(watch.first);
                    return true;
                });
            }
        }
        for (const uint64_t watch : firing) death_watches::fire(watch);
        return Outcome::none();
    }

    // The table of connection `id`, to take the client's objects with:
    // within what its user's other connections leave of kMaxObjectsPerUid.
    // Under clientTables->mutex.
    PassedObjects& takingFrom(uint64_t id) {
        PassedObjects& table = passedOver(id);
        const auto uid = connectionUids.find(id);
        size_t held = 0;
        for (const auto& [other, otherTable] : clientTables->byConnection) {
            const auto otherUid = connectionUids.find(other);
            if (other != id && uid != connectionUids.end() && otherUid != connectionUids.end() &&
                otherUid->second == uid->second) {
                held += otherTable->importCount();
            }
        }
        table.setImportLimit(held >= kMaxObjectsPerUid ? 0 : kMaxObjectsPerUid - held);
        return table;
    }

    // The table of connection `id`, to pass the host's objects with: within
    // what its user's other connections leave of kMaxPassedObjectsPerUid,
    // and the others of kMaxPassedObjects. Under clientTables->mutex.
    PassedObjects& givingTo(uint64_t id) {
        PassedObjects& table = passedOver(id);
        const auto uid = connectionUids.find(id);
        size_t ofUser = 0;
        size_t inAll = 0;
        for (const auto& [other, otherTable] : clientTables->byConnection) {
            if (other == id) continue;
            inAll += otherTable->exportCount();
            const auto otherUid = connectionUids.find(other);
            if (uid != connectionUids.end() && otherUid != connectionUids.end() &&
                otherUid->second == uid->second) {
                ofUser += otherTable->exportCount();
            }
        }
        const size_t userRoom = ofUser >= kMaxPassedObjectsPerUid ? 0 : kMaxPassedObjectsPerUid - ofUser;
        const size_t allRoom = inAll >= kMaxPassedObjects ? 0 : kMaxPassedObjects - inAll;
        table.setExportLimit(std::min(userRoom, allRoom));
        return table;
    }

    // The objects passed over the connection `id`, made when first needed;
    // under clientTables->mutex. The client's objects become proxies of a
    // ClientPeer, of the generation that is the table's id.
    PassedObjects& passedOver(uint64_t id) {
        std::unique_ptr<PassedObjects>& table = clientTables->byConnection[id];
        if (!table) {
            auto tableId = std::make_shared<uint64_t>(0);
            table = std::make_unique<PassedObjects>(
                [peer = sp<ClientPeer>::make(std::weak_ptr<ClientTables>(clientTables), id),
                 tableId](uint32_t number) -> sp<IBinder> {
                    return sp<RemoteObject>::make(peer, *tableId, number, *tableId);
                });
            *tableId = table->id();
            // A relay it passes tells the client when its object is gone.
            table->setTellDead([weak = std::weak_ptr<ClientTables>(clientTables), id,
                                tableId = table->id()](uint32_t reference) -> std::function<void()> {
                return [weak, id, tableId, reference] {
                    if (const std::shared_ptr<ClientTables> tables = weak.lock()) {
                        (void)tables->mailbox->post(
                            [tables, id, tableId, reference] { tables->dead(id, tableId, reference); });
                    }
                };
            });
            // Relays it passes have the calls back to this host run on its loop.
            table->setRelayExecutor([mailbox = calls.mailbox()](std::function<void()> work) {
                return mailbox->post(std::move(work));
            });
        }
        return *table;
    }

    // The REPLY's status and payload for a handler's answer to a client of
    // connection `id`, on the loop.
    status_t encodeAnswer(uint64_t id, status_t status, const Parcel& reply,
                          std::vector<uint8_t>* payload) {
        if (status == OK && reply.objectCount() > 0) {
            // The host's objects go by their numbers on the client's
            // connection, and the client's own back to it; anything else
            // cannot reach the client.
            std::lock_guard lock(clientTables->mutex);
            status = givingTo(id).encode(reply, payload);
            if (status != OK) payload->clear();
            return status;
        }
        return encodePlain(status, reply, payload);
    }

    // The same for a reply that holds no references, on any thread.
    static status_t encodePlain(status_t status, const Parcel& reply, std::vector<uint8_t>* payload) {
        if (status == OK) {
            payload->assign(reply.data(), reply.data() + reply.dataSize());
        } else if (!reply.errorMessage().empty()) {
            // Cannot fail: Parcel keeps messages within the wire's bound,
            // which is its own.
            (void)wire::encodeErrorMessage(payload, reply.errorMessage());
        }
        return status;
    }

    // Where a handler's deferred reply goes: back to the connection it came
    // on, through the loop, from whichever thread completes it.
    class Deferral final : public detail::DeferralTarget {
    public:
        Deferral(State* state, uint64_t connection, uint32_t requestId)
            : state_(state), connection_(connection), requestId_(requestId) {}
        std::shared_ptr<detail::ReplySlot> openSlot() override {
            return state_->openSlot(connection_, requestId_);
        }
        void failureDropped(const LocalObject& object, uint32_t code, status_t status) override {
            if (!state_->log) return;
            state_->log("service " + object.interfaceName().toUtf8() + ": code " +
                        std::to_string(code) + " returned " + std::to_string(status) + " (" +
                        statusToString(status) + ")" +
                        " after its deferred reply was completed; the failure went to nobody");
        }

    private:
        State* state_;
        uint64_t connection_;
        uint32_t requestId_;
    };

    std::shared_ptr<detail::ReplySlot> openSlot(uint64_t connection, uint32_t requestId) {
        auto slot = std::make_shared<detail::ReplySlot>(
            [this, mailbox = calls.mailbox(), connection, requestId](status_t status,
                                                                     const Parcel& reply) {
                // Posted work runs only while the host lives, so `this` is
                // sound there.
                if (status == OK && reply.objectCount() > 0) {
                    // Objects are numbered by the connection's table, which
                    // the loop keeps: the loop makes these bytes.
                    (void)mailbox->post([this, connection, requestId, reply] {
                        if (deferred.count({connection, requestId}) == 0) return;  // the caller is gone
                        std::vector<uint8_t> payload;
                        const status_t answered = encodeAnswer(connection, OK, reply, &payload);
                        finishDeferred(connection, requestId, answered, payload);
                    });
                    return;
                }
                // On the completing thread: the bytes are made here, the
                // loop writes them.
                std::vector<uint8_t> payload;
                status = encodePlain(status, reply, &payload);
                (void)mailbox->post([this, connection, requestId, status,
                                     payload = std::move(payload)] {
                    finishDeferred(connection, requestId, status, payload);
                });
            },
            [mailbox = calls.mailbox()](std::function<void()> work) {
                return mailbox->post(std::move(work));
            });
        deferred[{connection, requestId}] = slot;
        return slot;
    }

    void finishDeferred(uint64_t connection, uint32_t requestId, status_t status,
                        const std::vector<uint8_t>& payload) {
        deferred.erase({connection, requestId});
        if (server) {
            (void)server->completeDeferred(connection, requestId, status, payload.data(),
                                           payload.size());
        }
    }

    status_t serve(uint64_t connection, const wire::Transaction& transaction,
                   const PeerCredentials& peer, Parcel* reply, detail::DeferralTarget* deferral,
                   bool* isDeferred) {
        // Every refused request gives back the holds of the objects it
        // carried, whatever the refusal, so that it pins nothing.
        const auto refuse = [&](status_t status) {
            std::vector<wire::Release> notTaken;
            PassedObjects::holdsIn(transaction.data, transaction.dataSize, &notTaken);
            sendReleases(connection, notTaken);
            return status;
        };
        if (transaction.flags != 0) return refuse(ERR_BAD_VALUE);
        sp<LocalObject> object;
        if ((transaction.handle & wire::kPassedObjectBit) != 0) {
            // An object this host passed over this very connection: a
            // capability of whoever holds it, with no policy of its own.
            {
                std::lock_guard lock(clientTables->mutex);
                const auto table = clientTables->byConnection.find(connection);
                if (table != clientTables->byConnection.end()) {
                    object = table->second->exported(transaction.handle);
                }
            }
            if (!object) return refuse(ERR_BAD_VALUE);
        } else {
            auto it = objects.find(transaction.handle);
            if (it == objects.end()) return refuse(ERR_NOT_FOUND);
            // Keeps the object alive should the transaction change the table.
            object = it->second.object;
            // A caller the service does not admit reaches none of its code.
            // The interface query is answered all the same, from the
            // declared name, so that a client can tell a refusal from a
            // missing service.
            if (!it->second.policy.admits(peer.uid)) {
                if (transaction.code != INTERFACE_QUERY_CODE) return refuse(ERR_PERMISSION_DENIED);
                return refuse(reply->writeString16(object->interfaceName()));
            }
        }
        Parcel request;
        if (transaction.dataSize > Parcel::kMaxDataSize) return refuse(ERR_TOO_LARGE);
        if (PassedObjects::hasReferences(transaction.data, transaction.dataSize)) {
            // References back to objects this host passed over the
            // connection become those objects again, and the client's
            // objects proxies; the holds of a refused parcel go back.
            std::vector<wire::Release> notTaken;
            status_t status = OK;
            {
                std::lock_guard lock(clientTables->mutex);
                status = takingFrom(connection).decode(transaction.data, transaction.dataSize,
                                                       &request, &notTaken);
            }
            sendReleases(connection, notTaken);
            if (status != OK) return status;
        } else if (status_t status = request.setData(transaction.data, transaction.dataSize);
                   status != OK) {
            return status;
        }
        // The service reads typed values only from a well-formed request.
        // (Its objects are taken: the proxies made go, and give their
        // holds back, with the request.)
        if (request.validate() != OK) return ERR_BAD_VALUE;
        return detail::dispatchDeferrable(*object, transaction.code, request, reply,
                                          CallerInfo{peer.uid, peer.pid}, deferral, isDeferred);
    }

    // Checks the registry's folder, connects, and opens the endpoint.
    status_t start(const RegistryLocation& location) {
        if (initStatus != OK) return initStatus;
        if (registry) return ERR_BAD_VALUE;
        // Services are published on this machine only: a bridge looks and
        // calls, and refuses registrations.
        if (isBridgeAddress(location.path)) return ERR_BAD_VALUE;
        // The same policy as every other program's: a registry someone else
        // planted in the default place would be handed this host's names.
        if (status_t status = checkRegistryFolder(location); status != OK) {
            return status == ERR_PERMISSION_DENIED ? status : ERR_UNREACHABLE;
        }

        auto connection = sp<RemoteRegistry>::make(location.path, /*reconnect=*/false);
        if (status_t status = connection->connect(); status != OK) return status;

        // The endpoint: a socket file beside the registry's, so that exactly
        // those who can reach the registry can reach the services.
        UniqueFd listener;
        auto file = std::make_unique<EndpointFile>();
        if (status_t status = file->open(location, &listener); status != OK) return status;

        fitDescriptorLimit();
        connections.setPrivileged({0, geteuid()});
        auto frameServer = std::make_unique<FrameServer>(&loop, this);
        if (status_t status = frameServer->listen(std::move(listener)); status != OK) return status;
        // The registry never speaks first: anything readable on its connection
        // is its end (or a fault), and the names went with it.
        if (status_t status = loop.watch(connection->fd(), EPOLLIN | EPOLLRDHUP,
                                         [this](uint32_t) {
                                             endStatus = ERR_DEAD_OBJECT;
                                             loop.stop();
                                         },
                                         &registryToken);
            status != OK) {
            return status;
        }
        registry = std::move(connection);
        registryPath = location.path;
        server = std::move(frameServer);
        endpoint = std::move(file);
        return OK;
    }

    status_t initStatus = OK;
    std::atomic<bool> stopRequested{false};
    UniqueFd wake;
    EventLoop loop;
    // Calls to other objects, death notifications, posted work; goes
    // before the loop does.
    HostCalls calls{&loop};
    uint64_t wakeToken = 0;
    sp<RemoteRegistry> registry;
    uint64_t registryToken = 0;
    UniqueFd signals;
    uint64_t signalToken = 0;
    std::unique_ptr<EndpointFile> endpoint;
    std::unique_ptr<FrameServer> server;
    ConnectionCounts connections{kMaxConnections, kMaxConnectionsPerUid, kReservedConnections};
    struct Served {
        sp<LocalObject> object;
        CallerPolicy policy;
    };
    std::unordered_map<uint32_t, Served> objects;
    // The objects passed over each client's connection, both ways.
    std::shared_ptr<ClientTables> clientTables = std::make_shared<ClientTables>();
    // The user of each client connection.
    std::unordered_map<uint64_t, uid_t> connectionUids;
    // The deferred replies in flight, by connection and request id.
    std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<detail::ReplySlot>> deferred;
    uint32_t nextHandle = 1;
    status_t endStatus = OK;

    // Name watches (watchNames()).
    struct Watch {
        std::unique_ptr<NameWatch> watch;
        uint64_t token = 0;
        std::function<void(const NameEvent&)> onEvent;
        std::function<void(status_t)> onEnd;
    };
    std::string registryPath;
    std::unordered_map<uint64_t, Watch> nameWatches;
    uint64_t nextNameWatch = 1;

    // Events of watch `id` are there to read: a bounded number of them per
    // readiness, so that a flood cannot hold the loop.
    void onNameEvents(uint64_t id) {
        constexpr int kEventsPerTurn = 256;
        for (int i = 0; i < kEventsPerTurn; ++i) {
            auto it = nameWatches.find(id);
            if (it == nameWatches.end()) return;
            NameEvent event;
            bool got = false;
            const status_t status = it->second.watch->poll(&event, &got);
            if (status != OK) {
                auto onEnd = std::move(it->second.onEnd);
                loop.unwatch(it->second.token);
                nameWatches.erase(it);
                if (onEnd) onEnd(status);
                return;
            }
            if (!got) return;
            // A copy: the callback may forget the watch.
            auto onEvent = it->second.onEvent;
            if (onEvent) onEvent(event);
        }
    }

    std::function<void(const std::string&)> log;

    // The host's timers by id, each with the loop's timer that fires it next.
    struct Timer {
        uint64_t loopTimer = 0;
        Deadline due;
        std::chrono::milliseconds period{0};  // 0: fires once
        std::shared_ptr<std::function<void()>> work;
    };
    std::unordered_map<uint64_t, Timer> timers;
    uint64_t nextTimer = 1;

    status_t addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                      std::function<void()> work, uint64_t* id) {
        if (!work || delay.count() < 0 || period.count() < 0) return ERR_BAD_VALUE;
        const uint64_t timer = nextTimer++;
        Timer& entry = timers[timer];
        entry.due = Clock::now() + delay;
        entry.period = period;
        entry.work = std::make_shared<std::function<void()>>(std::move(work));
        entry.loopTimer = loop.runAt(entry.due, [this, timer] { fireTimer(timer); });
        if (id != nullptr) *id = timer;
        return OK;
    }

    void fireTimer(uint64_t timer) {
        auto it = timers.find(timer);
        if (it == timers.end()) return;
        // Held here, so that the work may cancel its own timer as it runs.
        const std::shared_ptr<std::function<void()>> work = it->second.work;
        if (it->second.period.count() == 0) {
            timers.erase(it);
        } else {
            // Set again before the work runs, which may cancel it. Periods
            // missed are not made up for: a late timer fires in the next turn.
            Timer& entry = it->second;
            entry.due = std::max(entry.due + entry.period, Clock::now());
            entry.loopTimer = loop.runAt(entry.due, [this, timer] { fireTimer(timer); });
        }
        (*work)();
    }

    void cancelTimer(uint64_t timer) {
        auto it = timers.find(timer);
        if (it == timers.end()) return;
        loop.cancelTimer(it->second.loopTimer);
        timers.erase(it);
    }
};

ServiceHost::ServiceHost() : state_(std::make_unique<State>()) {}

ServiceHost::~ServiceHost() {
    // Replies still deferred can reach nobody now.
    for (auto& [request, slot] : state_->deferred) slot->closeQuietly();
    // The clients' references go; their objects are let go here, outside
    // the lock their proxies take.
    std::vector<std::pair<sp<LocalObject>, bool>> dropped;
    std::unordered_map<uint64_t, std::map<uint64_t, uint32_t>> clientWatches;
    {
        std::lock_guard lock(state_->clientTables->mutex);
        for (auto& [id, table] : state_->clientTables->byConnection) table->clear(&dropped);
        state_->clientTables->byConnection.clear();
        clientWatches.swap(state_->clientTables->deaths);
    }
    dropped.clear();
    // Watches nobody can hear any more, of this host's and of others'.
    for (const auto& [connection, watches] : clientWatches) {
        for (const auto& watch : watches) death_watches::forget(watch.first);
    }
    for (const uint64_t watch : state_->liveWatches) death_watches::forget(watch);
    // The server unwatches its descriptors from the loop, so it goes first;
    // the endpoint's file goes with it.
    state_->server.reset();
    state_->endpoint.reset();
}

status_t ServiceHost::start() { return state_->start(registryLocation()); }

status_t ServiceHost::start(const std::string& registryPath) {
    return state_->start(explicitRegistryLocation(registryPath));
}

CallerPolicy CallerPolicy::sameUser() { return users({geteuid()}); }

CallerPolicy CallerPolicy::users(std::vector<uid_t> uids) {
    CallerPolicy policy;
    policy.anyone_ = false;
    policy.uids_ = std::move(uids);
    return policy;
}

bool CallerPolicy::admits(uid_t uid) const {
    return anyone_ || std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
}

status_t ServiceHost::addService(const String16& name, const sp<LocalObject>& object) {
    return addService(name, object, CallerPolicy::anyone());
}

status_t ServiceHost::addService(const String16& name, const sp<LocalObject>& object,
                                 CallerPolicy policy) {
    State& state = *state_;
    if (!state.registry) return ERR_BAD_VALUE;
    if (!object || !isValidServiceName(name)) return ERR_BAD_VALUE;
    const uint32_t handle = state.nextHandle++;
    state.objects.emplace(handle, State::Served{object, std::move(policy)});
    const status_t status = state.registry->registerEndpoint(name, handle, state.endpoint->name());
    if (status != OK) state.objects.erase(handle);
    return status;
}

status_t ServiceHost::stopOnTerminationSignals() {
    State& state = *state_;
    if (state.initStatus != OK) return state.initStatus;
    if (state.signals) return OK;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) return ERR_BAD_VALUE;
    state.signals.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!state.signals) return statusFromErrno(errno, ERR_NO_MEMORY);
    return state.loop.watch(state.signals.get(), EPOLLIN,
                            [&state](uint32_t) {
                                signalfd_siginfo info{};
                                while (read(state.signals.get(), &info, sizeof(info)) > 0) {
                                }
                                state.loop.stop();
                            },
                            &state.signalToken);
}

status_t ServiceHost::run() {
    State& state = *state_;
    if (!state.registry) return ERR_BAD_VALUE;
    state.endStatus = OK;
    status_t status = OK;
    state.clientTables->loopThread.store(std::this_thread::get_id());
    if (!state.stopRequested.load()) status = state.loop.run();
    state.clientTables->loopThread.store(std::thread::id());
    // A stop request is consumed by the run it ended.
    uint64_t count = 0;
    while (read(state.wake.get(), &count, sizeof(count)) > 0) {
    }
    state.stopRequested.store(false);
    return status != OK ? status : state.endStatus;
}

void ServiceHost::requestStop() {
    // Only async-signal-safe operations: a lock-free store and write(2).
    state_->stopRequested.store(true);
    const uint64_t one = 1;
    if (state_->wake) (void)!write(state_->wake.get(), &one, sizeof(one));
}

void ServiceHost::post(std::function<void()> work) {
    (void)state_->calls.mailbox()->post(std::move(work));
}

status_t ServiceHost::invokeAsync(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                                  ReplyCallback done) {
    return invokeAsync(target, code, request, CallOptions{}, std::move(done));
}

status_t ServiceHost::invokeAsync(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                                  const CallOptions& options, ReplyCallback done) {
    const auto* remote = dynamic_cast<const RemoteObject*>(target.get());
    if (const auto* client = remote != nullptr ? dynamic_cast<const ClientPeer*>(remote->connection().get())
                                               : nullptr) {
        // A client's object is reached over that client's connection, by
        // the host it was passed to.
        if (!client->ofHost(state_->clientTables.get()) || !done) return ERR_BAD_VALUE;
        return state_->callClient(client->connection(), remote->tableId(), remote->number(), code,
                                  request, transactionDeadline(options.timeout), std::move(done));
    }
    return state_->calls.invoke(target, code, request, options, std::move(done));
}

status_t ServiceHost::watchDeath(const sp<IBinder>& target, std::function<void()> onDeath,
                                 uint64_t* watch) {
    auto* watchable = dynamic_cast<DeathWatchable*>(target.get());
    if (watchable == nullptr || !onDeath) return ERR_BAD_VALUE;
    State* state = state_.get();
    // Fired on whichever thread sees the peer go; the callback runs on the
    // loop, unless the watch was forgotten meanwhile.
    auto idCell = std::make_shared<uint64_t>(0);
    const uint64_t id = death_watches::add(
        [state, mailbox = state->calls.mailbox(), idCell, onDeath = std::move(onDeath)] {
            (void)mailbox->post([state, id = *idCell, onDeath] {
                if (state->liveWatches.erase(id) > 0) onDeath();
            });
        });
    *idCell = id;
    state->liveWatches.insert(id);
    if (watch != nullptr) *watch = id;
    const status_t status = death_watches::attach(id, *watchable);
    if (status != OK) state->liveWatches.erase(id);
    return status;
}

void ServiceHost::unwatchDeath(uint64_t watch) {
    if (state_->liveWatches.erase(watch) == 0) return;
    death_watches::forget(watch);
}

status_t ServiceHost::watchNames(bool currentNames, std::function<void(const NameEvent&)> onEvent,
                                 std::function<void(status_t)> onEnd, uint64_t* watch) {
    State& state = *state_;
    if (!state.registry) return ERR_BAD_VALUE;
    State::Watch entry;
    if (status_t status = NameWatch::begin(state.registryPath, currentNames, &entry.watch);
        status != OK) {
        return status;
    }
    const uint64_t id = state.nextNameWatch++;
    if (status_t status = state.loop.watch(entry.watch->fd(), EPOLLIN,
                                           [&state, id](uint32_t) { state.onNameEvents(id); },
                                           &entry.token);
        status != OK) {
        return status;
    }
    entry.onEvent = std::move(onEvent);
    entry.onEnd = std::move(onEnd);
    state.nameWatches.emplace(id, std::move(entry));
    if (watch != nullptr) *watch = id;
    return OK;
}

void ServiceHost::unwatchNames(uint64_t watch) {
    auto it = state_->nameWatches.find(watch);
    if (it == state_->nameWatches.end()) return;
    state_->loop.unwatch(it->second.token);
    state_->nameWatches.erase(it);
}

status_t ServiceHost::runAfter(std::chrono::milliseconds delay, std::function<void()> work,
                               uint64_t* timer) {
    return state_->addTimer(delay, std::chrono::milliseconds(0), std::move(work), timer);
}

status_t ServiceHost::runEvery(std::chrono::milliseconds period, std::function<void()> work,
                               uint64_t* timer) {
    if (period.count() < 1) return ERR_BAD_VALUE;
    return state_->addTimer(period, period, std::move(work), timer);
}

void ServiceHost::cancelTimer(uint64_t timer) { state_->cancelTimer(timer); }

status_t ServiceHost::lookupAsync(const String16& name, LookupCallback done) {
    if (!state_->registry) return ERR_BAD_VALUE;
    return state_->calls.lookup(state_->registry, name, std::move(done));
}

void ServiceHost::setLog(std::function<void(const std::string& line)> log) {
    state_->log = std::move(log);
}

std::string ServiceHost::endpointAddress() const {
    return state_->endpoint ? state_->endpoint->name() : std::string();
}

}  // namespace quarnel
