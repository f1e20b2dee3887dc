// SPDX-License-Identifier: Apache-2.0
// Fuzzes the client's side of a name watch: arbitrary bytes as what the
// registry (or a bridge) sends after WATCH with id 2, read by the decoder
// whole and again in pieces whose sizes the input's first bytes choose.
// Properties: both reads agree (events and status), whatever the cuts; a
// failure stays a failure; every event holds what a registry may send (a
// valid name and a usable entry, or none for Synced and Dropped) and
// encodes back to a frame that decodes to the same event; nothing follows
// Dropped; and no event comes before the registry accepted the watch.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/wire/name_events.h"
#include "platform/registry.h"

namespace {

using namespace quarnel;

constexpr uint32_t kId = 2;

struct Outcome {
    status_t status = OK;
    std::vector<NameEvent> events;
};

bool same(const NameEvent& a, const NameEvent& b) {
    return a.kind == b.kind && a.name == b.name && a.handle == b.handle && a.pid == b.pid &&
           a.uid == b.uid && a.endpoint == b.endpoint;
}

void checkEvent(const NameEvent& event) {
    const bool named = event.kind == NameEvent::Kind::Present ||
                       event.kind == NameEvent::Kind::Registered ||
                       event.kind == NameEvent::Kind::Removed;
    if (named) {
        FUZZ_CHECK(isValidServiceName(event.name));
        FUZZ_CHECK(event.handle != 0 && event.pid > 0);
        FUZZ_CHECK(!event.endpoint.empty() && event.endpoint.size() <= wire::kMaxEndpointAddressSize);
    } else {
        FUZZ_CHECK(event.name.empty() && event.endpoint.empty());
    }
    wire::EndpointRef ref{event.endpoint, event.handle, event.pid, event.uid};
    std::vector<uint8_t> frame;
    wire::encodeNameEvent(&frame, kId, event.kind, event.name, ref);
    FUZZ_CHECK(frame.size() == wire::nameEventSize(event.kind, event.name, ref));
    wire::FrameView view;
    size_t consumed = 0;
    FUZZ_CHECK(wire::nextFrame(frame.data(), frame.size(), &view, &consumed) == OK);
    FUZZ_CHECK(consumed == frame.size());
    NameEvent again;
    FUZZ_CHECK(wire::decodeNameEvent(view.body, view.header.bodySize, &again) == OK);
    FUZZ_CHECK(same(again, event));
}

// Feeds `data` in pieces of the sizes `cuts` gives (cycled), or whole.
Outcome read(const uint8_t* data, size_t size, const uint8_t* cuts, size_t cutCount) {
    wire::WatchDecoder decoder(kId);
    Outcome outcome;
    size_t at = 0;
    for (size_t turn = 0; at < size && outcome.status == OK; ++turn) {
        const size_t piece = cutCount == 0 ? size : 1 + cuts[turn % cutCount] % 64;
        const size_t length = piece < size - at ? piece : size - at;
        outcome.status = decoder.feed(data + at, length);
        at += length;
        FUZZ_CHECK(outcome.status != OK || decoder.accepted() || !decoder.hasEvent());
        while (decoder.hasEvent()) {
            FUZZ_CHECK(outcome.events.empty() ||
                       outcome.events.back().kind != NameEvent::Kind::Dropped);
            outcome.events.push_back(decoder.takeEvent());
        }
    }
    if (outcome.status != OK) {
        // A failed decoder stays failed.
        const uint8_t byte = 0;
        FUZZ_CHECK(decoder.feed(&byte, 1) == outcome.status);
        FUZZ_CHECK(!decoder.hasEvent());
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte says how many of the next bytes are cut sizes.
    const size_t cutCount = size == 0 ? 0 : data[0] % 8;
    const size_t skip = size == 0 ? 0 : (1 + cutCount < size ? 1 + cutCount : size);
    const uint8_t* stream = data + skip;
    const size_t streamSize = size - skip;

    const Outcome whole = read(stream, streamSize, nullptr, 0);
    for (const NameEvent& event : whole.events) checkEvent(event);
    if (cutCount == 0) return 0;
    const Outcome pieces = read(stream, streamSize, data + 1, cutCount);
    // Cut anywhere, the stream says the same, up to where it failed.
    FUZZ_CHECK(pieces.status == whole.status);
    FUZZ_CHECK(pieces.events.size() == whole.events.size());
    for (size_t i = 0; i < whole.events.size(); ++i) FUZZ_CHECK(same(pieces.events[i], whole.events[i]));
    return 0;
}
