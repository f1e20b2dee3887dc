// SPDX-License-Identifier: Apache-2.0
// CallTable: a reply goes to its call once, the late reply of a call given
// up is dropped once and never taken for another, calls given up count as
// in flight until their replies come, and a closed connection fails every
// waiting call.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/transport/call_table.h"

namespace quarnel {
namespace {

using Table = CallTable<std::string>;

TEST(CallTableTest, RepliesGoToTheirCallsAndLateOnesAreDroppedOnce) {
    Table table;
    const uint32_t first = table.nextId();
    const uint32_t second = table.nextId();
    EXPECT_NE(first, second);
    table.add(first, "first");
    table.add(second, "second");
    table.abandon(first);

    std::string call;
    EXPECT_EQ(table.match(second, &call), Table::Match::Waiting);
    EXPECT_EQ(call, "second");
    EXPECT_EQ(table.match(second, &call), Table::Match::Unasked);
    EXPECT_EQ(table.match(first, &call), Table::Match::Late);
    EXPECT_EQ(table.match(first, &call), Table::Match::Unasked);
    EXPECT_EQ(call, "second");
    EXPECT_EQ(table.inFlight(), 0u);
}

TEST(CallTableTest, CallsGivenUpStayInFlightUntilTheirRepliesCome) {
    Table table;
    std::vector<uint32_t> ids;
    while (!table.full()) {
        ids.push_back(table.nextId());
        table.add(ids.back(), "call");
        table.abandon(ids.back());
    }
    EXPECT_EQ(ids.size(), wire::kMaxRequestsInFlight);
    EXPECT_TRUE(table.owes(ids.front()));
    EXPECT_TRUE(table.dropLate(ids.front()));
    EXPECT_FALSE(table.full());
    EXPECT_FALSE(table.owes(ids.front()));
}

TEST(CallTableTest, ClearHandsBackTheWaitingCallsAndForgetsLateReplies) {
    Table table;
    const uint32_t given = table.nextId();
    table.add(given, "given up");
    table.abandon(given);
    const uint32_t b = table.nextId();
    const uint32_t a = table.nextId();
    table.add(a, "a");
    table.add(b, "b");
    EXPECT_EQ(table.clear(), (std::vector<std::string>{"b", "a"}));
    std::string call;
    EXPECT_EQ(table.match(given, &call), Table::Match::Unasked);
    EXPECT_EQ(table.match(a, &call), Table::Match::Unasked);
    EXPECT_EQ(table.inFlight(), 0u);
}

}  // namespace
}  // namespace quarnel
