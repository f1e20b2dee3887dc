// SPDX-License-Identifier: Apache-2.0
// What a service host does beside answering at once: calls that do not
// block its loop, death notifications, and deferred replies, with a host of
// the test's own serving on a thread against a private registry.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// What callbacks on the host's thread report, for the test's thread.
class Outcomes {
public:
    void add(const std::string& outcome) {
        std::lock_guard lock(mutex_);
        items_.push_back(outcome);
        changed_.notify_all();
    }
    // The outcomes once there are `count` (or whatever came in 10 s).
    Strings waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Strings items_;
};

std::string describe(const std::string& what, status_t status, const Parcel& reply) {
    StringTextOutput out;
    reply.print(out);
    return what + " " + std::to_string(status) + " " + out.text();
}

// Answers with i32 code, except: code 2 keeps its reply for the test to
// complete (and reports its caller's going); code 3 keeps it until `other`
// answered code 1; code 14 defers and fails; code 15 defers, answers, and
// fails.
class Front final : public LocalObject {
public:
    Front(ServiceHost* host, Outcomes* outcomes)
        : LocalObject(String16("quarnel.test.IFront")), host_(host), outcomes_(outcomes) {}
    sp<IBinder> other;

    sp<PendingReply> kept(size_t i) {
        std::lock_guard lock(mutex_);
        return kept_.at(i);
    }

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        if (code == 2) {
            std::lock_guard lock(mutex_);
            kept_.push_back(deferReply());
            kept_.back()->onCallerGone([this] { outcomes_->add("caller gone"); });
            outcomes_->add("deferred");
            return OK;
        }
        if (code == 14 || code == 15) {
            const sp<PendingReply> pending = deferReply();
            if (code == 15) pending->complete(OK, Parcel());
            return reply->setError(ERR_NO_MEMORY, String16("out of room"));
        }
        if (code == 3) {
            const sp<PendingReply> pending = deferReply();
            const status_t sent = host_->invokeAsync(
                other, 1, Parcel(), [pending](status_t status, const Parcel& answer) {
                    pending->complete(status, answer);
                });
            if (sent != OK) pending->fail(sent);
            return OK;
        }
        return reply->writeInt32(static_cast<int32_t>(code));
    }

private:
    ServiceHost* host_;
    Outcomes* outcomes_;
    std::mutex mutex_;
    std::vector<sp<PendingReply>> kept_;
};

class HostAsync : public SystemTest {
protected:
    void TearDown() override {
        if (thread_.joinable()) {
            host_.requestStop();
            thread_.join();
        }
        setCallTimeout(savedTimeout_);
        SystemTest::TearDown();
    }

    // Starts the test's host, with `front` served under "front", on its thread.
    ::testing::AssertionResult startHost() {
        if (status_t status = host_.start(registryPath()); status != OK) {
            return ::testing::AssertionFailure() << "start: " << statusToString(status);
        }
        if (status_t status = host_.addService(String16("front"), front_); status != OK) {
            return ::testing::AssertionFailure() << "addService: " << statusToString(status);
        }
        thread_ = std::thread([this] { EXPECT_EQ(host_.run(), OK); });
        return ::testing::AssertionSuccess();
    }

    sp<IBinder> lookup(const char* name) { return client()->lookupService(String16(name)); }

    ServiceHost host_;
    Outcomes outcomes_;
    sp<Front> front_ = sp<Front>::make(&host_, &outcomes_);
    std::thread thread_;
    const milliseconds savedTimeout_ = callTimeout();
};

TEST_F(HostAsync, CallsFromTheLoopAreAnsweredWithoutBlockingIt) {
    ASSERT_TRUE(startRegistry());
    // Two processes: a hung handler stalls all of its own.
    ASSERT_TRUE(startServices({"echo=echo"}));
    ASSERT_TRUE(startServices({"hangs=hangs"}));
    const sp<IBinder> echo = lookup("echo");
    const sp<IBinder> hangs = lookup("hangs");
    ASSERT_TRUE(startHost());
    const sp<IBinder> self = lookup("front");  // this very host, through its endpoint
    ASSERT_TRUE(echo && hangs && self);
    setCallTimeout(milliseconds(1000));

    host_.post([&] {
        const auto report = [&](const char* what) {
            return [this, what](status_t status, const Parcel& reply) {
                outcomes_.add(describe(what, status, reply));
            };
        };
        EXPECT_EQ(host_.invokeAsync(hangs, 3, Parcel(), report("hangs")), OK);
        EXPECT_EQ(host_.invokeAsync(echo, 7, Parcel(), report("echo")), OK);
        EXPECT_EQ(host_.invokeAsync(self, 9, Parcel(), report("self")), OK);
        EXPECT_EQ(host_.invokeAsync(front_, 5, Parcel(), report("local")), OK);
        EXPECT_EQ(host_.invokeAsync(nullptr, 1, Parcel(), report("null")), ERR_BAD_VALUE);
    });
    Strings outcomes = outcomes_.waitFor(4);
    ASSERT_EQ(outcomes.size(), 4u);
    // The hung call's answer is last: the others were served meanwhile.
    EXPECT_EQ(outcomes.back(), "hangs -110 Parcel(0 bytes, error -110 timed out) { }");
    outcomes.pop_back();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (Strings{"echo 0 Parcel(8 bytes) { i32 7 }", "local 0 Parcel(8 bytes) { i32 5 }",
                                 "self 0 Parcel(8 bytes) { i32 9 }"}));
}

TEST_F(HostAsync, DeathWatchesFireWhenTheServingProcessEnds) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startServices({"echo=echo"}, &services));
    const sp<IBinder> echo = lookup("echo");
    ASSERT_TRUE(echo);
    ASSERT_TRUE(startHost());

    host_.post([&] {
        uint64_t kept = 0;
        uint64_t dropped = 0;
        EXPECT_EQ(host_.watchDeath(echo, [&] { outcomes_.add("died"); }, &kept), OK);
        EXPECT_EQ(host_.watchDeath(echo, [&] { outcomes_.add("also died"); }, nullptr), OK);
        EXPECT_EQ(host_.watchDeath(echo, [&] { outcomes_.add("unwatched"); }, &dropped), OK);
        host_.unwatchDeath(dropped);
        EXPECT_EQ(host_.watchDeath(front_, [] {}, &dropped), ERR_BAD_VALUE);
        outcomes_.add("watching");
    });
    ASSERT_EQ(outcomes_.waitFor(1), Strings{"watching"});
    services->signal(SIGKILL);
    EXPECT_EQ(outcomes_.waitFor(3), (Strings{"watching", "died", "also died"}));

    // A process that is gone already is reported in the loop's next turn.
    host_.post([&] {
        uint64_t watch = 0;
        EXPECT_EQ(host_.watchDeath(echo, [&] { outcomes_.add("gone"); }, &watch), OK);
    });
    EXPECT_EQ(outcomes_.waitFor(4), (Strings{"watching", "died", "also died", "gone"}));
}

// A subscriber of the host's own, which reports whether the counter's
// calls reach it on the host's thread.
class LoopListener final : public LocalObject {
public:
    LoopListener(const std::thread* loop, Outcomes* outcomes)
        : LocalObject(String16("quarnel.demo.ICounterSubscriber")), loop_(loop), outcomes_(outcomes) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        outcomes_->add(std::this_thread::get_id() == loop_->get_id() ? "called on the loop"
                                                                     : "called elsewhere");
        return OK;
    }

private:
    const std::thread* loop_;
    Outcomes* outcomes_;
};

// invokeAsync carries the host's objects to another service, and reaches
// objects a service passed to the process; the calls to the host's
// objects are served on its loop.
TEST_F(HostAsync, CallsCarryObjectsToAnyServiceAndTheirCallbacksRunOnTheLoop) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    ASSERT_TRUE(startServices({"factory=factory"}));
    const sp<IBinder> counter = lookup("counter");
    const sp<IBinder> factory = lookup("factory");
    ASSERT_TRUE(counter && factory);
    ASSERT_TRUE(startHost());
    const sp<IBinder> listener = sp<LoopListener>::make(&thread_, &outcomes_);
    host_.post([&] {
        Parcel subscribe;
        ASSERT_EQ(subscribe.writeInterfaceToken(String16("quarnel.demo.ICounter")), OK);
        ASSERT_EQ(subscribe.writeStrongBinder(listener), OK);
        EXPECT_EQ(host_.invokeAsync(counter, 5, subscribe, [&](status_t status, const Parcel& reply) {
            outcomes_.add(describe("subscribed", status, reply));
            Parcel add;
            ASSERT_EQ(add.writeInterfaceToken(String16("quarnel.demo.ICounter")), OK);
            ASSERT_EQ(add.writeInt32(3), OK);
            EXPECT_EQ(host_.invokeAsync(counter, 2, add, [](status_t, const Parcel&) {}), OK);
        }), OK);
    });
    EXPECT_EQ(outcomes_.waitFor(2),
              (Strings{"subscribed 0 Parcel(8 bytes) { i32 1 }", "called on the loop"}));

    Parcel reply;
    sp<IBinder> session;
    ASSERT_EQ(factory->invoke(1, Parcel(), &reply, 0), OK);
    ASSERT_EQ(reply.readStrongBinder(&session), OK);
    host_.post([&] {
        EXPECT_EQ(host_.invokeAsync(session, 1, Parcel(), [&](status_t called, const Parcel& answer) {
            outcomes_.add(describe("session", called, answer));
        }), OK);
    });
    EXPECT_EQ(outcomes_.waitFor(3).back(), "session 0 Parcel(8 bytes) { i32 1 }");
}

TEST_F(HostAsync, ADeferredReplyHoldsUpNobodyAndIsSentWhenCompleted) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    RunResult slow;
    std::thread caller([&] { slow = quarnel({"call", "front", "2"}, milliseconds(10000)); });
    ASSERT_EQ(outcomes_.waitFor(1), Strings{"deferred"});
    // Served while the first call waits for its deferred reply.
    EXPECT_EQ(quarnel({"call", "front", "1"}).out, "Result: Parcel(8 bytes) { i32 1 }\n");
    Parcel answer;
    ASSERT_EQ(answer.writeInt32(42), OK);
    EXPECT_TRUE(front_->kept(0)->complete(OK, answer));  // from this thread, not the host's
    caller.join();
    EXPECT_EQ(slow.out, "Result: Parcel(8 bytes) { i32 42 }\n");
}

TEST_F(HostAsync, ADeferredReplyGoesWithItsCallerAndALateCompletionIsIgnored) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    EXPECT_EQ(quarnel({"call", "front", "2"}, milliseconds(300)).out,
              "Result: Parcel(0 bytes, error -110 timed out) { }\n");
    // The caller hung up at its deadline; the host lets the reply go, and
    // tells its owner (again, when asked after the fact).
    EXPECT_EQ(outcomes_.waitFor(2), (Strings{"deferred", "caller gone"}));
    const sp<PendingReply> late = front_->kept(0);
    EXPECT_FALSE(late->isOpen());
    EXPECT_FALSE(late->fail(ERR_NOT_FOUND));
    late->onCallerGone([this] { outcomes_.add("told late"); });
    EXPECT_EQ(outcomes_.waitFor(3), (Strings{"deferred", "caller gone", "told late"}));
    EXPECT_EQ(quarnel({"call", "front", "1"}).out, "Result: Parcel(8 bytes) { i32 1 }\n");
}

TEST_F(HostAsync, AHandlerGetsTheAnswerOfAServiceOfItsOwnHost) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    const sp<IBinder> self = lookup("front");  // itself, through its endpoint
    ASSERT_TRUE(self);
    // Set on the host's thread, which reads it.
    host_.post([&] {
        front_->other = self;
        outcomes_.add("set");
    });
    ASSERT_EQ(outcomes_.waitFor(1), Strings{"set"});
    EXPECT_EQ(quarnel({"call", "front", "3"}).out, "Result: Parcel(8 bytes) { i32 1 }\n");
}

TEST_F(HostAsync, AFailureReturnedAfterDeferringIsNeverLostSilently) {
    ASSERT_TRUE(startRegistry());
    host_.setLog([this](const std::string& line) { outcomes_.add(line); });
    ASSERT_TRUE(startHost());
    // Open: the failure is the answer.
    EXPECT_EQ(quarnel({"call", "front", "14"}).out,
              "Result: Parcel(0 bytes, error -12 no memory \"out of room\") { }\n");
    // Completed already: the caller has its answer, and the log hears of the rest.
    EXPECT_EQ(quarnel({"call", "front", "15"}).out, "Result: Parcel(0 bytes) { }\n");
    EXPECT_EQ(outcomes_.waitFor(1),
              Strings{"service quarnel.test.IFront: code 15 returned -12 (no memory) after its deferred "
                      "reply was completed; the failure went to nobody"});
}

TEST_F(HostAsync, TimersFireOnTheLoopUntilCancelled) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    uint64_t ticking = 0;
    host_.post([&] {
        uint64_t cancelled = 0;
        EXPECT_EQ(host_.runAfter(milliseconds(0), [&] { outcomes_.add("cancelled"); }, &cancelled), OK);
        host_.cancelTimer(cancelled);
        EXPECT_EQ(host_.runEvery(milliseconds(0), [] {}, nullptr), ERR_BAD_VALUE);
        const auto tick = [&, ticks = 0]() mutable {
            outcomes_.add("tick " + std::to_string(++ticks));
            if (ticks < 3) return;
            host_.cancelTimer(ticking);  // its own
            // Set after the next tick was due: a tick that was not
            // cancelled would come first.
            EXPECT_EQ(host_.runAfter(milliseconds(20), [&] { outcomes_.add("after"); }, nullptr), OK);
        };
        EXPECT_EQ(host_.runEvery(milliseconds(1), tick, &ticking), OK);
    });
    EXPECT_EQ(outcomes_.waitFor(4), (Strings{"tick 1", "tick 2", "tick 3", "after"}));
}

TEST(HostTimers, TimersGoWithTheirHostUncalled) {
    const auto fired = std::make_shared<int>(0);
    {
        ServiceHost host;
        uint64_t timer = 0;
        ASSERT_EQ(host.runEvery(milliseconds(1), [fired] { ++*fired; }, &timer), OK);
        ASSERT_EQ(host.runAfter(milliseconds(0), [fired] { ++*fired; }, nullptr), OK);
        host.cancelTimer(timer);
        EXPECT_EQ(fired.use_count(), 2);  // a cancelled timer lets its work go
    }
    EXPECT_EQ(fired.use_count(), 1);
    EXPECT_EQ(*fired, 0);
}

TEST_F(HostAsync, LookupsFromTheLoopFindServicesWithoutBlockingIt) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo"}));
    ASSERT_TRUE(startHost());
    host_.post([&] {
        EXPECT_EQ(host_.lookupAsync(String16("echo"),
                                    [this](status_t status, const sp<IBinder>& echo) {
                                        outcomes_.add("echo " + std::to_string(status));
                                        if (!echo) return;
                                        EXPECT_EQ(host_.invokeAsync(echo, 7, Parcel(),
                                                                    [this](status_t s, const Parcel& r) {
                                                                        outcomes_.add(describe("call", s, r));
                                                                    }),
                                                  OK);
                                    }),
                  OK);
        EXPECT_EQ(host_.lookupAsync(String16("missing"),
                                    [this](status_t status, const sp<IBinder>& none) {
                                        outcomes_.add(std::string("missing ") + statusToString(status) +
                                                      (none ? " object" : " null"));
                                    }),
                  OK);
    });
    Strings outcomes = outcomes_.waitFor(3);
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (Strings{"call 0 Parcel(8 bytes) { i32 7 }", "echo 0", "missing not found null"}));
}

// Each call from the loop has its own deadline, and replies come back in
// whatever order the service gives them, over the host's few connections.
TEST_F(HostAsync, CallsFromTheLoopEndAtTheirOwnDeadlinesAndPassEachOther) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    const sp<IBinder> self = lookup("front");
    ASSERT_TRUE(self);
    const auto report = [this](const char* what) {
        return [this, what](status_t status, const Parcel& reply) {
            outcomes_.add(describe(what, status, reply));
        };
    };
    // Long polls on every connection the host opens to the process.
    host_.post([&] {
        for (size_t i = 0; i < ServiceHost::kMaxCallConnections; ++i) {
            EXPECT_EQ(host_.invokeAsync(self, 2, Parcel(), CallOptions{milliseconds(20000)}, report("long")), OK);
        }
    });
    const size_t polls = ServiceHost::kMaxCallConnections;
    ASSERT_EQ(outcomes_.waitFor(polls).size(), polls);
    host_.post([&] {
        EXPECT_EQ(host_.invokeAsync(self, 9, Parcel(), report("nine")), OK);
        EXPECT_EQ(host_.invokeAsync(self, 2, Parcel(), CallOptions{milliseconds(100)}, report("short")), OK);
    });
    Strings outcomes = outcomes_.waitFor(polls + 3);
    ASSERT_EQ(outcomes.size(), polls + 3);
    std::sort(outcomes.begin() + static_cast<std::ptrdiff_t>(polls), outcomes.end());
    EXPECT_EQ(Strings(outcomes.begin() + static_cast<std::ptrdiff_t>(polls), outcomes.end()),
              (Strings{"deferred", "nine 0 Parcel(8 bytes) { i32 9 }",
                       "short -110 Parcel(0 bytes, error -110 timed out) { }"}));

    // The short call ended, not its connection: the polls are answered,
    // and the reply kept for the short call still reaches the host, which
    // drops it and goes on calling over the same connection.
    Parcel answer;
    ASSERT_EQ(answer.writeInt32(42), OK);
    for (size_t i = 0; i < polls; ++i) EXPECT_TRUE(front_->kept(i)->complete(OK, answer));
    outcomes = outcomes_.waitFor(2 * polls + 3);
    ASSERT_EQ(outcomes.size(), 2 * polls + 3);
    EXPECT_EQ(Strings(outcomes.begin() + static_cast<std::ptrdiff_t>(polls + 3), outcomes.end()),
              Strings(polls, "long 0 Parcel(8 bytes) { i32 42 }"));
    EXPECT_TRUE(front_->kept(polls)->complete(OK, answer));
    host_.post([&] { EXPECT_EQ(host_.invokeAsync(self, 9, Parcel(), report("again")), OK); });
    outcomes = outcomes_.waitFor(2 * polls + 4);
    ASSERT_EQ(outcomes.size(), 2 * polls + 4);
    EXPECT_EQ(outcomes.back(), "again 0 Parcel(8 bytes) { i32 9 }");
}

// The calls of a process's threads to one service process share one
// connection, and a deferred reply holds up none of them.
TEST_F(HostAsync, CallsOfManyThreadsOnOneConnectionEachGetTheirOwnReply) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    const sp<IBinder> front = lookup("front");
    ASSERT_TRUE(front);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 50; ++i) {
                const uint32_t code = 100 + static_cast<uint32_t>(t) * 1000 + i;
                Parcel reply;
                if (front->invoke(code, Parcel(), &reply, 0) != OK ||
                    reply.readInt32() != static_cast<int32_t>(code)) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST_F(HostAsync, ALongPollHoldsUpNoOtherCallAndALateReplyGoesToNobody) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    const sp<IBinder> front = lookup("front");
    ASSERT_TRUE(front);
    setCallTimeout(milliseconds(200));  // what calls without options get

    // The long poll has a deadline of its own, far beyond the default.
    Parcel polled;
    status_t pollStatus = OK;
    std::thread poll([&] {
        pollStatus = front->invoke(2, Parcel(), &polled, CallOptions{milliseconds(20000)});
    });
    ASSERT_EQ(outcomes_.waitFor(1), Strings{"deferred"});

    // Another call of the process gives up at its own deadline; the poll
    // stays in flight on the same connection.
    Parcel given;
    EXPECT_EQ(front->invoke(2, Parcel(), &given, CallOptions{milliseconds(100)}), ERR_TIMED_OUT);
    ASSERT_EQ(outcomes_.waitFor(2).size(), 2u);
    // Its reply, late, is dropped; calls answered at once go on meanwhile.
    Parcel late;
    ASSERT_EQ(late.writeInt32(13), OK);
    EXPECT_TRUE(front_->kept(1)->complete(OK, late));
    Parcel reply;
    EXPECT_EQ(front->invoke(7, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 7 }");

    Parcel answer;
    ASSERT_EQ(answer.writeInt32(42), OK);
    EXPECT_TRUE(front_->kept(0)->complete(OK, answer));
    poll.join();
    EXPECT_EQ(pollStatus, OK);
    EXPECT_EQ(dumpOf(polled), "Parcel(8 bytes) { i32 42 }");
}

// A long poll sent while a short call reads for the connection: the short
// call ends at its own deadline and hands the reading on, the connection
// stays, and the reply deferred for the short call still reaches the
// client, which drops it.
TEST_F(HostAsync, AShortCallGivingUpHandsItsReadingToALongPoll) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    const sp<IBinder> front = lookup("front");
    ASSERT_TRUE(front);
    Parcel shortReply;
    status_t shortStatus = OK;
    std::thread shortCall([&] {
        shortStatus = front->invoke(2, Parcel(), &shortReply, CallOptions{milliseconds(2000)});
    });
    ASSERT_EQ(outcomes_.waitFor(1), Strings{"deferred"});
    std::atomic<bool> pollDone{false};
    Parcel polled;
    status_t pollStatus = OK;
    std::thread poll([&] {
        pollStatus = front->invoke(2, Parcel(), &polled, CallOptions{milliseconds(60000)});
        pollDone = true;
    });
    ASSERT_EQ(outcomes_.waitFor(2).size(), 2u);
    Parcel reply;
    EXPECT_EQ(front->invoke(7, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 7 }");

    shortCall.join();
    EXPECT_EQ(shortStatus, ERR_TIMED_OUT);
    EXPECT_FALSE(pollDone);  // its reply is not completed yet
    Parcel answer;
    ASSERT_EQ(answer.writeInt32(42), OK);
    EXPECT_TRUE(front_->kept(1)->complete(OK, answer));
    poll.join();
    EXPECT_EQ(pollStatus, OK);
    EXPECT_EQ(dumpOf(polled), "Parcel(8 bytes) { i32 42 }");
    EXPECT_TRUE(front_->kept(0)->isOpen());
    EXPECT_TRUE(front_->kept(0)->complete(OK, answer));
    EXPECT_EQ(front->invoke(7, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 7 }");
    EXPECT_EQ(outcomes_.waitFor(2), (Strings{"deferred", "deferred"}));
}

// What the host does with one connection's requests: a deferred request
// lets later ones through, whose replies may pass it; up to
// kMaxRequestsInFlight wait at once; an id still owed a reply is not taken
// again.
TEST_F(HostAsync, DeferredRequestsOfOneConnectionLetLaterOnesPassUpToTheBound) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost());
    RawPeer peer(folder() + "/" + host_.endpointAddress());
    ASSERT_TRUE(peer.connected());
    const uint32_t bound = static_cast<uint32_t>(wire::kMaxRequestsInFlight);
    Bytes frames = pipelinedTransacts(1, 2, bound + 1);  // ids 1 .. bound + 1, all deferred
    ASSERT_TRUE(peer.send(frames));
    ASSERT_EQ(outcomes_.waitFor(bound).size(), bound);
    // Served meanwhile, on another connection: rounds went by, and the last
    // deferred request still waits for room.
    EXPECT_EQ(quarnel({"call", "front", "1"}).out, "Result: Parcel(8 bytes) { i32 1 }\n");
    EXPECT_EQ(outcomes_.waitFor(0).size(), bound);

    Parcel answer;
    ASSERT_EQ(answer.writeInt32(5), OK);
    EXPECT_TRUE(front_->kept(4)->complete(OK, answer));
    wire::FrameHeader header;
    Bytes body;
    ASSERT_EQ(peer.readFrame(std::chrono::seconds(10), &header, &body), OK);
    EXPECT_EQ(header.id, 5u);
    ASSERT_EQ(outcomes_.waitFor(bound + 1).size(), bound + 1);

    // With room again, an answer at once passes the deferred ones.
    EXPECT_TRUE(front_->kept(5)->complete(OK, answer));
    ASSERT_EQ(peer.readFrame(std::chrono::seconds(10), &header, &body), OK);
    EXPECT_EQ(header.id, 6u);
    ASSERT_TRUE(peer.send(frame(wire::FrameType::Transact, 100, transactBody(1, 9, Parcel()))));
    ASSERT_EQ(peer.readFrame(std::chrono::seconds(10), &header, &body), OK);
    EXPECT_EQ(header.id, 100u);

    // Id 1 is still owed: a request that takes it again costs the connection,
    // and the replies deferred for it go with it, each telling its owner
    // once; the two completed tell nobody.
    ASSERT_TRUE(peer.send(frame(wire::FrameType::Transact, 1, transactBody(1, 9, Parcel()))));
    EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10)));
    const size_t gone = bound + 1 - 2;
    ASSERT_EQ(outcomes_.waitFor(bound + 1 + gone).size(), bound + 1 + gone);
    host_.post([this] { outcomes_.add("later"); });
    const Strings outcomes = outcomes_.waitFor(bound + 2 + gone);
    EXPECT_EQ(static_cast<size_t>(std::count(outcomes.begin(), outcomes.end(), "caller gone")), gone);
    EXPECT_EQ(outcomes.back(), "later");
    for (size_t i = 0; i <= bound; ++i) EXPECT_FALSE(front_->kept(i)->isOpen()) << i;
}

}  // namespace
}  // namespace quarnel::testing
