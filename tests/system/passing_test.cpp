// SPDX-License-Identifier: Apache-2.0
// Objects a service passes to its clients in replies: the client calls
// them over the connection they came on, gets one proxy per object, gives
// them back when it lets them go, and cannot reach what it was not given.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>
#include <thread>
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
    EXPECT_EQ(watchDeath(factory_, [] {}, nullptr), ERR_BAD_VALUE);  // from a lookup: a host's
    services->signal(SIGKILL);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, seconds(10), [&] { return dead; }));
    }
    Parcel answer;
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), ERR_DEAD_OBJECT);
    // It stays dead: its number means nothing on any other connection.
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), ERR_DEAD_OBJECT);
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
// twice is one subscription), a proxy cannot be passed on to a third
// process, and a request may pass at most 1024 objects.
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
    status_t status = OK;
    EXPECT_EQ(subscription(counter, 5, session, &status), -1);
    EXPECT_EQ(status, ERR_BAD_VALUE);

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

}  // namespace
}  // namespace quarnel::testing
