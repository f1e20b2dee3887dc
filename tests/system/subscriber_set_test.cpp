// SPDX-License-Identifier: Apache-2.0
// The subscriber set, driven by a feed service on a host of the test's own
// (serving on a thread against a private registry): the test passes it
// objects of its own process, which the set then calls over the test's
// connection.
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc.h"
#include "platform/subscriber_set.h"
#include "tests/support/frames.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

constexpr uint32_t ADD = 1;     // i32 uid, object: fails as add() does
constexpr uint32_t REMOVE = 2;  // object: i32 whether it was a member
constexpr uint32_t SEND = 3;    // i32 value, sent to all after the reply: i32 members
constexpr uint32_t SEND_TO = 4; // object, i32 value: i32 status of sendTo()

// A listener of the test's process: counts its calls; a failing one
// answers ERR_NO_MEMORY. (One that does not answer is a raw peer: a
// listener of this process that kept its calls waiting would hold up the
// test's own connection.)
class Listener final : public LocalObject {
public:
    enum class Kind { Answers, Fails };
    explicit Listener(Kind kind) : LocalObject(String16("quarnel.test.IListener")), kind_(kind) {}
    std::atomic<int> calls{0};
    std::atomic<int> unreferenced{0};

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        ++calls;
        return kind_ == Kind::Fails ? ERR_NO_MEMORY : OK;
    }
    void onUnreferenced() override { ++unreferenced; }

private:
    const Kind kind_;
};

// Four members, two of one user, one place kept, two calls in flight each.
class Feed final : public LocalObject {
public:
    explicit Feed(ServiceHost* host)
        : LocalObject(String16("quarnel.test.IFeed")),
          host_(host),
          set_(host, SubscriberSet::Limits{4, 2, 1, 2}) {
        set_.setOnDrop([this](const sp<IBinder>& object, status_t why) {
            std::lock_guard lock(mutex_);
            const char* left = set_.contains(object) ? " still a member" : "";
            drops_.push_back(std::to_string(why) + left);
        });
    }
    std::vector<std::string> drops() {
        std::lock_guard lock(mutex_);
        return drops_;
    }
    std::atomic<int> answered{0};

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo&) override {
        sp<IBinder> object;
        if (code == ADD) {
            const int32_t uid = request.readInt32();
            if (request.readStrongBinder(&object) != OK) return ERR_BAD_VALUE;
            const status_t added = set_.add(object, static_cast<uid_t>(uid));
            return added == OK ? reply->writeInt32(0) : added;
        }
        if (code == REMOVE) {
            if (request.readStrongBinder(&object) != OK) return ERR_BAD_VALUE;
            return reply->writeInt32(set_.remove(object) ? 1 : 0);
        }
        Parcel event;
        if (code == SEND) {
            if (event.writeInt32(request.readInt32()) != OK) return ERR_BAD_VALUE;
            const size_t before = set_.size();
            host_->post([this, event] { set_.send(1, event); });
            return reply->writeInt32(static_cast<int32_t>(before));
        }
        if (code == SEND_TO) {
            if (request.readStrongBinder(&object) != OK ||
                event.writeInt32(request.readInt32()) != OK) {
                return ERR_BAD_VALUE;
            }
            const auto done = [this](status_t status, const Parcel&) {
                if (status == OK) ++answered;
            };
            return reply->writeInt32(set_.sendTo(object, 1, event, done));
        }
        // In the host's own process: neither null nor its own objects.
        const sp<Listener> own = sp<Listener>::make(Listener::Kind::Answers);
        const bool refused =
            set_.add(nullptr, 1) == ERR_BAD_VALUE && set_.add(own, 1) == ERR_BAD_VALUE;
        return reply->writeInt32(refused ? 1 : 0);
    }

private:
    ServiceHost* host_;
    SubscriberSet set_;
    std::mutex mutex_;
    std::vector<std::string> drops_;
};

class SubscriberSetTest : public SystemTest {
protected:
    void TearDown() override {
        if (thread_.joinable()) {
            host_.requestStop();
            thread_.join();
        }
        SystemTest::TearDown();
    }

    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_TRUE(startRegistry());
        ASSERT_EQ(host_.start(registryPath()), OK);
        ASSERT_EQ(host_.addService(String16("feed"), feed_), OK);
        thread_ = std::thread([this] { EXPECT_EQ(host_.run(), OK); });
        service_ = client()->lookupService(String16("feed"));
        ASSERT_TRUE(service_);
    }

    // The feed's i32 answer to `code`, with `object` and `value` written
    // in the order the code reads them, or the call's failure.
    int32_t ask(uint32_t code, const sp<IBinder>& object = nullptr, int32_t value = 0) {
        Parcel request;
        Parcel reply;
        status_t status = OK;
        if (code == ADD || code == SEND) status = request.writeInt32(value);
        if (status == OK && object) status = request.writeStrongBinder(object);
        if (status == OK && code == SEND_TO) status = request.writeInt32(value);
        if (status == OK) status = service_->invoke(code, request, &reply, 0);
        return status == OK ? reply.readInt32() : status;
    }
    sp<Listener> listener(Listener::Kind kind = Listener::Kind::Answers) {
        return sp<Listener>::make(kind);
    }

    ServiceHost host_;
    sp<Feed> feed_ = sp<Feed>::make(&host_);
    std::thread thread_;
    sp<IBinder> service_;
};

// A user past its share, the others' part full but for the place kept,
// the whole set full; one object passed again is one member, and one that
// is removed frees its place.
TEST_F(SubscriberSetTest, EachUserHasAShareAndThePrivilegedKeepTheirPlace) {
    const int32_t own = static_cast<int32_t>(geteuid());
    const int32_t first = own == 65530 ? 65533 : 65530;
    const int32_t second = first + 1;
    const sp<Listener> again = listener();
    EXPECT_EQ(ask(ADD, again, first), 0);
    EXPECT_EQ(ask(ADD, again, first), 0);
    EXPECT_EQ(ask(ADD, listener(), first), 0);
    EXPECT_EQ(ask(ADD, listener(), first), ERR_LIMIT);
    EXPECT_EQ(ask(ADD, listener(), second), 0);
    EXPECT_EQ(ask(ADD, listener(), second), ERR_LIMIT);  // the last place is kept
    EXPECT_EQ(ask(ADD, listener(), own), 0);
    EXPECT_EQ(ask(ADD, listener(), 0), ERR_LIMIT);  // full
    // Removed, a member is let go: its object hears that no one holds it.
    EXPECT_EQ(ask(REMOVE, again), 1);
    EXPECT_TRUE(eventually([&] { return again->unreferenced == 1; }));
    EXPECT_EQ(ask(REMOVE, listener()), 0);
    EXPECT_EQ(ask(ADD, listener(), second), 0);
    EXPECT_EQ(ask(99), 1);
    EXPECT_TRUE(feed_->drops().empty());
}

// A member that leaves its calls unanswered is dropped at the call past
// its bound, one whose call fails when the failure comes; the others go
// on, and each drop is told once the member is out.
TEST_F(SubscriberSetTest, OneThatDoesNotKeepUpOrFailsIsDroppedAndToldOf) {
    const sp<Listener> good = listener();
    const sp<Listener> failing = listener(Listener::Kind::Fails);
    ASSERT_EQ(ask(ADD, good, 1), 0);
    ASSERT_EQ(ask(ADD, failing, 2), 0);
    // The silent one: a peer that passes its object 1 and reads nothing.
    const wire::EndpointRef ref = endpointOf("feed");
    RawPeer silent(ref.address);
    Parcel uid;
    ASSERT_EQ(uid.writeInt32(3), OK);
    Bytes body = transactBody(ref.handle, ADD, uid);
    wire::Writer writer(&body);
    writer.u32(static_cast<uint32_t>(ValueKind::Object));
    writer.u32(wire::kPassedObjectBit | 1);
    ASSERT_TRUE(silent.send(frame(wire::FrameType::Transact, 1, body)));
    wire::FrameHeader got;
    Bytes answer;
    ASSERT_EQ(silent.readFrame(std::chrono::seconds(10), &got, &answer), OK);
    ASSERT_EQ(replyStatus(answer), OK);

    EXPECT_EQ(ask(SEND, nullptr, 1), 3);
    ASSERT_TRUE(eventually([&] { return feed_->drops().size() == 1 && good->calls == 1; }));
    EXPECT_EQ(feed_->drops(), std::vector<std::string>{std::to_string(ERR_NO_MEMORY)});
    EXPECT_EQ(ask(SEND, nullptr, 2), 2);
    EXPECT_EQ(ask(SEND, nullptr, 3), 2);
    ASSERT_TRUE(eventually([&] { return feed_->drops().size() == 2 && good->calls == 3; }));
    EXPECT_EQ(feed_->drops(), (std::vector<std::string>{std::to_string(ERR_NO_MEMORY),
                                                        std::to_string(ERR_LIMIT)}));
    // Let go by the set, the failing one is held by no one there.
    EXPECT_TRUE(eventually([&] { return failing->unreferenced == 1; }));
    EXPECT_EQ(ask(SEND_TO, good, 4), OK);
    EXPECT_TRUE(eventually([&] { return good->calls == 4 && feed_->answered == 1; }));
    EXPECT_EQ(ask(SEND_TO, failing, 5), ERR_NOT_FOUND);
    EXPECT_EQ(good->unreferenced, 0);
}

}  // namespace
}  // namespace quarnel::testing
