// SPDX-License-Identifier: Apache-2.0
// The registry's name watch fed frames directly, with a sink that records
// what each watch is sent: the current names stay consistent with changes
// made while they go out, a watch past its bound gets Dropped and nothing
// more, and watches are limited per user. Then the client's decoder of the
// stream, on what an honest registry never sends.
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "platform/wire/name_events.h"
#include "platform/text_output.h"
#include "registryd/registry.h"

namespace quarnel {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uid_t kOwnUid = 1000;

// Records, per connection id, every frame the registry pushes to a watch. Tests steer the
// registry's drop paths by setting a watch's queued bytes in pending_ or putting its id in full_.
class RecordingSink final : public WatchSink {
public:
    void push(uint64_t id, const uint8_t* frame, size_t size) override {
        // operator[] creates the entry on the first push, so sent_.count(id) tells whether a watch
        // was sent anything at all; the fanout test relies on this.
        Bytes& sent = sent_[id];
        sent.insert(sent.end(), frame, frame + size);
    }
    // A watch with no entry in pending_ reports nothing queued, so only a test that fills pending_
    // can push a watch toward its queue bound.
    size_t pendingBytes(uint64_t id) const override {
        auto it = pending_.find(id);
        return it == pending_.end() ? 0 : it->second;
    }
    void endStream(uint64_t id) override { ended_.insert(id); }
    // The size is ignored: a push fits unless the test has put the id in full_.
    bool fits(uint64_t id, size_t) const override { return full_.count(id) == 0; }

    // What watch `id` was sent, decoded: the events after a REPLY.
    std::vector<NameEvent> events(uint64_t id, uint32_t watchId) {
        wire::WatchDecoder decoder(watchId);
        Bytes stream;
        // The decoder refuses any event that comes before the REPLY opening the stream, so an OK
        // REPLY with the watch's frame id goes in front of the recorded bytes. `watchId` must be
        // the id the Watch request was sent with, which is 7 by default in send().
        EXPECT_EQ(wire::encodeReply(&stream, watchId, OK, nullptr, 0), OK);
        stream.insert(stream.end(), sent_[id].begin(), sent_[id].end());
        // A recorded stream the decoder rejects fails the test here, so any malformed or
        // out-of-order push shows up even when the event list looks right.
        EXPECT_EQ(decoder.feed(stream.data(), stream.size()), OK);
        std::vector<NameEvent> events;
        while (decoder.hasEvent()) events.push_back(decoder.takeEvent());
        return events;
    }

    // Bytes each watch reports as queued, set by tests; read by pendingBytes().
    std::map<uint64_t, size_t> pending_;
    std::map<uint64_t, Bytes> sent_;
    // Ids for which the registry ended the stream, checked after a watch is Dropped.
    std::set<uint64_t> ended_;
    std::set<uint64_t> full_;
};

class RegistryWatch : public ::testing::Test {
protected:
    // watchBatchBytes of 1 makes each drained() call send a single current name. maxWatchersPerUid
    // of 2 makes a third watch from the same uid get refused.
    static RegistryLimits smallBatches() {
        RegistryLimits limits;
        limits.watchBatchBytes = 1;  // one name a batch
        limits.maxWatchersPerUid = 2;
        return limits;
    }

    void connect(uint64_t id, uid_t uid) {
        // The pid is 100 plus the connection id, so connection 1 shows as pid 101 in events and
        // connection 3 as pid 103 in the refusal log line.
        ASSERT_EQ(registry_.connect(id, PeerCredentials{static_cast<pid_t>(100 + id), uid, 0}), OK);
    }

    // The frame goes through encodeFrame and nextFrame, so the registry gets a FrameView exactly
    // as the decoder builds it. The reply payload is thrown away and only the Outcome is returned.
    Outcome send(uint64_t connection, wire::FrameType type, const Bytes& body, uint32_t id = 7) {
        Bytes frame;
        EXPECT_EQ(wire::encodeFrame(&frame, type, id, body.data(), body.size()), OK);
        wire::FrameView view;
        size_t consumed = 0;
        EXPECT_EQ(wire::nextFrame(frame.data(), frame.size(), &view, &consumed), OK);
        Bytes payload;
        return registry_.handle(connection, view, &payload);
    }

    Outcome watch(uint64_t connection, uint32_t flags) {
        Bytes body;
        wire::encodeWatchRequest(&body, flags);
        return send(connection, wire::FrameType::Watch, body);
    }

    void registerName(uint64_t connection, const char* name) {
        Bytes body;
        wire::encodeRegisterRequest(&body, {String16(name), 1, "registry.1.00000001"});
        EXPECT_EQ(send(connection, wire::FrameType::Register, body).status, OK) << name;
    }

public:
    // Each event becomes "kind name;". Events without a name, such as synced or dropped, give the
    // kind followed by a lone space.
    static std::string describe(const std::vector<NameEvent>& events) {
        std::string text;
        for (const NameEvent& event : events) {
            text += std::string(nameEventKindName(event.kind)) + " " + event.name.toUtf8() + ";";
        }
        return text;
    }

protected:
    StringTextOutput log_;
    TextEventLog eventLog_{&log_};
    RecordingSink sink_;
    // Members are built in declaration order, so eventLog_ and sink_ exist before the registry
    // that is given their addresses.
    Registry registry_{kOwnUid, &eventLog_, smallBatches(), &sink_};
};

TEST_F(RegistryWatch, CurrentNamesStayConsistentWithChangesWhileTheyAreSent) {
    connect(1, kOwnUid);
    connect(2, kOwnUid);
    registerName(1, "a");
    registerName(1, "c");
    registerName(2, "e");
    connect(9, 5000);
    ASSERT_EQ(watch(9, wire::kWatchCurrentNames).action, Outcome::Action::Stream);
    registerName(1, "b");  // before any batch: goes with the batches
    registry_.drained(9);  // sends "a"
    connect(3, kOwnUid);
    registerName(3, "0");  // before the cursor: told now
    registry_.disconnect(2, ERR_DEAD_OBJECT);  // "e", not reached yet: never told
    registry_.drained(9);  // "b"
    registry_.drained(9);  // "c", the last, and the end
    registry_.drained(9);  // nothing more
    registry_.disconnect(3, ERR_DEAD_OBJECT);  // "0", told: removed
    // "e" was removed before the cursor reached it, so it never appears. "0" sorts before the
    // cursor, so it is sent as a change. "b" was registered ahead of the cursor, so it arrives as
    // present with the batches.
    EXPECT_EQ(describe(sink_.events(9, 7)),
              "present a;registered 0;present b;present c;synced ;removed 0;");
}

TEST_F(RegistryWatch, WithoutCurrentNamesOnlyChangesAreSent) {
    connect(1, kOwnUid);
    registerName(1, "a");
    connect(9, 5000);
    // With flags 0 drained() has no current names to send, so "a" never appears and only the later
    // registration of "b" reaches the watch.
    ASSERT_EQ(watch(9, 0).action, Outcome::Action::Stream);
    registry_.drained(9);
    registerName(1, "b");
    const std::vector<NameEvent> events = sink_.events(9, 7);
    EXPECT_EQ(describe(events), "registered b;");
    EXPECT_EQ(events[0].pid, 101);
    EXPECT_EQ(events[0].uid, kOwnUid);
}

TEST_F(RegistryWatch, AWatchPastItsBoundGetsDroppedAndNothingMore) {
    connect(1, kOwnUid);
    connect(9, 5000);
    ASSERT_EQ(watch(9, 0).action, Outcome::Action::Stream);
    // The default queue bound is used here, since smallBatches() leaves it unchanged. With only 10
    // bytes of room the first event does not fit, the watch gets one Dropped and its stream is
    // ended, and the second registration adds nothing.
    sink_.pending_[9] = RegistryLimits{}.watchQueueBytes - 10;
    registerName(1, "a");
    registerName(1, "b");
    EXPECT_EQ(describe(sink_.events(9, 7)), "dropped ;");
    EXPECT_EQ(sink_.ended_.count(9), 1u);
}

TEST_F(RegistryWatch, AWatchTheServersMemoryCannotHoldGetsDropped) {
    connect(1, kOwnUid);
    connect(9, 5000);
    ASSERT_EQ(watch(9, 0).action, Outcome::Action::Stream);
    sink_.full_.insert(9);
    registerName(1, "a");
    EXPECT_EQ(describe(sink_.events(9, 7)), "dropped ;");
    EXPECT_EQ(sink_.ended_.count(9), 1u);
}

// A connection's names go from the table at once, but the events for many
// watches go out over the loop's turns, every watch's in order, and the
// current names of a watch being synced wait for them.
TEST(RegistryFanout, ManyRemovalsGoOutOverTurnsInOrder) {
    StringTextOutput log;
    TextEventLog eventLog(&log);
    RecordingSink sink;
    RegistryLimits limits;
    // The removals for watches 7 and 8 are spread over pump() turns instead of all going out
    // inside disconnect().
    limits.fanoutBytesPerTurn = 1;  // one watch a turn
    limits.watchBatchBytes = 1;     // one current name a batch
    Registry registry(kOwnUid, &eventLog, limits, &sink);
    const auto request = [&](uint64_t id, wire::FrameType type, const Bytes& body) {
        Bytes frame;
        EXPECT_EQ(wire::encodeFrame(&frame, type, 7, body.data(), body.size()), OK);
        wire::FrameView view;
        size_t consumed = 0;
        EXPECT_EQ(wire::nextFrame(frame.data(), frame.size(), &view, &consumed), OK);
        Bytes payload;
        return registry.handle(id, view, &payload);
    };
    ASSERT_EQ(registry.connect(1, PeerCredentials{101, kOwnUid, 0}), OK);
    for (const char* name : {"a", "b"}) {
        Bytes body;
        wire::encodeRegisterRequest(&body, {String16(name), 1, "registry.1.00000001"});
        ASSERT_EQ(request(1, wire::FrameType::Register, body).status, OK);
    }
    // Connection ids 7 to 9 double as pids. Every Watch frame uses frame id 7, which is why
    // events() is called with 7 for each watch.
    for (uint64_t id : {7, 8, 9}) {
        ASSERT_EQ(registry.connect(id, PeerCredentials{static_cast<pid_t>(id), 5000, 0}), OK);
        Bytes body;
        wire::encodeWatchRequest(&body, id == 9 ? wire::kWatchCurrentNames : 0);
        ASSERT_EQ(request(id, wire::FrameType::Watch, body).action, Outcome::Action::Stream);
    }
    registry.drained(9);  // "a", then "b" waits for the socket
    registry.disconnect(1, ERR_DEAD_OBJECT);
    EXPECT_EQ(registry.nameCount(), 0u);
    // Straight after the disconnect, only watch 7 has been sent its removals; watch 8 gets nothing
    // until pump() runs.
    EXPECT_EQ(sink.sent_.count(7), 1u);
    EXPECT_EQ(sink.sent_.count(8), 0u);
    size_t turns = 0;
    while (registry.pump()) ++turns;
    EXPECT_GE(turns, 2u);
    for (uint64_t id : {7, 8}) EXPECT_EQ(RegistryWatch::describe(sink.events(id, 7)), "removed a;removed b;");
    registry.drained(9);
    // "a" was already sent as present, so its removal is told to watch 9. "b" was removed before
    // it went out, so it shows up neither as present nor as removed.
    EXPECT_EQ(RegistryWatch::describe(sink.events(9, 7)), "present a;removed a;synced ;");
}

TEST_F(RegistryWatch, WatchesAreLimitedPerUserAndFreedWithTheirConnection) {
    // Connections 1 to 3 share uid 5000 and hit the per-uid limit of 2. Connection 4 belongs to
    // uid 6000 and counts separately.
    for (uint64_t id : {1, 2, 3, 4}) connect(id, id == 4 ? 6000 : 5000);
    EXPECT_EQ(watch(1, 0).action, Outcome::Action::Stream);
    EXPECT_EQ(watch(2, 0).action, Outcome::Action::Stream);
    const Outcome refused = watch(3, 0);
    EXPECT_EQ(refused.action, Outcome::Action::Reply);
    EXPECT_EQ(refused.status, ERR_LIMIT);
    EXPECT_NE(log_.text().find("registryd: refused a watch for pid 103 uid 5000: limit reached\n"),
              std::string::npos);
    EXPECT_EQ(watch(4, 0).action, Outcome::Action::Stream);  // another user
    registry_.disconnect(1, ERR_DEAD_OBJECT);
    EXPECT_EQ(watch(3, 0).action, Outcome::Action::Stream);
    // Connections 2, 3 and 4 hold the remaining watches; connection 1's watch was freed by its
    // disconnect.
    EXPECT_EQ(registry_.watcherCount(), 3u);
}

TEST(RegistryWatchReserve, OtherUsersFillingTheWatchesLeaveRootAndTheOwnUserTheirShare) {
    StringTextOutput log;
    TextEventLog eventLog(&log);
    RecordingSink sink;
    RegistryLimits limits;
    // With 4 watches in all and 2 of them reserved, other users share 2 slots, while uid 0 and the
    // registry's own uid can still use the reserved ones.
    limits.maxWatchers = 4;
    limits.reservedWatchers = 2;
    Registry registry(kOwnUid, &eventLog, limits, &sink);
    Bytes body;
    wire::encodeWatchRequest(&body, 0);
    Bytes frame;
    // The frame is decoded once and the same view is handed to every connection.
    ASSERT_EQ(wire::encodeFrame(&frame, wire::FrameType::Watch, 7, body.data(), body.size()), OK);
    wire::FrameView view;
    size_t consumed = 0;
    ASSERT_EQ(wire::nextFrame(frame.data(), frame.size(), &view, &consumed), OK);
    const auto watch = [&](uint64_t id, uid_t uid) {
        EXPECT_EQ(registry.connect(id, PeerCredentials{static_cast<pid_t>(100 + id), uid, 0}), OK);
        Bytes payload;
        return registry.handle(id, view, &payload).action;
    };
    EXPECT_EQ(watch(1, 5000), Outcome::Action::Stream);
    EXPECT_EQ(watch(2, 6000), Outcome::Action::Stream);
    EXPECT_EQ(watch(3, 7000), Outcome::Action::Reply);  // the others' share is full
    EXPECT_EQ(watch(4, 0), Outcome::Action::Stream);
    EXPECT_EQ(watch(5, kOwnUid), Outcome::Action::Stream);
}

TEST_F(RegistryWatch, UnknownFlagsAreRefused) {
    connect(1, 5000);
    // Flag value 2 is refused with ERR_BAD_VALUE, and so is a Watch frame whose body is empty.
    const Outcome refused = watch(1, 2);
    EXPECT_EQ(refused.action, Outcome::Action::Reply);
    EXPECT_EQ(refused.status, ERR_BAD_VALUE);
    EXPECT_EQ(send(1, wire::FrameType::Watch, {}).status, ERR_BAD_VALUE);
}

// The client's decoder: a frame of another id or type, an event after
// Dropped, or an event before the REPLY is a broken registry.
TEST(WatchDecoder, RefusesWhatNoRegistrySends) {
    Bytes reply, event, other;
    ASSERT_EQ(wire::encodeReply(&reply, 3, OK, nullptr, 0), OK);
    wire::encodeNameEvent(&event, 3, NameEvent::Kind::Synced, String16(), {});
    wire::encodeNameEvent(&other, 4, NameEvent::Kind::Synced, String16(), {});
    Bytes dropped;
    wire::encodeNameEvent(&dropped, 3, NameEvent::Kind::Dropped, String16(), {});

    auto feed = [](std::initializer_list<const Bytes*> parts) {
        // Each call gets a new decoder for id 3, so no case carries state into another.
        wire::WatchDecoder decoder(3);
        Bytes stream;
        for (const Bytes* part : parts) stream.insert(stream.end(), part->begin(), part->end());
        return decoder.feed(stream.data(), stream.size());
    };
    EXPECT_EQ(feed({&reply, &event}), OK);
    // The failing cases are: an event before any REPLY, an event for id 4, a second REPLY, and an
    // event after Dropped. A REPLY carrying an error returns that error.
    EXPECT_EQ(feed({&event}), ERR_PROTOCOL);
    EXPECT_EQ(feed({&reply, &other}), ERR_PROTOCOL);
    EXPECT_EQ(feed({&reply, &reply}), ERR_PROTOCOL);
    EXPECT_EQ(feed({&reply, &dropped, &event}), ERR_PROTOCOL);
    Bytes refusal;
    ASSERT_EQ(wire::encodeReply(&refusal, 3, ERR_LIMIT, nullptr, 0), OK);
    EXPECT_EQ(feed({&refusal}), ERR_LIMIT);
}

}  // namespace
}  // namespace quarnel
