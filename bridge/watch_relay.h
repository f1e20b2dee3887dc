// SPDX-License-Identifier: Apache-2.0
// WatchRelay: carries a name watch across a bridge. The WATCH request goes
// to the registry over a connection of its own, and whatever the registry
// sends on it (the REPLY, then NAME_EVENT frames) is copied to the bridge's
// output as whole frames, read no faster than that output drains.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/transport/event_loop.h"
#include "platform/wire/frame_reader.h"
#include "platform/base/unique_fd.h"
#include "platform/wire/wire.h"

namespace quarnel::bridge {

class WatchRelay {
public:
    // `output` takes each whole frame; `ended` runs once when the
    // registry's connection ends (ERR_DEAD_OBJECT) or breaks the protocol
    // (ERR_PROTOCOL), after the last frame.
    using Output = std::function<void(const uint8_t* frame, size_t size)>;
    using Ended = std::function<void(status_t reason)>;

    WatchRelay(EventLoop* loop, Output output, Ended ended);
    ~WatchRelay();
    WatchRelay(const WatchRelay&) = delete;
    WatchRelay& operator=(const WatchRelay&) = delete;

    // Connects to the registry at `registryPath` and sends it `watch`, a
    // whole WATCH frame. ERR_UNREACHABLE, ERR_TIMED_OUT (a full backlog) or
    // ERR_PERMISSION_DENIED when the socket cannot be connected.
    [[nodiscard]] status_t open(const std::string& registryPath, const wire::FrameView& watch);
    // Stops reading from the registry while the output is full.
    void pause(bool paused);

private:
    void onReadable();
    void end(status_t reason);

    EventLoop* loop_;
    Output output_;
    Ended ended_;
    UniqueFd fd_;
    uint64_t token_ = 0;
    bool paused_ = false;
    uint32_t id_ = 0;
    FrameReader in_;
};

}  // namespace quarnel::bridge
