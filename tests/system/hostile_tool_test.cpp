// SPDX-License-Identifier: Apache-2.0
// The quarnel binary against hostile services: replies cut short, too
// large, stalled or no frames at all, parcels that are no entries, and
// control characters and non-ASCII text in names and interface names. What
// the tool prints must be safe on a terminal (printable ASCII, tab and
// newline only) and its exit status must stay the one for the command.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;

// No byte below 0x20 but newline and tab, no 0x7f, nothing from 0x80 up.
bool isTerminalSafe(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || byte == '\t') continue;
        if (byte < 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

using HostileTool = SystemTest;

TEST_F(HostileTool, ListShowsHostileNamesAsSafeText) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"caf\xc3\xa9\xe2\x80\xae=echo", "ctl=ctlname", "huge=hugename"}));
    ASSERT_TRUE(startServices({"--raw", "garbage=garbage", "stall=stall"}));
    const RunResult list = quarnel({"list"});
    EXPECT_TRUE(isTerminalSafe(list.out));
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.status, 0);
    const std::string huge(Parcel::kMaxDataSize / 2 - 4, 'A');
    EXPECT_EQ(list.out,
              "Found 5 services:\n"
              "0\tcaf??: [quarnel.test.IEcho]\n"
              "1\tctl: [evil?[2J" + std::string(9, '?') + "!]\n"
              "2\tgarbage: [quarnel.test.Igarbage]\n"
              "3\thuge: [" + huge + "]\n"
              "4\tstall: [quarnel.test.Istall]\n");
}

TEST_F(HostileTool, CallPrintsEveryBrokenReplyAsSafeTextWithStatusZero) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"ctl=ctlname", "huge=hugename"}));
    ASSERT_TRUE(startServices({"--raw", "truncated=truncated", "oversized=oversized", "stall=stall",
                               "garbage=garbage", "badparcel=badparcel", "wrongid=wrongid",
                               "closes=closes"}));
    const struct {
        const char* service;
        std::string result;
    } cases[] = {
        {"truncated", "Result: Parcel(0 bytes, error -32 dead object) { }\n"},
        {"oversized", "Result: Parcel(0 bytes, error -71 protocol error) { }\n"},
        {"stall", "Result: Parcel(0 bytes, error -110 timed out) { }\n"},
        {"garbage", "Result: Parcel(0 bytes, error -71 protocol error) { }\n"},
        {"badparcel",
         "Result: Parcel(16 bytes) { raw @0 03 00 00 00 40 00 00 00 1b 00 5b 00 32 00 4a 00 }\n"},
        {"wrongid", "Result: Parcel(0 bytes, error -71 protocol error) { }\n"},
        {"closes", "Result: Parcel(0 bytes, error -32 dead object) { }\n"},
        {"ctl",
         "Result: Parcel(44 bytes) { s16 "
         "\"evil\\x1b[2J\\r\\n\\t\\x7f\\u00e9\\u202e\\ufffd\\ud83d\\ude00!\" }\n"},
        {"huge", "Result: Parcel(0 bytes, error -95 unknown transaction code) { }\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        const RunResult call = quarnel({"call", c.service, "1"}, milliseconds(500));
        EXPECT_EQ(call.out, c.result);
        EXPECT_TRUE(isTerminalSafe(call.out));
        EXPECT_EQ(call.err, "");
        EXPECT_EQ(call.status, 0);
    }
}

TEST_F(HostileTool, AnInterfaceNameThatFillsTheRequestLeavesNoRoomForArguments) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"huge=hugename"}));
    const RunResult call = quarnel({"call", "huge", "1", "i32", "5"});
    EXPECT_EQ(call.err, "quarnel: no room in the request for 'i32'\n");
    EXPECT_EQ(call.out, "Result: Parcel(0 bytes, error -95 unknown transaction code) { }\n");
    EXPECT_EQ(call.status, 10);
}

}  // namespace
}  // namespace quarnel::testing
