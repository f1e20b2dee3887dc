// SPDX-License-Identifier: Apache-2.0
// Fuzzes the registry's handling of one connection's requests: the input is
// the byte stream of one peer, cut into frames as the server cuts it and
// handed to an in-process Registry, beside an honest owner that registered
// two names first. The first byte picks the peer's user: root, the
// registry's own user, or a stranger.
//
// Properties:
//   - every frame the registry accepts gets exactly one REPLY frame with the
//     request's id and a status it documents; the registry closes the
//     connection only for frames that are no registry request;
//   - the honest owner's names keep pointing at its endpoint whatever the
//     peer sends (no takeover), and a stranger registers nothing;
//   - the limits hold at every step;
//   - when the peer goes, its names go, and the table is as the owner left it;
//   - a WATCH the registry accepts makes the connection a stream, and with
//     current names first it is sent every name of the table, ascending,
//     then Synced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/wire/wire.h"
#include "platform/wire/name_events.h"
#include "registryd/registry.h"

namespace {

using namespace quarnel;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kRegistryUid = 1000;
constexpr uid_t kStrangerUid = 2000;
constexpr uint64_t kOwner = 1;
constexpr uint64_t kPeer = 2;
const PeerCredentials kOwnerCredentials{100, kRegistryUid, kRegistryUid};
// An endpoint's name in the registry's folder, as a service host registers it.
const std::string kOwnerAddress("registry.100.0e0e0e0e");

// Small limits, so that the fuzzer reaches them.
RegistryLimits smallLimits() {
    RegistryLimits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerUid = 4;
    limits.reservedConnections = 2;
    limits.maxNamesPerConnection = 6;
    limits.maxNames = 10;
    return limits;
}

// A log that keeps nothing: the log is not under test here, and a long run
// must not collect it.
class NullLog final : public EventLog {
public:
    void line(LogKind, std::string_view) override {}
};

// Keeps what the peer's watch is sent.
class PeerSink final : public WatchSink {
public:
    void push(uint64_t id, const uint8_t* frame, size_t size) override {
        FUZZ_CHECK(id == kPeer);
        sent.insert(sent.end(), frame, frame + size);
    }
    size_t pendingBytes(uint64_t) const override { return 0; }
    void endStream(uint64_t) override { FUZZ_CHECK(false); }
    bool fits(uint64_t, size_t) const override { return true; }
    Bytes sent;
};

// The peer's watch, accepted for request `id` with `flags`: what it is sent.
void checkWatch(Registry& registry, PeerSink& sink, uint32_t id, uint32_t flags) {
    for (size_t i = 0; i <= registry.nameCount() + 1; ++i) registry.drained(kPeer);
    wire::WatchDecoder decoder(id);
    Bytes stream;
    FUZZ_CHECK(wire::encodeReply(&stream, id, OK, nullptr, 0) == OK);
    stream.insert(stream.end(), sink.sent.begin(), sink.sent.end());
    FUZZ_CHECK(decoder.feed(stream.data(), stream.size()) == OK);
    std::vector<NameEvent> events;
    while (decoder.hasEvent()) events.push_back(decoder.takeEvent());
    if ((flags & wire::kWatchCurrentNames) == 0) {
        FUZZ_CHECK(events.empty());
        return;
    }
    FUZZ_CHECK(events.size() == registry.nameCount() + 1);
    FUZZ_CHECK(events.back().kind == NameEvent::Kind::Synced);
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        FUZZ_CHECK(events[i].kind == NameEvent::Kind::Present);
        FUZZ_CHECK(i == 0 || events[i - 1].name < events[i].name);
    }
}

bool isDocumentedStatus(status_t status) {
    return status == OK || status == ERR_BAD_VALUE || status == ERR_NOT_FOUND ||
           status == ERR_NAME_TAKEN || status == ERR_PERMISSION_DENIED || status == ERR_LIMIT;
}

// Sends one request of connection `id` and returns the reply's status;
// `payload` receives the rest of the reply body.
[[nodiscard]] status_t ask(Registry& registry, uint64_t id, wire::FrameType type, uint32_t requestId,
             const Bytes& body, Bytes* payload) {
    Bytes request;
    const size_t start = wire::beginFrame(&request, type, requestId);
    request.insert(request.end(), body.begin(), body.end());
    FUZZ_CHECK(wire::finishFrame(&request, start) == OK);
    wire::FrameView frame;
    size_t consumed = 0;
    FUZZ_CHECK(wire::nextFrame(request.data(), request.size(), &frame, &consumed) == OK);
    const Outcome outcome = registry.handle(id, frame, payload);
    FUZZ_CHECK(outcome.action == Outcome::Action::Reply);
    return outcome.status;
}

[[nodiscard]] status_t registerName(Registry& registry, uint64_t id, const char* name, uint32_t handle) {
    Bytes body;
    wire::encodeRegisterRequest(&body, wire::RegisterRequest{String16(name), handle, kOwnerAddress});
    Bytes payload;
    return ask(registry, id, wire::FrameType::Register, 1, body, &payload);
}

// The owner's names still lead to the owner's endpoint.
void checkOwnerNames(Registry& registry) {
    static const char* const kNames[] = {"owned.a", "owned.b"};
    for (uint32_t i = 0; i < 2; ++i) {
        Bytes body;
        wire::encodeName(&body, String16(kNames[i]));
        Bytes payload;
        FUZZ_CHECK(ask(registry, kOwner, wire::FrameType::Lookup, 7, body, &payload) == OK);
        wire::EndpointRef ref;
        FUZZ_CHECK(wire::decodeLookupReply(payload.data(), payload.size(), &ref) == OK);
        FUZZ_CHECK(ref.handle == i + 1 && ref.pid == kOwnerCredentials.pid &&
                   ref.uid == kRegistryUid && ref.address == kOwnerAddress);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    NullLog log;
    const RegistryLimits limits = smallLimits();
    PeerSink sink;
    Registry registry(kRegistryUid, &log, limits, &sink);

    FUZZ_CHECK(registry.connect(kOwner, kOwnerCredentials) == OK);
    FUZZ_CHECK(registerName(registry, kOwner, "owned.a", 1) == OK);
    FUZZ_CHECK(registerName(registry, kOwner, "owned.b", 2) == OK);

    const uid_t uids[] = {0, kRegistryUid, kStrangerUid};
    const uid_t peerUid = uids[data[0] % 3];
    FUZZ_CHECK(registry.connect(kPeer, PeerCredentials{200, peerUid, peerUid}) == OK);

    size_t offset = 1;
    status_t closed = OK;
    while (offset < size) {
        wire::FrameView frame;
        size_t consumed = 0;
        if (wire::nextFrame(data + offset, size - offset, &frame, &consumed) != OK) break;
        offset += consumed;
        Bytes payload;
        const Outcome outcome = registry.handle(kPeer, frame, &payload);
        if (outcome.action == Outcome::Action::Close) {
            // Only frames that are no registry request close the connection.
            closed = outcome.status;
            FUZZ_CHECK(closed == ERR_PROTOCOL);
            FUZZ_CHECK(frame.header.type == wire::FrameType::Transact ||
                       frame.header.type == wire::FrameType::TransactTo ||
                       frame.header.type == wire::FrameType::Connect ||
                       frame.header.type == wire::FrameType::Release ||
                       frame.header.type == wire::FrameType::Dead ||
                       frame.header.type == wire::FrameType::Reply ||
                       frame.header.type == wire::FrameType::NameEvent);
            FUZZ_CHECK(payload.empty());
            break;
        }
        if (outcome.action == Outcome::Action::Stream) {
            // The server dispatches nothing more on a stream.
            FUZZ_CHECK(frame.header.type == wire::FrameType::Watch && payload.empty());
            uint32_t flags = 0;
            FUZZ_CHECK(wire::decodeWatchRequest(frame.body, frame.header.bodySize, &flags) == OK);
            checkWatch(registry, sink, frame.header.id, flags);
            break;
        }
        FUZZ_CHECK(sink.sent.empty());
        const status_t status = outcome.status;
        FUZZ_CHECK(isDocumentedStatus(status));
        // A failure carries no payload.
        FUZZ_CHECK(status == OK || payload.empty());
        if (frame.header.type == wire::FrameType::Register && peerUid == kStrangerUid) {
            FUZZ_CHECK(status != OK);
        }
        if (frame.header.type == wire::FrameType::List && status == OK) {
            wire::ListReply page;
            FUZZ_CHECK(wire::decodeListReply(payload.data(), payload.size(), &page) == OK);
            for (size_t i = 1; i < page.names.size(); ++i) {
                FUZZ_CHECK(page.names[i - 1] < page.names[i]);
            }
        }
        if (frame.header.type == wire::FrameType::ListEntries && status == OK) {
            wire::ListEntriesReply page;
            FUZZ_CHECK(wire::decodeListEntriesReply(payload.data(), payload.size(), &page) ==
                       OK);
            for (size_t i = 1; i < page.entries.size(); ++i) {
                FUZZ_CHECK(page.entries[i - 1].name < page.entries[i].name);
            }
        }
        FUZZ_CHECK(registry.nameCount() <= 2 + limits.maxNamesPerConnection);
        FUZZ_CHECK(registry.nameCount() <= limits.maxNames);
        if (peerUid == kStrangerUid) FUZZ_CHECK(registry.nameCount() == 2);
    }
    checkOwnerNames(registry);

    registry.disconnect(kPeer, closed == OK ? ERR_DEAD_OBJECT : closed);
    FUZZ_CHECK(registry.nameCount() == 2);
    FUZZ_CHECK(registry.connectionCount() == 1);
    checkOwnerNames(registry);
    registry.disconnect(kOwner, ERR_DEAD_OBJECT);
    FUZZ_CHECK(registry.nameCount() == 0 && registry.connectionCount() == 0);
    return 0;
}
