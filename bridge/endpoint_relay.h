// SPDX-License-Identifier: Apache-2.0
// EndpointRelay: a bridge's session made the connection to one endpoint
// (CONNECT). The frames of an endpoint connection (TRANSACT, RELEASE and
// REPLY) pass both ways unchanged once each is whole and well-formed, so
// that the client's library and the service host number, hold and release
// passed objects between themselves exactly as over a socket: the bridge
// keeps no state of theirs. Each direction holds at most kMaxPending bytes
// not yet taken; past that, the side feeding it is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/transport/event_loop.h"
#include "platform/wire/frame_reader.h"
#include "platform/wire/wire.h"

namespace quarnel::bridge {

// Whether `frame` is one that either end of an endpoint connection may send:
// a TRANSACT with its fixed fields, a RELEASE of exactly its two fields, a
// DEAD of exactly its one, a REPLY that wire::decodeReply() accepts.
bool isEndpointFrame(const wire::FrameView& frame);

class EndpointRelay {
public:
    // Bytes held for one direction; past it the side feeding it waits.
    static constexpr size_t kMaxPending = 2 * (wire::kHeaderSize + wire::kMaxBodySize);

    // `output` takes each whole frame the endpoint sends; `ended` runs once
    // when the endpoint's connection ends (ERR_DEAD_OBJECT) or the service
    // breaks the protocol (ERR_PROTOCOL), after the last frame; `drained`
    // runs when what was held for the endpoint fell below kMaxPending.
    using Output = std::function<void(const uint8_t* frame, size_t size)>;
    using Ended = std::function<void(status_t reason)>;
    using Drained = std::function<void()>;

    EndpointRelay(EventLoop* loop, Output output, Ended ended, Drained drained);
    ~EndpointRelay();
    EndpointRelay(const EndpointRelay&) = delete;
    EndpointRelay& operator=(const EndpointRelay&) = delete;

    // Connects to the endpoint socket at `path`, which `ownerPid` must own.
    // ERR_DEAD_OBJECT when nothing listens there, ERR_TIMED_OUT for a full
    // backlog, ERR_PERMISSION_DENIED for another owner or a socket that may
    // not be reached, ERR_LIMIT when out of descriptors.
    [[nodiscard]] status_t open(const std::string& path, pid_t ownerPid);

    // One whole frame from the client (isEndpointFrame() holds), sent on as
    // the socket takes it.
    void send(const uint8_t* frame, size_t size);
    // Whether send() may be given more.
    bool hasRoom() const { return out_.size() - outStart_ < kMaxPending; }
    // Stops reading from the endpoint while the client's side is full.
    void pause(bool paused);
    // The client sends nothing more: what the socket takes at once is
    // written, then the endpoint's connection is closed (ended runs), as
    // when a client closes its socket.
    void finishSending();

private:
    void onEvents(uint32_t events);
    void readFrames();
    void flush();
    void updateWatch();
    void end(status_t reason);

    EventLoop* loop_;
    Output output_;
    Ended ended_;
    Drained drained_;
    UniqueFd fd_;
    uint64_t token_ = 0;
    uint32_t watched_ = 0;
    bool paused_ = false;
    FrameReader in_;
    std::vector<uint8_t> out_;
    size_t outStart_ = 0;
};

}  // namespace quarnel::bridge
