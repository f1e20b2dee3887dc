// SPDX-License-Identifier: Apache-2.0
// The registry's name watch on the wire: the WATCH request, the NAME_EVENT
// frames a watch receives, and the client's decoder of that stream.
// docs/protocol.md ("WATCH") describes the same bytes.
//
//   WATCH body:      flags u32 (kWatchCurrentNames, or 0)
//   NAME_EVENT body: kind u32, then for Present, Registered and Removed the
//                    name and the fields of a LOOKUP reply; nothing more
//                    for Synced and Dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/wire/frame_reader.h"
#include "platform/wire/wire.h"
#include "platform/name_event.h"
#include "platform/status.h"

namespace quarnel::wire {

// WATCH flag: the names registered now come first, each as a Present event,
// followed by one Synced event.
inline constexpr uint32_t kWatchCurrentNames = 1;

void encodeWatchRequest(std::vector<uint8_t>* out, uint32_t flags);
// ERR_BAD_VALUE for a body that is not one u32, or unknown flags.
[[nodiscard]] status_t decodeWatchRequest(const uint8_t* body, size_t size, uint32_t* flags);

// Appends a whole NAME_EVENT frame for watch `id`. `name` and `ref` are
// used by the kinds that carry a name only.
void encodeNameEvent(std::vector<uint8_t>* out, uint32_t id, NameEvent::Kind kind,
                     const String16& name, const EndpointRef& ref);
// The bytes encodeNameEvent() appends.
size_t nameEventSize(NameEvent::Kind kind, const String16& name, const EndpointRef& ref);
// The body of a NAME_EVENT frame. ERR_BAD_VALUE for an unknown kind, a body
// not consumed exactly, an invalid name, or fields a LOOKUP reply could not
// hold.
[[nodiscard]] status_t decodeNameEvent(const uint8_t* body, size_t size, NameEvent* event);

// The client's side of a watch connection, from the byte after WATCH was
// sent: the REPLY to WATCH (with the watch's id), then NAME_EVENT frames with
// that id, nothing else. Bytes go in as they are read; events come out.
class WatchDecoder {
public:
    explicit WatchDecoder(uint32_t id) : id_(id) {}

    // Takes `size` more bytes of the stream. OK while the stream is sound;
    // ERR_PROTOCOL or ERR_TOO_LARGE for bytes that are no frame, a frame of
    // another type or id, a REPLY after the first frame or not first, or an
    // event that does not decode; events after Dropped; the registry's status
    // when it refused the watch. After a failure the decoder takes nothing.
    [[nodiscard]] status_t feed(const uint8_t* data, size_t size);
    // Whether the registry accepted the watch (its REPLY said OK).
    bool accepted() const { return accepted_; }
    // Whether Dropped came: the registry sends nothing more.
    bool dropped() const { return dropped_; }
    bool hasEvent() const { return !events_.empty(); }
    NameEvent takeEvent();
    // Bytes held for an incomplete frame.
    size_t bufferedBytes() const { return in_.pending(); }

private:
    [[nodiscard]] status_t take(const FrameView& frame);

    const uint32_t id_;
    FrameReader in_;
    std::deque<NameEvent> events_;
    bool accepted_ = false;
    bool dropped_ = false;
    status_t failed_ = OK;
};

}  // namespace quarnel::wire
