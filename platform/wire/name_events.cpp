// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/name_events.h"

#include <utility>

#include "platform/service_name.h"

namespace quarnel {

// Maps each event kind to its word; a value outside the enum falls out of the switch to "unknown".
const char* nameEventKindName(NameEvent::Kind kind) {
    switch (kind) {
        case NameEvent::Kind::Present:
            return "present";
        case NameEvent::Kind::Registered:
            return "registered";
        case NameEvent::Kind::Removed:
            return "removed";
        case NameEvent::Kind::Synced:
            return "synced";
        case NameEvent::Kind::Dropped:
            return "dropped";
    }
    return "unknown";
}

namespace wire {
namespace {

// Present, Registered and Removed are followed by a name and endpoint entry; Synced and Dropped
// are the kind alone.
bool carriesName(NameEvent::Kind kind) {
    return kind == NameEvent::Kind::Present || kind == NameEvent::Kind::Registered ||
           kind == NameEvent::Kind::Removed;
}

}  // namespace

void encodeWatchRequest(std::vector<uint8_t>* out, uint32_t flags) { Writer(out).u32(flags); }

// Fails unless the body is exactly one u32 with no bit set but kWatchCurrentNames; a five-byte
// body fails even when its flags are valid.
status_t decodeWatchRequest(const uint8_t* body, size_t size, uint32_t* flags) {
    Reader reader(body, size);
    if (reader.u32(flags) != OK || reader.remaining() != 0) return ERR_BAD_VALUE;
    return (*flags & ~kWatchCurrentNames) == 0 ? OK : ERR_BAD_VALUE;
}

// Header, four bytes of kind, and a list entry only for kinds that carry a name, the same parts
// encodeNameEvent writes.
size_t nameEventSize(NameEvent::Kind kind, const String16& name, const EndpointRef& ref) {
    return kHeaderSize + 4 + (carriesName(kind) ? listEntrySize(name, ref) : 0);
}

void encodeNameEvent(std::vector<uint8_t>* out, uint32_t id, NameEvent::Kind kind,
                     const String16& name, const EndpointRef& ref) {
    const size_t start = beginFrame(out, FrameType::NameEvent, id);
    Writer(out).u32(static_cast<uint32_t>(kind));
    if (carriesName(kind)) encodeListEntry(out, name, ref);
    // A name and an endpoint address are far below the body's limit.
    (void)finishFrame(out, start);
}

status_t decodeNameEvent(const uint8_t* body, size_t size, NameEvent* event) {
    Reader reader(body, size);
    uint32_t kind = 0;
    if (reader.u32(&kind) != OK) return ERR_BAD_VALUE;
    // Rejects a kind number below Present or above Dropped before it is cast to the enum.
    if (kind < static_cast<uint32_t>(NameEvent::Kind::Present) ||
        kind > static_cast<uint32_t>(NameEvent::Kind::Dropped)) {
        return ERR_BAD_VALUE;
    }
    *event = NameEvent{};
    event->kind = static_cast<NameEvent::Kind>(kind);
    if (!carriesName(event->kind)) return reader.remaining() == 0 ? OK : ERR_BAD_VALUE;
    if (reader.string16(&event->name, kMaxServiceNameLength) != OK ||
        !isValidServiceName(event->name)) {
        return ERR_BAD_VALUE;
    }
    EndpointRef ref;
    // The bytes after the name are read as a lookup reply, whose endpoint fields are copied into
    // the event.
    if (decodeLookupReply(reader.position(), reader.remaining(), &ref) != OK) return ERR_BAD_VALUE;
    event->handle = ref.handle;
    event->pid = ref.pid;
    event->uid = ref.uid;
    event->endpoint = std::move(ref.address);
    return OK;
}

// Once failed, each later call returns that status at once. The loop takes whole frames until one
// is incomplete, which stays buffered for the next feed with OK returned, or until a frame fails,
// whose status is kept and the buffer dropped.
status_t WatchDecoder::feed(const uint8_t* data, size_t size) {
    if (failed_ != OK) return failed_;
    in_.append(data, size);
    status_t status = OK;
    while (status == OK) {
        FrameView frame;
        status = in_.next(&frame);
        if (status == ERR_NOT_ENOUGH_DATA) {
            in_.compact();
            return OK;
        }
        if (status == OK) status = take(frame);
    }
    failed_ = status;
    in_.clear();
    in_.compact();
    return status;
}

// The first frame must be the REPLY accepting the watch, then only NAME_EVENT frames under the
// watch's id; any frame after a Dropped event is a protocol error.
status_t WatchDecoder::take(const FrameView& frame) {
    if (frame.header.id != id_ || dropped_) return ERR_PROTOCOL;
    if (!accepted_) {
        ReplyView reply;
        if (frame.header.type != FrameType::Reply || decodeReply(frame, &reply) != OK) {
            return ERR_PROTOCOL;
        }
        // A refused watch ends with the REPLY's own status, which feed() then keeps.
        if (reply.status != OK) return reply.status;
        // A WATCH is answered with the status alone.
        if (reply.payloadSize != 0) return ERR_PROTOCOL;
        accepted_ = true;
        return OK;
    }
    NameEvent event;
    if (frame.header.type != FrameType::NameEvent ||
        decodeNameEvent(frame.body, frame.header.bodySize, &event) != OK) {
        return ERR_PROTOCOL;
    }
    dropped_ = event.kind == NameEvent::Kind::Dropped;
    events_.push_back(std::move(event));
    return OK;
}

// Requires a queued event: front() on an empty deque is undefined.
NameEvent WatchDecoder::takeEvent() {
    NameEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

}  // namespace wire
}  // namespace quarnel
