// SPDX-License-Identifier: Apache-2.0
// EventLoop's timers and posted work: they run on the loop's thread, in
// deadline order, cancelled timers never, and work posted from another thread
// wakes a loop that has nothing else to do.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/transport/event_loop.h"

namespace quarnel {
namespace {

TEST(EventLoopTest, TimersFireInDeadlineOrderAndCancelledOnesNever) {
    EventLoop loop;
    ASSERT_EQ(loop.open(), OK);
    std::string order;
    const Deadline now = Clock::now();
    loop.runAt(now + std::chrono::milliseconds(20), [&] { order += 'c'; loop.stop(); });
    const uint64_t cancelled = loop.runAt(now + std::chrono::milliseconds(5), [&] { order += 'x'; });
    loop.runAt(now + std::chrono::milliseconds(10), [&] { order += 'b'; });
    loop.runAt(now, [&] {
        order += 'a';
        loop.cancelTimer(cancelled);
    });
    ASSERT_EQ(loop.run(), OK);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(EventLoopTest, WorkPostedFromAnotherThreadRunsOnTheLoop) {
    EventLoop loop;
    ASSERT_EQ(loop.open(), OK);
    std::thread::id ranOn;
    std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); loop.stop(); }); });
    ASSERT_EQ(loop.run(), OK);  // nothing else would ever wake it
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace quarnel
