// SPDX-License-Identifier: Apache-2.0
// Objects a service passes to its clients in replies: the client calls
// them over the connection they came on, gets one proxy per object, gives
// them back when it lets them go, and cannot reach what it was not given.
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <vector>

#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::seconds;

class Passing : public SystemTest {
protected:
    // The factory of test_services, served by a process of its own.
    ::testing::AssertionResult startFactory(ChildProcess** child = nullptr) {
        if (auto started = startRegistry(); !started) return started;
        if (auto started = startServices({"factory=factory"}, child); !started) return started;
        factory_ = client()->lookupService(String16("factory"));
        if (!factory_) return ::testing::AssertionFailure() << "no factory";
        return ::testing::AssertionSuccess();
    }

    // What `code` of the factory answers, and the first object in it.
    sp<IBinder> objectFrom(uint32_t code, Parcel* reply, const Parcel& request = Parcel()) {
        sp<IBinder> object;
        if (factory_->invoke(code, request, reply, 0) != OK || reply->readStrongBinder(&object) != OK) {
            return nullptr;
        }
        return object;
    }

    sp<IBinder> factory_;
};

TEST_F(Passing, AClientCallsAPassedObjectAndItsOwnerHearsWhenItIsLetGo) {
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startFactory(&services));
    Parcel reply;
    sp<IBinder> session = objectFrom(1, &reply);
    ASSERT_TRUE(session);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { object #1 }");
    Parcel answer;
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), OK);
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), OK);
    EXPECT_EQ(dumpOf(answer), "Parcel(8 bytes) { i32 2 }");  // the same object both times

    // The last reference goes: the service learns that nobody holds it.
    session.clear();
    reply.clear();
    EXPECT_TRUE(waitForOutput(services, "unreferenced"));
    // quarnel shows what it got, and lets it go as it exits.
    EXPECT_EQ(quarnel({"call", "factory", "1"}).out, "Result: Parcel(8 bytes) { object #1 }\n");
}

TEST_F(Passing, OneObjectIsOneProxyAndGoesBackAsItself) {
    ASSERT_TRUE(startFactory());
    Parcel twice;
    const sp<IBinder> first = objectFrom(2, &twice);
    sp<IBinder> second;
    ASSERT_EQ(twice.readStrongBinder(&second), OK);
    Parcel again;
    const sp<IBinder> third = objectFrom(2, &again);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first.get(), third.get());

    // Passed back, it is the service's own object again; another session
    // is not.
    Parcel request;
    ASSERT_EQ(request.writeStrongBinder(first), OK);
    Parcel answer;
    ASSERT_EQ(factory_->invoke(3, request, &answer, 0), OK);
    EXPECT_EQ(answer.readInt32(), 1);
    Parcel other;
    const sp<IBinder> fresh = objectFrom(1, &other);
    Parcel otherRequest;
    ASSERT_EQ(otherRequest.writeStrongBinder(fresh), OK);
    ASSERT_EQ(factory_->invoke(3, otherRequest, &answer, 0), OK);
    EXPECT_EQ(answer.readInt32(), 0);
}

TEST_F(Passing, PassedObjectsDieWithTheirServiceAndLimitsHold) {
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startFactory(&services));
    // More objects than one connection may pass: refused by the service.
    Parcel many;
    EXPECT_EQ(factory_->invoke(4, Parcel(), &many, 0), ERR_LIMIT);
    Parcel reply;
    const sp<IBinder> session = objectFrom(1, &reply);
    ASSERT_TRUE(session);
    // A program without a host hears of it on the library's thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool dead = false;
    uint64_t forgotten = 0;
    ASSERT_EQ(watchDeath(session, [&] {
        std::lock_guard lock(mutex);
        dead = true;
        changed.notify_all();
    }, nullptr), OK);
    ASSERT_EQ(watchDeath(session, [] { ADD_FAILURE() << "a watch forgotten fired"; }, &forgotten), OK);
    unwatchDeath(forgotten);
    // So is the death of the service a lookup found.
    bool serviceDead = false;
    ASSERT_EQ(watchDeath(factory_, [&] {
        std::lock_guard lock(mutex);
        serviceDead = true;
        changed.notify_all();
    }, nullptr), OK);
    services->signal(SIGKILL);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, seconds(10), [&] { return dead && serviceDead; }));
    }
    Parcel answer;
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), ERR_DEAD_OBJECT);
    // It stays dead: its number means nothing on any other connection.
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), ERR_DEAD_OBJECT);
}

// A host passes on the proxies of two other processes' objects in a reply:
// the client gets one proxy each, however often it asks, and its calls reach
// the objects; letting go reaches the owner along the chain, and when the
// host in the middle dies its client's proxy dies and the owner is let go.
TEST_F(Passing, AProxyPassedOnReachesItsObjectAndReleaseAndDeathTravelAlongTheChain) {
    ChildProcess* first = nullptr;
    ChildProcess* second = nullptr;
    ChildProcess* middle = nullptr;
    ASSERT_TRUE(startFactory(&first));
    ASSERT_TRUE(startServices({"other=factory"}, &second));
    ASSERT_TRUE(startServices({"middle=middle"}, &middle));
    const sp<IBinder> holder = client()->lookupService(String16("middle"));
    ASSERT_TRUE(holder);
    Parcel reply;
    ASSERT_EQ(holder->invoke(1, Parcel(), &reply, 0), OK);
    Parcel again;
    ASSERT_EQ(holder->invoke(1, Parcel(), &again, 0), OK);
    sp<IBinder> session = reply.objectAt(1);
    const sp<IBinder> otherSession = reply.objectAt(2);
    ASSERT_TRUE(session && otherSession);
    EXPECT_NE(session.get(), otherSession.get());
    EXPECT_EQ(again.objectAt(1).get(), session.get());
    Parcel answer;
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), OK);
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), OK);
    EXPECT_EQ(dumpOf(answer), "Parcel(8 bytes) { i32 2 }");

    // The middle keeps nothing of its own: the client's release reaches
    // the owner.
    ASSERT_EQ(holder->invoke(2, Parcel(), &answer, 0), OK);
    session.clear();
    reply.clear();
    again.clear();
    EXPECT_TRUE(waitForOutput(first, "unreferenced"));

    std::mutex mutex;
    std::condition_variable changed;
    bool dead = false;
    ASSERT_EQ(watchDeath(otherSession, [&] {
        std::lock_guard lock(mutex);
        dead = true;
        changed.notify_all();
    }, nullptr), OK);
    EXPECT_FALSE(waitForOutput(second, "unreferenced", std::chrono::milliseconds(0)));
    middle->signal(SIGKILL);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, seconds(10), [&] { return dead; }));
    }
    EXPECT_EQ(otherSession->invoke(1, Parcel(), &answer, 0), ERR_DEAD_OBJECT);
    EXPECT_TRUE(waitForOutput(second, "unreferenced"));
}

// A peer that forges references or handles gets ERR_BAD_VALUE, and one that
// gives back holds it does not have loses its connection; nobody else
// notices.
TEST_F(Passing, ForgedReferencesAreRefused) {
    ASSERT_TRUE(startFactory());
    const wire::EndpointRef ref = endpointOf("factory");
    RawPeer peer(ref.address);
    ASSERT_TRUE(peer.connected());
    wire::FrameHeader header;
    Bytes body;
    // A handle nobody passed it.
    ASSERT_TRUE(peer.send(frame(wire::FrameType::Transact, 1,
                                transactBody(wire::kPassedObjectBit | 1, 1, Parcel()))));
    ASSERT_EQ(peer.readFrame(seconds(10), &header, &body), OK);
    EXPECT_EQ(replyStatus(body), ERR_BAD_VALUE);
    // A reference to an object of the service's that it was never given.
    Bytes forged = transactBody(ref.handle, 3, Parcel());
    wire::Writer writer(&forged);
    writer.u32(static_cast<uint32_t>(ValueKind::Object));
    writer.u32(1);
    ASSERT_TRUE(peer.send(frame(wire::FrameType::Transact, 2, forged)));
    ASSERT_EQ(peer.readFrame(seconds(10), &header, &body), OK);
    EXPECT_EQ(replyStatus(body), ERR_BAD_VALUE);
    // The death of an object of its own the service holds none of: no fault.
    Bytes dead;
    wire::encodeDead(&dead, wire::kPassedObjectBit | 1);
    ASSERT_TRUE(peer.send(dead));
    ASSERT_TRUE(peer.send(frame(wire::FrameType::Transact, 3,
                                transactBody(ref.handle, INTERFACE_QUERY_CODE, Parcel()))));
    ASSERT_EQ(peer.readFrame(seconds(10), &header, &body), OK);
    EXPECT_EQ(replyStatus(body), OK);
    // Holds it never got.
    Bytes release;
    wire::encodeRelease(&release, wire::Release{wire::kPassedObjectBit | 1, 1});
    ASSERT_TRUE(peer.send(release));
    EXPECT_TRUE(peer.closedWithin(seconds(10)));
    EXPECT_EQ(quarnel({"call", "factory", "1"}).out, "Result: Parcel(8 bytes) { object #1 }\n");
}

TEST_F(Passing, AClientRefusesForgedAndExcessReferencesAndGivesTheirHoldsBack) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* raw = nullptr;
    ASSERT_TRUE(startServices({"--raw", "forges=forges"}, &raw));
    const sp<IBinder> forges = client()->lookupService(String16("forges"));
    ASSERT_TRUE(forges);
    Parcel reply;
    EXPECT_EQ(forges->invoke(1, Parcel(), &reply, 0), ERR_BAD_VALUE);
    EXPECT_EQ(forges->invoke(2, Parcel(), &reply, 0), ERR_LIMIT);
    EXPECT_TRUE(waitForOutput(raw, "released 1025"));
}

// An object of a client's own, passed to a service that calls it back.
class Listener final : public LocalObject {
public:
    Listener() : LocalObject(String16("quarnel.demo.ICounterSubscriber")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override { return OK; }
};

// The counter's answer to code `code` (5 subscribe, 6 unsubscribe) for
// `object`: the number of subscribers, or -1.
int32_t subscription(const sp<IBinder>& counter, uint32_t code, const sp<IBinder>& object,
                     status_t* status = nullptr) {
    Parcel request;
    Parcel reply;
    status_t result = request.writeInterfaceToken(String16("quarnel.demo.ICounter"));
    if (result == OK) result = request.writeStrongBinder(object);
    if (result == OK) result = counter->invoke(code, request, &reply, 0);
    if (status != nullptr) *status = result;
    return result == OK ? reply.readInt32() : -1;
}

// Three clients without a host subscribe to the counter, which calls them
// over their own connections: one killed is dropped, one that unsubscribes
// is called no more and hears that it is let go, one stays.
TEST_F(Passing, ACounterCallsItsSubscribersBackUntilTheyGo) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    ChildProcess* stays = nullptr;
    ChildProcess* killed = nullptr;
    ChildProcess* leaves = nullptr;
    ASSERT_TRUE(startServices({"--subscribe", "counter"}, &stays));
    ASSERT_TRUE(startServices({"--subscribe", "counter"}, &killed));
    ASSERT_TRUE(startServices({"--subscribe", "counter"}, &leaves));
    EXPECT_EQ(quarnel({"call", "counter", "2", "i32", "5"}).out, "Result: Parcel(8 bytes) { i32 5 }\n");
    for (ChildProcess* child : {stays, killed, leaves}) EXPECT_TRUE(waitForOutput(child, "event 5"));

    killed->signal(SIGKILL);
    (void)killed->wait(std::chrono::seconds(10));
    // The counter learns of it: unsubscribing an object it never had
    // answers how many are left.
    const sp<IBinder> counter = client()->lookupService(String16("counter"));
    ASSERT_TRUE(counter);
    const sp<IBinder> stranger = sp<Listener>::make();
    int32_t left = -1;
    EXPECT_TRUE(eventually([&] { return (left = subscription(counter, 6, stranger)) == 2; }));
    EXPECT_EQ(left, 2);

    leaves->signal(SIGUSR1);
    EXPECT_TRUE(waitForOutput(leaves, "unsubscribed 1"));
    EXPECT_TRUE(waitForOutput(leaves, "unreferenced"));
    EXPECT_EQ(quarnel({"call", "counter", "2", "i32", "2"}).out, "Result: Parcel(8 bytes) { i32 7 }\n");
    EXPECT_TRUE(waitForOutput(stays, "event 7"));
    EXPECT_FALSE(waitForOutput(leaves, "event 7", std::chrono::milliseconds(0)));
}

// A raw peer's subscription of its object `number` to the counter at
// `ref`: the status of the REPLY, past the calls and RELEASE frames the
// counter sends meanwhile.
status_t subscribeRaw(RawPeer& peer, const wire::EndpointRef& ref, uint32_t number) {
    Parcel header;
    EXPECT_EQ(header.writeInterfaceToken(String16("quarnel.demo.ICounter")), OK);
    Bytes body = transactBody(ref.handle, 5, header);
    wire::Writer writer(&body);
    writer.u32(static_cast<uint32_t>(ValueKind::Object));
    writer.u32(wire::kPassedObjectBit | number);
    if (!peer.send(frame(wire::FrameType::Transact, number, body))) return ERR_DEAD_OBJECT;
    wire::FrameHeader got;
    Bytes answer;
    do {
        if (peer.readFrame(seconds(10), &got, &answer) != OK) return ERR_DEAD_OBJECT;
    } while (got.type != wire::FrameType::Reply);
    return replyStatus(answer);
}

// Seven users take 32 subscribers each, their share: an eighth finds the
// others' part full, and root still subscribes.
TEST_F(Passing, EachUserHasAShareOfTheCountersSubscribersAndRootKeepsRoom) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const wire::EndpointRef ref = endpointOf("counter");
    std::vector<std::unique_ptr<RawPeer>> users;
    for (uid_t uid = 65520; uid < 65527; ++uid) {
        users.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(users.back()->connectAs(uid, ref.address));
        for (uint32_t number = 1; number <= 32; ++number) {
            ASSERT_EQ(subscribeRaw(*users.back(), ref, number), OK) << uid << " " << number;
        }
        EXPECT_EQ(subscribeRaw(*users.back(), ref, 33), ERR_LIMIT);
    }
    RawPeer late;
    ASSERT_TRUE(late.connectAs(65527, ref.address));
    EXPECT_EQ(subscribeRaw(late, ref, 1), ERR_LIMIT);
    const sp<IBinder> counter = client()->lookupService(String16("counter"));
    ASSERT_TRUE(counter);
    EXPECT_EQ(subscription(counter, 5, sp<Listener>::make()), 225);
}

// A subscriber that answers none of its calls is dropped once eight
// changes wait for it, instead of holding its place.
TEST_F(Passing, ACounterDropsASubscriberThatDoesNotKeepUp) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    const wire::EndpointRef ref = endpointOf("counter");
    RawPeer silent(ref.address);
    ASSERT_EQ(subscribeRaw(silent, ref, 1), OK);
    const sp<IBinder> counter = client()->lookupService(String16("counter"));
    ASSERT_TRUE(counter);
    const sp<IBinder> stranger = sp<Listener>::make();
    EXPECT_EQ(subscription(counter, 6, stranger), 1);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(quarnel({"call", "counter", "2", "i32", "1"}).status, 0);
    }
    EXPECT_EQ(subscription(counter, 6, stranger), 0);
}

// An object of a client's own that counts how often it was let go.
class Counted final : public LocalObject {
public:
    Counted() : LocalObject(String16("quarnel.test.ICounted")) {}
    std::atomic<int> unreferenced{0};

protected:
    void onUnreferenced() override { ++unreferenced; }
};

// A call whose deadline passes ends alone: the objects passed over its
// connection, both ways, stay, and the connection serves on.
TEST_F(Passing, ADeadlineEndsTheCallAndNotTheConnection) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"factory=factory", "slow=slow"}));
    factory_ = client()->lookupService(String16("factory"));
    const sp<IBinder> slow = client()->lookupService(String16("slow"));
    ASSERT_TRUE(factory_ && slow);
    Parcel reply;
    const sp<IBinder> session = objectFrom(1, &reply);
    ASSERT_TRUE(session);
    const sp<Counted> mine = sp<Counted>::make();
    Parcel kept;
    ASSERT_EQ(kept.writeStrongBinder(mine), OK);
    ASSERT_EQ(factory_->invoke(5, kept, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 1);

    EXPECT_EQ(slow->invoke(500, Parcel(), &reply, CallOptions{std::chrono::milliseconds(50)}),
              ERR_TIMED_OUT);
    // Once the service answers again, the session it passed still answers
    // and it still holds the object passed to it.
    Parcel answer;
    EXPECT_TRUE(eventually([&] { return session->invoke(1, Parcel(), &answer, 0) == OK; }));
    EXPECT_EQ(dumpOf(answer), "Parcel(8 bytes) { i32 1 }");
    ASSERT_EQ(factory_->invoke(5, Parcel(), &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 1);
    EXPECT_EQ(mine->unreferenced.load(), 0);
    EXPECT_EQ(slow->invoke(1, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 1 }");
}

// An object of a client's own whose handler waits until it is let go on.
class Blocking final : public LocalObject {
public:
    Blocking() : LocalObject(String16("quarnel.demo.ICounterSubscriber")) {}
    void waitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, seconds(10), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, seconds(10), [&] { return released_; });
        return OK;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// A callback that takes its time holds up none of its process's calls to
// the service that called it.
TEST_F(Passing, ASlowCallbackHoldsUpNoCallOfItsClient) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    const sp<IBinder> counter = client()->lookupService(String16("counter"));
    ASSERT_TRUE(counter);
    const sp<Blocking> listener = sp<Blocking>::make();
    ASSERT_EQ(subscription(counter, 5, listener), 1);
    Parcel add;
    ASSERT_EQ(add.writeInterfaceToken(String16("quarnel.demo.ICounter")), OK);
    ASSERT_EQ(add.writeInt32(1), OK);
    Parcel reply;
    ASSERT_EQ(counter->invoke(2, add, &reply, 0), OK);
    listener->waitEntered();
    setCallTimeout(seconds(3));
    EXPECT_EQ(counter->invoke(2, add, &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 2 }");
    listener->release();
    EXPECT_EQ(subscription(counter, 6, listener), 0);
}

// The objects the clients of one user make a host keep are bounded over
// all their connections, not only per connection.
TEST_F(Passing, AHostKeepsAtMostItsShareOfObjectsPerUser) {
    ASSERT_TRUE(startFactory());
    const wire::EndpointRef ref = endpointOf("factory");
    // A request to keep `count` objects of the caller's.
    auto keep = [&](uint32_t count) {
        Bytes body = transactBody(ref.handle, 5, Parcel());
        wire::Writer writer(&body);
        for (uint32_t i = 1; i <= count; ++i) {
            writer.u32(static_cast<uint32_t>(ValueKind::Object));
            writer.u32(wire::kPassedObjectBit | i);
        }
        return frame(wire::FrameType::Transact, 1, body);
    };
    std::vector<std::unique_ptr<RawPeer>> peers;
    wire::FrameHeader header;
    Bytes body;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<RawPeer>(ref.address));
        ASSERT_TRUE(peers.back()->send(keep(1024)));
        ASSERT_EQ(peers.back()->readFrame(seconds(10), &header, &body), OK);
        ASSERT_EQ(replyStatus(body), OK);
    }
    RawPeer fifth(ref.address);
    ASSERT_TRUE(fifth.send(keep(1)));
    // The holds of the refused request come back first.
    ASSERT_EQ(fifth.readFrame(seconds(10), &header, &body), OK);
    EXPECT_EQ(header.type, wire::FrameType::Release);
    ASSERT_EQ(fifth.readFrame(seconds(10), &header, &body), OK);
    EXPECT_EQ(replyStatus(body), ERR_LIMIT);
    // One user's connection closing makes room again.
    peers.pop_back();
    bool broken = false;
    const bool kept = eventually([&] {
        if (!fifth.send(keep(1))) return broken = true;
        do {
            if (fifth.readFrame(seconds(10), &header, &body) != OK) return broken = true;
        } while (header.type == wire::FrameType::Release);
        return replyStatus(body) == OK;
    });
    ASSERT_FALSE(broken);
    EXPECT_TRUE(kept);
}

// The host's own objects held by the clients of one user are bounded over
// all their connections too.
TEST_F(Passing, AHostPassesAtMostItsShareOfObjectsToOneUser) {
    ASSERT_TRUE(startFactory());
    const wire::EndpointRef ref = endpointOf("factory");
    // `count` sessions asked for on `peer`: how many replies were OK.
    auto sessions = [&](RawPeer& peer, uint32_t count) {
        if (!peer.send(pipelinedTransacts(ref.handle, 1, count))) return -1;
        int ok = 0;
        wire::FrameHeader header;
        Bytes body;
        for (uint32_t i = 0; i < count; ++i) {
            if (peer.readFrame(seconds(10), &header, &body) != OK) return -1;
            ok += replyStatus(body) == OK;
        }
        return ok;
    };
    constexpr size_t kPerConnection = 1024;  // what one connection may hold
    const int perConnection = static_cast<int>(kPerConnection);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (size_t i = 0; i < ServiceHost::kMaxPassedObjectsPerUid / kPerConnection; ++i) {
        peers.push_back(std::make_unique<RawPeer>(ref.address));
        ASSERT_EQ(sessions(*peers.back(), perConnection), perConnection);
    }
    RawPeer another(ref.address);
    EXPECT_EQ(sessions(another, 1), 0);
    // The holds go with a connection, and make room again.
    peers.pop_back();
    EXPECT_TRUE(eventually([&] { return sessions(another, 1) == 1; }));
}

// Every request the host refuses gives back the holds of the objects it
// carried, before its answer, whatever the refusal.
TEST_F(Passing, EveryRefusedRequestGivesBackTheHoldsItCarried) {
    ASSERT_TRUE(startFactory());
    const wire::EndpointRef ref = endpointOf("factory");
    // A TRANSACT for `handle` with `flags` carrying the caller's object 1,
    // then `padding` bytes.
    auto carrying = [&](uint32_t handle, uint32_t flags, size_t padding) {
        Bytes body;
        wire::Writer writer(&body);
        writer.u32(handle);
        writer.u32(1);
        writer.u32(flags);
        writer.u32(static_cast<uint32_t>(ValueKind::Object));
        writer.u32(wire::kPassedObjectBit | 1);
        body.resize(body.size() + padding, 0);
        return frame(wire::FrameType::Transact, 1, body);
    };
    const struct {
        uint32_t handle;
        uint32_t flags;
        size_t padding;
        status_t status;
    } refusals[] = {
        {ref.handle, 1, 0, ERR_BAD_VALUE},                        // flags
        {ref.handle + 100, 0, 0, ERR_NOT_FOUND},                  // no such object
        {wire::kPassedObjectBit | 7, 0, 0, ERR_BAD_VALUE},        // never given
        {ref.handle, 0, Parcel::kMaxDataSize, ERR_TOO_LARGE},     // over 1 MiB
    };
    for (const auto& refusal : refusals) {
        RawPeer peer(ref.address);
        ASSERT_TRUE(peer.send(carrying(refusal.handle, refusal.flags, refusal.padding)));
        wire::FrameHeader header;
        Bytes body;
        ASSERT_EQ(peer.readFrame(seconds(10), &header, &body), OK);
        EXPECT_EQ(header.type, wire::FrameType::Release) << refusal.status;
        ASSERT_EQ(peer.readFrame(seconds(10), &header, &body), OK);
        EXPECT_EQ(replyStatus(body), refusal.status);
    }
}

// A service that calls a client's object under a handle it was never given
// is answered ERR_BAD_VALUE by the client's library, and the right handle
// reaches the object, over the connection the client's call waits on.
TEST_F(Passing, AClientAnswersOnlyTheHandlesItGave) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"--raw", "callsback=callsback"}));
    const sp<IBinder> service = client()->lookupService(String16("callsback"));
    ASSERT_TRUE(service);
    Parcel request;
    ASSERT_EQ(request.writeStrongBinder(sp<Listener>::make()), OK);
    Parcel reply;
    ASSERT_EQ(service->invoke(1, request, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), ERR_BAD_VALUE);
    EXPECT_EQ(reply.readInt32(), OK);
}

// A process's own object is one number on a connection (subscribing it
// twice is one subscription), a proxy passed on to a third process is one
// object there too, and a request may pass at most 1024 objects.
TEST_F(Passing, AClientPassesItsOwnObjectsOnlyAndWithinTheLimit) {
    ASSERT_TRUE(startFactory());
    ASSERT_TRUE(startDemoServices());
    const sp<IBinder> counter = client()->lookupService(String16("counter"));
    ASSERT_TRUE(counter);
    const sp<IBinder> listener = sp<Listener>::make();
    EXPECT_EQ(subscription(counter, 5, listener), 1);
    EXPECT_EQ(subscription(counter, 5, listener), 1);
    EXPECT_EQ(subscription(counter, 6, listener), 0);

    Parcel reply;
    const sp<IBinder> session = objectFrom(1, &reply);
    ASSERT_TRUE(session);
    // Another service's object goes on as a relay of this process's: one
    // relay, subscribed once and unsubscribed again.
    EXPECT_EQ(subscription(counter, 5, session), 1);
    EXPECT_EQ(subscription(counter, 6, session), 0);

    Parcel many;
    ASSERT_EQ(many.writeInterfaceToken(String16("quarnel.demo.ICounter")), OK);
    std::vector<sp<IBinder>> objects;
    for (int i = 0; i < 1025; ++i) {
        objects.push_back(sp<Listener>::make());
        ASSERT_EQ(many.writeStrongBinder(objects.back()), OK);
    }
    EXPECT_EQ(counter->invoke(5, many, &reply, 0), ERR_LIMIT);
    EXPECT_EQ(subscription(counter, 5, listener), 1);  // the connection serves on
}

// When the owner of an object passed on dies while the process in the middle
// lives, the middle tells the holder (DEAD): the holder's watches of its
// proxy fire, also one set afterwards, and the rest of the middle's objects
// go on. It goes the same way when the middle is a client and the holder a
// service: the counter drops the subscription of a relay whose object died.
TEST_F(Passing, TheDeathOfAnObjectPassedOnReachesItsHolder) {
    ChildProcess* first = nullptr;
    ChildProcess* second = nullptr;
    ASSERT_TRUE(startFactory(&first));
    ASSERT_TRUE(startServices({"other=factory"}, &second));
    ASSERT_TRUE(startServices({"middle=middle"}));
    ASSERT_TRUE(startDemoServices());
    const sp<IBinder> holder = client()->lookupService(String16("middle"));
    ASSERT_TRUE(holder);
    Parcel reply;
    ASSERT_EQ(holder->invoke(1, Parcel(), &reply, 0), OK);
    const sp<IBinder> session = reply.objectAt(1);
    const sp<IBinder> otherSession = reply.objectAt(2);
    ASSERT_TRUE(session && otherSession);

    std::mutex mutex;
    std::condition_variable changed;
    int deaths = 0;
    const auto heard = [&] {
        std::lock_guard lock(mutex);
        ++deaths;
        changed.notify_all();
    };
    const auto waitForDeaths = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, seconds(10), [&] { return deaths >= count; });
    };
    ASSERT_EQ(watchDeath(session, heard, nullptr), OK);
    first->signal(SIGKILL);
    EXPECT_TRUE(waitForDeaths(1));
    Parcel answer;
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), ERR_DEAD_OBJECT);
    ASSERT_EQ(watchDeath(session, heard, nullptr), OK);
    EXPECT_TRUE(waitForDeaths(2));
    EXPECT_EQ(otherSession->invoke(1, Parcel(), &answer, 0), OK);

    const sp<IBinder> other = client()->lookupService(String16("other"));
    const sp<IBinder> counter = client()->lookupService(String16("counter"));
    ASSERT_TRUE(other && counter);
    Parcel direct;
    sp<IBinder> own;
    ASSERT_EQ(other->invoke(1, Parcel(), &direct, 0), OK);
    ASSERT_EQ(direct.readStrongBinder(&own), OK);
    EXPECT_EQ(subscription(counter, 5, own), 1);
    second->signal(SIGKILL);
    const sp<IBinder> stranger = sp<Listener>::make();
    EXPECT_TRUE(eventually([&] { return subscription(counter, 6, stranger) == 0; }));
}

}  // namespace
}  // namespace quarnel::testing
