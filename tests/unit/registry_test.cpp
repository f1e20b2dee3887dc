// SPDX-License-Identifier: Apache-2.0
// The registry's table and policy, fed frames directly: who may register,
// who owns a name and for how long, limits, the order and paging of LIST,
// and the answers to malformed requests. The log lines are compared exactly.
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

#include "platform/text_output.h"
#include "registryd/registry.h"
#include "tests/support/frames.h"

namespace quarnel {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::forEachMutation;
using testing::FrameSample;
using testing::frameSamples;

// Registry owner uid passed to the Registry constructor; the tests show that connections with this
// uid or uid 0 may register names, while any other uid gets ERR_PERMISSION_DENIED.
constexpr uid_t kOwnUid = 1000;
// Default endpoint address sent in REGISTER requests; LOOKUP hands it back unchanged in the
// EndpointRef.
const std::string kAddress("registry.4242.0e0001aa");

// Result of one handle() call as seen by send(): whether the connection was to be closed, and the
// REPLY's status and payload otherwise.
struct Answer {
    bool closed = false;   // handle() closed the connection
    status_t status = OK;  // the REPLY's status, or why the connection closed
    Bytes payload;         // the REPLY's payload
};

// Each test gets a fresh Registry owned by kOwnUid whose event log writes into an in-memory text,
// so log lines can be compared exactly through log_.text().
class RegistryTable : public ::testing::Test {
protected:
    // Members are built in declaration order, so log_ and eventLog_ exist before registry_ keeps
    // &eventLog_; RegistryLimitsTest passes small limits, other tests the defaults.
    explicit RegistryTable(RegistryLimits limits = {}) : registry_(kOwnUid, &eventLog_, limits) {}

    void connect(uint64_t id, uid_t uid, pid_t pid) {
        // A fatal ASSERT inside this helper only returns from it, so a refused connect does not by
        // itself stop the calling test.
        ASSERT_EQ(registry_.connect(id, PeerCredentials{pid, uid, 0}), OK);
    }

    // Builds a whole frame as a peer would, runs it through nextFrame, and hands the resulting
    // view to handle(); the request id defaults to 7.
    Answer send(uint64_t connection, wire::FrameType type, const Bytes& body, uint32_t id = 7) {
        Bytes frame;
        const size_t start = wire::beginFrame(&frame, type, id);
        // The body is appended between beginFrame and finishFrame, which is given the offset
        // beginFrame returned.
        frame.insert(frame.end(), body.begin(), body.end());
        EXPECT_EQ(wire::finishFrame(&frame, start), OK);
        wire::FrameView view;
        size_t consumed = 0;
        EXPECT_EQ(wire::nextFrame(frame.data(), frame.size(), &view, &consumed), OK);

        Answer answer;
        const Outcome outcome = registry_.handle(connection, view, &answer.payload);
        // Every close outcome is also checked to leave the payload empty, whichever test sent the
        // frame.
        answer.closed = outcome.action == Outcome::Action::Close;
        answer.status = outcome.status;
        if (answer.closed) {
            EXPECT_TRUE(answer.payload.empty());
        }
        return answer;
    }

    // Handle 1 and kAddress are the defaults; only the REPLY's status is returned.
    status_t registerName(uint64_t connection, const String16& name, uint32_t handle = 1,
                          const std::string& address = kAddress) {
        Bytes body;
        wire::encodeRegisterRequest(&body, wire::RegisterRequest{name, handle, address});
        return send(connection, wire::FrameType::Register, body).status;
    }

    // A request whose body is one name: LOOKUP, or the cursor of a listing.
    Answer sendName(uint64_t connection, wire::FrameType type, const String16& name) {
        Bytes body;
        wire::encodeName(&body, name);
        return send(connection, type, body);
    }

    Answer lookup(uint64_t connection, const String16& name) {
        return sendName(connection, wire::FrameType::Lookup, name);
    }

    // Every name, page by page, as a client fetches them.
    std::vector<String16> listAll(uint64_t connection, size_t* pages) {
        std::vector<String16> names;
        String16 cursor;
        *pages = 0;
        for (;;) {
            const Answer answer = sendName(connection, wire::FrameType::List, cursor);
            EXPECT_EQ(answer.status, OK);
            wire::ListReply page;
            EXPECT_EQ(wire::decodeListReply(answer.payload.data(), answer.payload.size(), &page), OK);
            ++*pages;
            for (const String16& name : page.names) names.push_back(name);
            // With no names at all there is no cursor to continue from, so an empty result stops
            // the loop even if the page claimed more.
            if (!page.more || names.empty()) return names;
            cursor = names.back();
        }
    }

    // One LIST_ENTRIES page after `cursor`.
    wire::ListEntriesReply entriesAfter(uint64_t connection, const String16& cursor) {
        // The cursor is the request body; the tests below show the page begins strictly after it,
        // and the empty cursor begins at the first name.
        const Answer answer = sendName(connection, wire::FrameType::ListEntries, cursor);
        EXPECT_EQ(answer.status, OK);
        wire::ListEntriesReply page;
        EXPECT_EQ(wire::decodeListEntriesReply(answer.payload.data(), answer.payload.size(), &page), OK);
        return page;
    }

    StringTextOutput log_;
    TextEventLog eventLog_{&log_};
    Registry registry_;
};

// An empty PING body gets OK with an empty payload; a one-byte body is answered with
// ERR_BAD_VALUE.
TEST_F(RegistryTable, PingAnswersOk) {
    connect(1, 5000, 10);
    const Answer answer = send(1, wire::FrameType::Ping, {});
    EXPECT_FALSE(answer.closed);
    EXPECT_EQ(answer.status, OK);
    EXPECT_TRUE(answer.payload.empty());
    EXPECT_EQ(send(1, wire::FrameType::Ping, {0}).status, ERR_BAD_VALUE);
}

TEST_F(RegistryTable, RegisterThenLookupGivesTheOwnersEndpoint) {
    connect(1, kOwnUid, 4660);
    ASSERT_EQ(registerName(1, String16("echo"), 3), OK);
    EXPECT_EQ(log_.text(), "registryd: registered \"echo\" (handle 3) for pid 4660 uid 1000\n");

    // A lookup needs no registration rights: uid 5000 may not register but still resolves "echo".
    connect(2, 5000, 99);  // any user may look up
    const Answer answer = lookup(2, String16("echo"));
    ASSERT_EQ(answer.status, OK);
    wire::EndpointRef ref;
    ASSERT_EQ(wire::decodeLookupReply(answer.payload.data(), answer.payload.size(), &ref), OK);
    EXPECT_EQ(ref.address, kAddress);
    EXPECT_EQ(ref.handle, 3u);
    EXPECT_EQ(ref.pid, 4660);
    EXPECT_EQ(ref.uid, kOwnUid);

    // Lookup is by exact name: the prefix "ech" is not found and gets no payload.
    const Answer missing = lookup(2, String16("ech"));
    EXPECT_EQ(missing.status, ERR_NOT_FOUND);
    EXPECT_TRUE(missing.payload.empty());
}

TEST_F(RegistryTable, OnlyTheOwnUserAndRootMayRegister) {
    connect(1, 5000, 10);
    connect(2, 0, 11);
    EXPECT_EQ(registerName(1, String16("stranger")), ERR_PERMISSION_DENIED);
    EXPECT_EQ(registerName(2, String16("root")), OK);
    EXPECT_EQ(log_.text(),
              "registryd: refused to register \"stranger\" for pid 10 uid 5000: permission denied\n"
              "registryd: registered \"root\" (handle 1) for pid 11 uid 0\n");
    // A refused registration leaves no entry behind.
    EXPECT_EQ(lookup(1, String16("stranger")).status, ERR_NOT_FOUND);
}

// A peer in another pid namespace shows as pid 0: its entry would fail every
// client's owner check and break every listing, so it never gets in.
TEST_F(RegistryTable, APeerWhosePidIsNotVisibleMayNotRegister) {
    connect(1, kOwnUid, 0);
    EXPECT_EQ(registerName(1, String16("hidden")), ERR_PERMISSION_DENIED);
    EXPECT_EQ(log_.text(),
              "registryd: refused to register \"hidden\" for pid 0 uid 1000: permission denied: "
              "its pid is not visible in the registry's pid namespace\n");
    // The refusal leaves the table empty, and the connection itself stays open.
    EXPECT_EQ(registry_.nameCount(), 0u);
    EXPECT_EQ(send(1, wire::FrameType::Ping, {}).status, OK);  // it may still look names up
}

TEST_F(RegistryTable, NameOfALiveOwnerCannotBeTakenAndIsFreedWithItsConnection) {
    connect(1, kOwnUid, 10);
    connect(2, kOwnUid, 20);
    ASSERT_EQ(registerName(1, String16("echo")), OK);
    ASSERT_EQ(registerName(1, String16("kv")), OK);
    EXPECT_EQ(registerName(2, String16("echo")), ERR_NAME_TAKEN);
    EXPECT_EQ(registerName(1, String16("echo")), ERR_NAME_TAKEN);  // not even by its owner

    log_.clear();
    // Dropping a connection removes every name it owns, logging one line per name; with
    // ERR_DEAD_OBJECT no separate close line is logged.
    registry_.disconnect(1, ERR_DEAD_OBJECT);
    EXPECT_EQ(log_.text(),
              "registryd: removed \"echo\" of pid 10 uid 1000: its connection closed\n"
              "registryd: removed \"kv\" of pid 10 uid 1000: its connection closed\n");
    EXPECT_EQ(registry_.nameCount(), 0u);
    // Once freed, the name can be taken by another connection.
    EXPECT_EQ(registerName(2, String16("echo")), OK);
}

TEST_F(RegistryTable, InvalidNamesAndRegistrationsAreRefused) {
    connect(1, kOwnUid, 10);
    // Empty names and names holding a tab, a NUL or DEL are refused with ERR_BAD_VALUE.
    EXPECT_EQ(registerName(1, String16("")), ERR_BAD_VALUE);
    EXPECT_EQ(registerName(1, String16("tab\there")), ERR_BAD_VALUE);
    EXPECT_EQ(registerName(1, String16(std::u16string(u"nul\0", 4))), ERR_BAD_VALUE);
    EXPECT_EQ(registerName(1, String16("del\x7f")), ERR_BAD_VALUE);
    // Handle 0 and a handle with the top bit set are refused as well.
    EXPECT_EQ(registerName(1, String16("zero-handle"), 0), ERR_BAD_VALUE);
    EXPECT_EQ(registerName(1, String16("passed-object-handle"), 0x80000001), ERR_BAD_VALUE);
    Bytes noAddress;
    wire::encodeRegisterRequest(&noAddress, wire::RegisterRequest{String16("x"), 1, ""});
    // An empty address is refused even with a valid name and handle.
    EXPECT_EQ(send(1, wire::FrameType::Register, noAddress).status, ERR_BAD_VALUE);
    EXPECT_EQ(registry_.nameCount(), 0u);
    // Names are logged in printable ASCII whatever they hold.
    EXPECT_NE(log_.text().find("refused to register \"tab\\there\" for pid 10 uid 1000: bad value\n"),
              std::string::npos)
        << log_.text();
    // A name of exactly kMaxServiceNameLength units is accepted, so the limit is inclusive.
    EXPECT_EQ(registerName(1, String16(std::u16string(kMaxServiceNameLength, u'n'))), OK);
    EXPECT_EQ(registerName(1, String16(u"caf\u00e9 \"x\"")), OK);
    EXPECT_NE(log_.text().find("registered \"caf\\u00e9 \\\"x\\\"\" (handle 1)"), std::string::npos);
}

TEST_F(RegistryTable, MalformedBodiesAreAnsweredAndTheConnectionKept) {
    connect(1, kOwnUid, 10);
    // Malformed LOOKUP and LIST bodies are answered with ERR_BAD_VALUE without a log line; only
    // the malformed REGISTER below is logged.
    EXPECT_EQ(send(1, wire::FrameType::Lookup, {1, 0, 0}).status, ERR_BAD_VALUE);
    EXPECT_EQ(send(1, wire::FrameType::Lookup, {0xff, 0xff, 0xff, 0x7f}).status, ERR_BAD_VALUE);
    EXPECT_EQ(send(1, wire::FrameType::List, {1, 0, 0, 0}).status, ERR_BAD_VALUE);
    EXPECT_EQ(send(1, wire::FrameType::Register, {1, 0}).status, ERR_BAD_VALUE);
    EXPECT_EQ(log_.text(),
              "registryd: refused a malformed registration for pid 10 uid 1000: bad value\n");
    // The connection still answers afterwards.
    EXPECT_EQ(send(1, wire::FrameType::Ping, {}).status, OK);
}

TEST_F(RegistryTable, FramesThatAreNoRegistryRequestCloseTheConnection) {
    connect(1, kOwnUid, 10);
    // TRANSACT and REPLY frames are not registry requests, so handle() asks to close with
    // ERR_PROTOCOL.
    for (wire::FrameType type : {wire::FrameType::Transact, wire::FrameType::Reply}) {
        const Answer answer = send(1, type, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ(answer.status, ERR_PROTOCOL);
    }
    // A close outcome does not remove the connection by itself: it can still register until
    // disconnect() is called.
    ASSERT_EQ(registerName(1, String16("echo")), OK);
    log_.clear();
    // With a status other than ERR_DEAD_OBJECT, disconnect logs the close reason first and then
    // removes each of the connection's names.
    registry_.disconnect(1, ERR_PROTOCOL);
    EXPECT_EQ(log_.text(),
              "registryd: closed the connection of pid 10 uid 1000: protocol error\n"
              "registryd: removed \"echo\" of pid 10 uid 1000: its connection closed\n");
}

// Names sort by UTF-16 code unit: "Z" (0x5A) before "a" (0x61), "a" before its extension "ab", é
// (0xE9) before the lead surrogate 0xD83D, and that before 0xFFFF.
TEST_F(RegistryTable, ListIsInCodeUnitOrder) {
    connect(1, kOwnUid, 10);
    for (const char16_t* name : {u"b", u"a", u"\u00e9", u"Z", u"ab", u"\U0001F600", u"\uffff"}) {
        // The explicit length keeps the two units of the surrogate pair and avoids depending on
        // the pointer-only constructor.
        ASSERT_EQ(registerName(1, String16(name, std::char_traits<char16_t>::length(name))), OK);
    }
    size_t pages = 0;
    const std::vector<String16> names = listAll(1, &pages);
    // U+1F600 is the surrogate pair d83d de00: it sorts before U+FFFF.
    const std::vector<String16> expected = {String16(u"Z", 1), String16(u"a", 1), String16(u"ab", 2),
                                            String16(u"b", 1), String16(u"\u00e9", 1),
                                            String16(u"\U0001F600", 2), String16(u"\uffff", 1)};
    EXPECT_EQ(names, expected);
    // Seven short names fit in a single page.
    EXPECT_EQ(pages, 1u);
}

TEST_F(RegistryTable, ListEntriesGivesTheNamesAfterTheCursorWithWhereEachLives) {
    connect(1, kOwnUid, 4321);
    ASSERT_EQ(registerName(1, String16("b"), 2, "addr-b"), OK);
    ASSERT_EQ(registerName(1, String16("a"), 1, "addr-a"), OK);
    ASSERT_EQ(registerName(1, String16("c"), 3, "addr-c"), OK);

    // The empty cursor lists from the start, sorted by name rather than by registration order;
    // each entry carries the handle, address, pid and uid its owner registered.
    const wire::ListEntriesReply all = entriesAfter(1, String16());
    EXPECT_FALSE(all.more);
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[0].name, String16("a"));
    EXPECT_EQ(all.entries[0].ref.handle, 1u);
    EXPECT_EQ(all.entries[0].ref.address, "addr-a");
    EXPECT_EQ(all.entries[0].ref.pid, 4321);
    EXPECT_EQ(all.entries[0].ref.uid, kOwnUid);
    EXPECT_EQ(all.entries[2].name, String16("c"));
    EXPECT_EQ(all.entries[2].ref.address, "addr-c");

    // Cursor "a" leaves out "a" itself: the page starts strictly after the cursor.
    const wire::ListEntriesReply rest = entriesAfter(1, String16("a"));
    ASSERT_EQ(rest.entries.size(), 2u);
    EXPECT_EQ(rest.entries[0].name, String16("b"));

    // A malformed cursor body is answered with ERR_BAD_VALUE.
    EXPECT_EQ(send(1, wire::FrameType::ListEntries, {1, 0, 0, 0}).status, ERR_BAD_VALUE);
}

TEST_F(RegistryTable, ListEntriesPageStopsAtTheReplyLimitAndSaysMore) {
    connect(1, kOwnUid, 10);
    // Entries of 4 + 2 * 200 + 16 + 100 = 520 bytes: 504 of them fit in
    // 256 KiB.
    const std::string address(100, 'x');
    // 196 'n's plus four zero-padded digits give 200-unit names whose sorted order equals the
    // numeric order, so entry k in the listing has handle k + 1.
    const std::string base(196, 'n');
    for (int i = 0; i < 600; ++i) {
        // Room for four digits and the terminating NUL, enough for every i below 600.
        char number[8];
        std::snprintf(number, sizeof(number), "%04d", i);
        ASSERT_EQ(registerName(1, String16((base + number).c_str()), static_cast<uint32_t>(i + 1), address),
                  OK);
    }
    const wire::ListEntriesReply first = entriesAfter(1, String16());
    EXPECT_TRUE(first.more);
    // 262144 / 520 = 504 by integer division, leaving 96 names for the second page.
    ASSERT_EQ(first.entries.size(), wire::kMaxListReplyBytes / 520);
    const wire::ListEntriesReply second = entriesAfter(1, first.entries.back().name);
    EXPECT_FALSE(second.more);
    EXPECT_EQ(first.entries.size() + second.entries.size(), 600u);
    // The second page starts with the name registered at i = 504, whose handle is 505, one past
    // the first page's 504 entries.
    EXPECT_EQ(second.entries[0].ref.handle, first.entries.size() + 1);
}

class RegistryLimitsTest : public RegistryTable {
protected:
    // The tests below show these values acting as 4 connections in all, 2 per user, 3 names per
    // connection and 5 names in all.
    RegistryLimitsTest() : RegistryTable(RegistryLimits{4, 2, 3, 5, 0}) {}
};

TEST_F(RegistryLimitsTest, ConnectionsPerUserAndInAll) {
    connect(1, kOwnUid, 10);
    connect(2, kOwnUid, 11);
    // A third connection for the same uid is refused and logged, and id 3 is not taken.
    EXPECT_EQ(registry_.connect(3, PeerCredentials{12, kOwnUid, 0}), ERR_LIMIT);
    EXPECT_EQ(log_.text(), "registryd: refused a connection from pid 12 uid 1000: too many connections\n");
    connect(4, 0, 13);
    connect(5, 5000, 14);
    // Four connections (ids 1, 2, 4, 5) fill the total, so uid 6000 is refused even though it has
    // none.
    EXPECT_EQ(registry_.connect(6, PeerCredentials{15, 6000, 0}), ERR_LIMIT);
    registry_.disconnect(1, ERR_DEAD_OBJECT);
    // Closing one connection frees a slot, and the id refused earlier can now connect.
    connect(3, kOwnUid, 12);
    EXPECT_EQ(registry_.connectionCount(), 4u);
}

TEST_F(RegistryLimitsTest, NamesPerConnectionAndInAll) {
    connect(1, kOwnUid, 10);
    connect(2, kOwnUid, 11);
    EXPECT_EQ(registerName(1, String16("a1")), OK);
    EXPECT_EQ(registerName(1, String16("a2")), OK);
    EXPECT_EQ(registerName(1, String16("a3")), OK);
    // The fourth name on one connection exceeds the per-connection limit of three.
    EXPECT_EQ(registerName(1, String16("a4")), ERR_LIMIT);
    EXPECT_EQ(registerName(2, String16("b1")), OK);
    EXPECT_EQ(registerName(2, String16("b2")), OK);
    EXPECT_EQ(registerName(2, String16("b3")), ERR_LIMIT);  // five in all
    EXPECT_NE(log_.text().find("refused to register \"b3\" for pid 11 uid 1000: limit reached\n"),
              std::string::npos);
    EXPECT_EQ(registry_.nameCount(), 5u);
}

TEST_F(RegistryTable, TenThousandLongNamesComeBackInPagesInOrder) {
    connect(1, kOwnUid, 10);
    std::vector<String16> registered;
    // Names are built in descending order so the registry has to sort them; to_string(10000 +
    // i).substr(1) zero-pads to four digits, e.g. i = 7 gives "10007" and then "0007", keeping
    // every name at the maximum length.
    for (int i = 9999; i >= 0; --i) {
        std::u16string name(kMaxServiceNameLength - 4, u'x');
        const std::string digits = std::to_string(10000 + i).substr(1);
        name.append(digits.begin(), digits.end());
        registered.emplace_back(name);
    }
    for (size_t i = 0; i < registered.size(); ++i) {
        // Twenty service processes of 500 names each.
        const uint64_t connection = 100 + i / 500;
        if (i % 500 == 0) connect(connection, kOwnUid, static_cast<pid_t>(connection));
        ASSERT_EQ(registerName(connection, registered[i]), OK);
    }
    size_t pages = 0;
    const std::vector<String16> names = listAll(1, &pages);
    // String16's own ordering is expected to match the registry's here, where every name is ASCII.
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(names, registered);
    // 10,000 names of 255 units are about 5 MB: several pages.
    EXPECT_GT(pages, 10u);
}

// The mutation sweep of frames (tests/support/frames.h): every near miss of
// a valid frame of each type through the decoder and the registry.
// One frame through the decoder and, when it is one, an in-process
// registry: a REPLY it can send, or ERR_PROTOCOL for frames that
// are no registry request.
void checkFrameBytes(Registry& registry, const Bytes& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    wire::FrameView view;
    size_t consumed = 0;
    // A frame the decoder rejects must fail with one of these three statuses and never reach the
    // registry.
    const status_t decoded = wire::nextFrame(bytes.data(), bytes.size(), &view, &consumed);
    if (decoded != OK) {
        EXPECT_TRUE(decoded == ERR_NOT_ENOUGH_DATA || decoded == ERR_PROTOCOL || decoded == ERR_TOO_LARGE)
            << decoded;
        return;
    }
    // A decoded frame consumes exactly its header and declared body.
    EXPECT_EQ(consumed, wire::kHeaderSize + view.header.bodySize);
    Bytes payload;
    // Connection 2 is a root peer with a visible pid, so mutated REGISTER frames can really add
    // names.
    const Outcome outcome = registry.handle(2, view, &payload);
    if (outcome.action == Outcome::Action::Close) {
        EXPECT_EQ(outcome.status, ERR_PROTOCOL);
        EXPECT_TRUE(view.header.type == wire::FrameType::Transact ||
                    view.header.type == wire::FrameType::Reply);
        return;
    }
    // Whatever the registry answers must be a REPLY it can send.
    Bytes out;
    // The reply is encoded with the mutated frame's own id and the registry's status and payload,
    // so any answer must be encodable.
    EXPECT_EQ(wire::encodeReply(&out, view.header.id, outcome.status, payload.data(), payload.size()),
              OK);
}

TEST(FrameMutation, EveryByteAndLengthDecodesCleanlyOrFailsCleanly) {
    StringTextOutput text;
    TextEventLog log(&text);
    Registry registry(0, &log);
    // Root with pid 42 passes the owner and visible-pid checks that the registration tests
    // exercise.
    ASSERT_EQ(registry.connect(2, PeerCredentials{42, 0, 0}), OK);
    for (const FrameSample& sample : frameSamples()) {
        SCOPED_TRACE(sample.name);
        checkFrameBytes(registry, sample.bytes, "unmutated");
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            checkFrameBytes(registry, mutated, what);
        });
    }
    registry.disconnect(2, ERR_DEAD_OBJECT);
    // Whatever the mutated frames registered goes with the connection.
    EXPECT_EQ(registry.nameCount(), 0u);
}

}  // namespace
}  // namespace quarnel
