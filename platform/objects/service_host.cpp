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
#include "platform/objects/client_peer.h"
#include "platform/objects/death_watch.h"
#include "platform/objects/host_calls.h"
#include "platform/objects/passing.h"
#include "platform/objects/remote_object.h"
#include "platform/objects/reply_slot.h"
#include "platform/objects/remote_registry.h"
#include "platform/registry.h"
#include "platform/transport.h"

namespace quarnel {
struct ServiceHost::State final : FrameServer::Delegate {
    State() {
        clientHost->mailbox = calls.mailbox();
        // These run on the loop only, so while the host lives.
        clientHost->call = [this](ClientPeer& peer, uint32_t number, uint32_t code,
                                  const Parcel& request, Deadline deadline, ReplyCallback done) {
            return callClient(peer, number, code, request, deadline, std::move(done));
        };
        clientHost->send = [this](ClientPeer& peer, const std::vector<uint8_t>& frames) {
            if (server && peerOf(peer.connection()) == &peer) {
                (void)server->send(peer.connection(), frames.data(), frames.size());
            }
        };
        wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        initStatus = wake ? loop.open() : statusFromErrno(errno, ERR_NO_MEMORY);
        if (initStatus == OK) {
            initStatus = loop.watch(wake.get(), EPOLLIN, [this](uint32_t) { loop.stop(); }, &wakeToken);
        }
    }

    status_t onConnect(uint64_t id, const PeerCredentials& peer) override {
        if (!connections.add(peer.uid)) return ERR_LIMIT;
        peers.emplace(id, sp<ClientPeer>::make(clientHost, id, peer.uid));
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
        const auto it = peers.find(id);
        if (it == peers.end()) return;
        const sp<ClientPeer> client = std::move(it->second);
        peers.erase(it);
        // The caller is gone (it died, or closed the connection): every
        // reply deferred for the connection is dropped, and completions
        // ignored. Their owners hear of it from the loop's next turn, not
        // from inside the server's bookkeeping.
        for (auto& [requestId, slot] : client->deferred) {
            if (std::function<void()> gone = slot->close()) loop.post(std::move(gone));
        }
        client->deferred.clear();
        // The calls this host made to the client's objects fail, in the
        // loop's next turn.
        for (ClientPeer::OutgoingCall& call : client->outgoing.clear()) {
            loop.cancelTimer(call.timer);
            loop.post([done = std::move(call.done)] { done(ERR_DEAD_OBJECT, deadReply()); });
        }
        // And so are the references passed over its connection, both ways;
        // the watches of the client's objects fire (their callbacks come
        // from the loop's next turn).
        std::vector<std::pair<sp<LocalObject>, bool>> dropped;
        for (const uint64_t watch : client->close(&dropped)) death_watches::fire(watch);
        for (const auto& [object, unreferenced] : dropped) {
            if (unreferenced) PassedObjects::tellUnreferenced(*object);
        }
    }

    static Parcel deadReply() {
        Parcel reply;
        reply.setError(ERR_DEAD_OBJECT);
        return reply;
    }

    // The peer of client connection `id`; null once it closed.
    ClientPeer* peerOf(uint64_t id) const {
        const auto it = peers.find(id);
        return it == peers.end() ? nullptr : it->second.get();
    }

    // The host's death watches not yet fired nor forgotten (death_watches
    // ids): a callback posted to the loop runs only while its id is here.
    std::set<uint64_t> liveWatches;

    // Sends a TRANSACT to the client's object `number` over its
    // connection; `done` runs on the loop with the answer. Statuses as
    // invokeAsync().
    status_t callClient(ClientPeer& peer, uint32_t number, uint32_t code, const Parcel& request,
                        Deadline deadline, ReplyCallback done) {
        const uint64_t connection = peer.connection();
        if (peerOf(connection) != &peer || !server) return ERR_DEAD_OBJECT;
        if (request.dataSize() > Parcel::kMaxDataSize) return ERR_TOO_LARGE;
        if (peer.outgoing.full()) return ERR_LIMIT;
        std::vector<uint8_t> data;
        if (request.objectCount() > 0) {
            if (status_t status = peer.encode(request, &data, exportLimit(peer)); status != OK) return status;
        } else {
            data.assign(request.data(), request.data() + request.dataSize());
        }
        const uint32_t id = peer.outgoing.nextId();
        std::vector<uint8_t> frame;
        const wire::Transaction transaction{wire::kPassedObjectBit | number, code, 0, data.data(),
                                            data.size()};
        if (status_t status = wire::encodeTransactHead(&frame, id, transaction); status != OK) {
            return status;
        }
        frame.insert(frame.end(), data.begin(), data.end());
        if (server->send(connection, frame.data(), frame.size()) != OK) return ERR_DEAD_OBJECT;
        const uint64_t timer =
            loop.runAt(deadline, [this, connection, id] { clientCallTimedOut(connection, id); });
        peer.outgoing.add(id, ClientPeer::OutgoingCall{std::move(done), timer});
        return OK;
    }

    void clientCallTimedOut(uint64_t connection, uint32_t id) {
        ClientPeer* peer = peerOf(connection);
        if (peer == nullptr) return;
        std::optional<ClientPeer::OutgoingCall> call = peer->outgoing.remove(id);
        if (!call) return;
        peer->outgoing.abandon(id);
        Parcel reply;
        reply.setError(ERR_TIMED_OUT);
        call->done(ERR_TIMED_OUT, reply);
    }

    // A client's answer to a call this host made to one of its objects.
    Outcome onClientReply(uint64_t id, const wire::FrameView& frame) {
        wire::ReplyView answer;
        ClientPeer* peer = peerOf(id);
        if (wire::decodeReply(frame, &answer) != OK || peer == nullptr) return Outcome::close(ERR_PROTOCOL);
        std::vector<wire::Release> giveBack;
        ClientPeer::OutgoingCall call;
        const auto match = peer->outgoing.match(frame.header.id, &call);
        if (match == CallTable<ClientPeer::OutgoingCall>::Match::Late) {
            // Nobody waits for it: the objects in it are not taken.
            if (answer.status == OK) PassedObjects::holdsIn(answer.payload, answer.payloadSize, &giveBack);
            sendReleases(id, giveBack);
            return Outcome::none();
        }
        if (match == CallTable<ClientPeer::OutgoingCall>::Match::Unasked) return Outcome::close(ERR_PROTOCOL);
        ReplyCallback done = std::move(call.done);
        loop.cancelTimer(call.timer);
        Parcel reply;
        status_t status = answer.status;
        if (status != OK) {
            (void)reply.setError(status, answer.message);
        } else {
            status = peer->decode(answer.payload, answer.payloadSize, &reply, &giveBack, importLimit(*peer));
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

    // A client gives back references to objects this host passed it: only
    // holds it has, of objects passed over its own connection.
    Outcome onRelease(uint64_t id, const wire::FrameView& frame) {
        wire::Release given;
        sp<LocalObject> dropped;
        bool unreferenced = false;
        ClientPeer* peer = peerOf(id);
        if (peer == nullptr || wire::decodeRelease(frame, &given) != OK ||
            peer->release(given, &dropped, &unreferenced) != OK) {
            return Outcome::close(ERR_PROTOCOL);
        }
        if (unreferenced) PassedObjects::tellUnreferenced(*dropped);
        return Outcome::none();
    }

    // A client says that one of its objects passed over its connection
    // reaches nothing any more: the watches of its proxy fire. A number the
    // host holds no proxy of (a RELEASE crossed the frame) is no fault.
    Outcome onDead(uint64_t id, const wire::FrameView& frame) {
        uint32_t reference = 0;
        ClientPeer* peer = peerOf(id);
        if (peer == nullptr || wire::decodeDead(frame, &reference) != OK) return Outcome::close(ERR_PROTOCOL);
        for (const uint64_t watch : peer->markDead(reference)) death_watches::fire(watch);
        return Outcome::none();
    }

    // How many more of its objects `peer` may pass the host: what its
    // user's other connections leave of kMaxObjectsPerUid.
    size_t importLimit(ClientPeer& peer) {
        size_t held = 0;
        for (const auto& [id, other] : peers) {
            if (other.get() != &peer && other->uid() == peer.uid()) held += other->importCount();
        }
        return held >= kMaxObjectsPerUid ? 0 : kMaxObjectsPerUid - held;
    }

    // How many of the host's objects `peer` may hold: what its user's other
    // connections leave of kMaxPassedObjectsPerUid, and the others of
    // kMaxPassedObjects.
    size_t exportLimit(ClientPeer& peer) {
        size_t ofUser = 0;
        size_t inAll = 0;
        for (const auto& [id, other] : peers) {
            if (other.get() == &peer) continue;
            const size_t count = other->exportCount();
            inAll += count;
            if (other->uid() == peer.uid()) ofUser += count;
        }
        const size_t userRoom = ofUser >= kMaxPassedObjectsPerUid ? 0 : kMaxPassedObjectsPerUid - ofUser;
        const size_t allRoom = inAll >= kMaxPassedObjects ? 0 : kMaxPassedObjects - inAll;
        return std::min(userRoom, allRoom);
    }

    // The REPLY's status and payload for a handler's answer to a client of
    // connection `id`, on the loop.
    status_t encodeAnswer(uint64_t id, status_t status, const Parcel& reply,
                          std::vector<uint8_t>* payload) {
        if (status == OK && reply.objectCount() > 0) {
            // The host's objects go by their numbers on the client's
            // connection, and the client's own back to it; anything else
            // cannot reach the client.
            ClientPeer* peer = peerOf(id);
            status = peer == nullptr ? ERR_DEAD_OBJECT : peer->encode(reply, payload, exportLimit(*peer));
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
                        const ClientPeer* peer = peerOf(connection);
                        if (peer == nullptr || peer->deferred.count(requestId) == 0) return;  // the caller is gone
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
        if (ClientPeer* peer = peerOf(connection)) peer->deferred[requestId] = slot;
        return slot;
    }

    void finishDeferred(uint64_t connection, uint32_t requestId, status_t status,
                        const std::vector<uint8_t>& payload) {
        if (ClientPeer* peer = peerOf(connection)) peer->deferred.erase(requestId);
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
            if (ClientPeer* client = peerOf(connection)) object = client->exported(transaction.handle);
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
            ClientPeer* client = peerOf(connection);
            const status_t status =
                client == nullptr ? ERR_DEAD_OBJECT
                                  : client->decode(transaction.data, transaction.dataSize, &request,
                                                   &notTaken, importLimit(*client));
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
    // What the client connections share with the host, and each one's
    // peer: the objects passed over it both ways, the host's calls to the
    // client's objects, the replies deferred.
    std::shared_ptr<ClientPeer::Host> clientHost = std::make_shared<ClientPeer::Host>();
    std::unordered_map<uint64_t, sp<ClientPeer>> peers;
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
    // Replies still deferred can reach nobody now, and the clients'
    // references go; their objects are let go here, outside the lock their
    // proxies take. Watches of the clients' objects nobody can hear any
    // more are forgotten, of this host's and of others'.
    std::vector<std::pair<sp<LocalObject>, bool>> dropped;
    std::vector<uint64_t> clientWatches;
    for (auto& [id, peer] : state_->peers) {
        for (auto& [request, slot] : peer->deferred) slot->closeQuietly();
        for (const uint64_t watch : peer->close(&dropped)) clientWatches.push_back(watch);
    }
    state_->peers.clear();
    dropped.clear();
    for (const uint64_t watch : clientWatches) death_watches::forget(watch);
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
    state.clientHost->loopThread.store(std::this_thread::get_id());
    if (!state.stopRequested.load()) status = state.loop.run();
    state.clientHost->loopThread.store(std::thread::id());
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
    if (auto* client = remote != nullptr ? dynamic_cast<ClientPeer*>(remote->connection().get()) : nullptr) {
        // A client's object is reached over that client's connection, by
        // the host it was passed to.
        if (!client->ofHost(state_->clientHost.get()) || !done) return ERR_BAD_VALUE;
        return state_->callClient(*client, remote->number(), code, request,
                                  transactionDeadline(options.timeout), std::move(done));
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
