// SPDX-License-Identifier: Apache-2.0
// AsyncChannel: one non-blocking framed client connection driven by an
// EventLoop. Requests are written as they come, several may be in flight,
// and each reply is matched to its request by id, in whatever order the
// peer answers. Every request has a deadline: when one passes, that request
// fails and its reply, should it come later, is dropped; the channel stays
// open (unless the peer owes kMaxAbandoned such replies). When the peer
// breaks the protocol or goes away, the channel closes and every
// outstanding request fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/transport/call_table.h"
#include "platform/transport/connection.h"
#include "platform/transport/event_loop.h"
#include "platform/wire/frame_reader.h"
#include "platform/wire/wire.h"

namespace quarnel {

class AsyncChannel {
public:
    // The request's outcome: OK with the reply (valid during the call), or
    // the transport's failure with `reply` null: ERR_TIMED_OUT (its
    // deadline passed), ERR_DEAD_OBJECT (the peer closed, or the channel
    // was closed), ERR_PROTOCOL (the peer broke the protocol).
    using Done = std::function<void(status_t status, const wire::ReplyView* reply)>;

    explicit AsyncChannel(EventLoop* loop) : loop_(loop) {}
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;
    ~AsyncChannel() { close(ERR_DEAD_OBJECT); }

    // Connects to `address` (see makeUnixAddress) without blocking. With
    // `ownerPid` > 0 the process answering must be that one
    // (ERR_PERMISSION_DENIED otherwise). ERR_UNREACHABLE when nothing
    // listens, ERR_TIMED_OUT when its backlog is full.
    [[nodiscard]] status_t open(const std::string& address, pid_t ownerPid);

    // Sends a frame of `type` with `head` and then `tail` as its body;
    // `done` runs on the loop once, never inside this call. A callback may
    // close or reopen the channel, but must not destroy it (post that).
    void request(wire::FrameType type, std::vector<uint8_t> head, const uint8_t* tail,
                 size_t tailSize, Deadline deadline, Done done);

    // Sends whole frames that are answered by nothing (RELEASE).
    void sendUnanswered(std::vector<uint8_t> frames);

    // Fails every outstanding request with `reason` and closes.
    void close(status_t reason = ERR_DEAD_OBJECT);

    // Replies owed for requests whose deadlines passed, at most; past it
    // the channel closes.
    static constexpr size_t kMaxAbandoned = 64;

    bool isOpen() const { return static_cast<bool>(fd_); }
    // Replies owed: to requests waiting, and to requests given up.
    size_t outstanding() const { return calls_.inFlight(); }
    // Bytes held for sending and for an incomplete reply.
    size_t bufferedBytes() const { return out_.size() - outStart_ + reader_.pending(); }

private:
    struct Pending {
        uint64_t timer = 0;
        Done done;
    };

    void onEvents(uint32_t events);
    [[nodiscard]] status_t readReplies();
    [[nodiscard]] status_t flush();
    void updateWatch();
    // Fails one request from inside the loop's round, not inside request().
    void failLater(Done done, status_t status);
    // Request `id`'s deadline passed.
    void expire(uint32_t id);

    EventLoop* loop_;
    UniqueFd fd_;
    uint64_t watch_ = 0;
    uint64_t closeTimer_ = 0;  // closes the channel when its watch failed
    CallTable<Pending> calls_;
    FrameReader reader_;
    std::vector<uint8_t> out_;
    size_t outStart_ = 0;
    // Counts closes, so that a reading round notices a callback's close().
    uint64_t generation_ = 0;
};

}  // namespace quarnel
