// SPDX-License-Identifier: Apache-2.0
// Framed connections over Unix stream sockets.
//
// ClientChannel is the requesting side (clients of the registry and of
// services, and a service host's own registry connection): blocking, every
// wait bounded by a deadline. One thread at a time uses it, except that a
// caller that shares it between threads (EndpointConnection) may have one
// thread sending and another receiving. The answering side
// is ServerConnection (server_connection.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/unique_fd.h"
#include "platform/transport/call_table.h"
#include "platform/wire/frame_reader.h"
#include "platform/wire/wire.h"
#include "platform/status.h"

namespace quarnel {

// The peer of a connected Unix socket, as the kernel reports it.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
[[nodiscard]] status_t peerCredentials(int fd, PeerCredentials* credentials);

// Fills a sockaddr_un from address bytes: a filesystem path, or an abstract
// name when the first byte is NUL. ERR_BAD_VALUE when empty or too long.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};
[[nodiscard]] status_t makeUnixAddress(const std::string& address, UnixAddress* out);

class ClientChannel {
public:
    ClientChannel() = default;
    ClientChannel(ClientChannel&&) noexcept = default;
    ClientChannel& operator=(ClientChannel&&) noexcept = default;

    // Connects to `address` (see makeUnixAddress). The connection itself is
    // bounded by `deadline`. ERR_UNREACHABLE when nothing listens there (no
    // such file, refused), ERR_TIMED_OUT when its backlog stayed full,
    // ERR_PERMISSION_DENIED when the socket may not be reached.
    [[nodiscard]] status_t open(const std::string& address, Deadline deadline);

    // Takes a stream socket that is already connected (a session's end of a
    // socketpair).
    void adopt(UniqueFd fd);

    // For a peer that answers requests in any order (a bridge): a request
    // whose deadline passes while its reply is awaited returns
    // ERR_TIMED_OUT and leaves the channel open; its reply, when it comes,
    // is dropped. Past kMaxAbandoned replies owed, the channel closes.
    void allowLateReplies() { lateReplies_ = true; }
    static constexpr size_t kMaxAbandoned = 64;
    // Whether the reply to request `id`, given up, is still owed.
    bool owes(uint32_t id) const { return abandoned_.owes(id); }
    // Whether replies are still owed to requests given up.
    bool owesAny() const { return abandoned_.inFlight() > 0; }

    bool isOpen() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void close();
    // Gives the stream up to another reader, with nothing buffered (a
    // session that becomes an endpoint's connection); the channel is closed.
    UniqueFd release();

    // The id for the next request on this channel: none still owed.
    uint32_t nextId() { return abandoned_.nextId(); }

    // Sends the bytes of `parts` (one whole frame) and waits for the REPLY
    // frame carrying `id`. OK when it came: `reply` holds its status, and
    // its payload points into the channel's buffer until the next call. On
    // failure the channel is closed, so nothing that arrives later can be
    // taken for another reply: ERR_DEAD_OBJECT when the peer closed or reset
    // the connection, ERR_TIMED_OUT when the deadline passed, ERR_PROTOCOL
    // when the peer sent anything but that reply (also before the request
    // was sent) or a reply that breaks the rules of wire::decodeReply.
    [[nodiscard]] status_t roundTrip(const iovec* parts, int partCount, uint32_t id,
                                     Deadline deadline, wire::ReplyView* reply);

    // Several requests at once: sends the bytes of `parts` (whole frames,
    // one per id of `ids`, in that order) and then takes their REPLY frames
    // in whatever order they come (a service answers a deferred request
    // when it is ready), calling `each(i, reply)` for the i-th; its payload
    // points into the channel's buffer during the call only. Replies to all
    // the requests come in one wait instead of one each. Failures as for
    // roundTrip(): the channel is closed, and the replies not yet taken are
    // lost with it. Every request is sent before any reply is read, so the
    // frames together should stay within kMaxPipelinedBytes, which the
    // socket takes in whole whether or not the peer reads.
    static constexpr size_t kMaxPipelinedBytes = 32 * 1024;
    [[nodiscard]] status_t pipeline(const iovec* parts, int partCount,
                                    const std::vector<uint32_t>& ids, Deadline deadline,
                                    const std::function<void(size_t, const wire::ReplyView&)>& each);

    // The steps of roundTrip() one by one, for a caller that keeps several
    // requests in flight and matches their replies itself. Unlike
    // roundTrip(), they leave the channel open on failure: the caller
    // closes it.
    // OK when nothing is waiting to be read: ERR_PROTOCOL for bytes that
    // came unasked, ERR_DEAD_OBJECT for the end of the stream.
    [[nodiscard]] status_t checkIdle();
    // Sends the bytes of `parts`, whole frames. `*sent` (may be null) gets
    // how many bytes went, also on failure.
    [[nodiscard]] status_t sendAll(const iovec* parts, int partCount, Deadline deadline,
                                   size_t* sent = nullptr);
    // Takes the next REPLY frame, whatever its id; it stays in the channel's
    // buffer until the next receive. ERR_PROTOCOL for bytes that are no
    // frame or a frame of another type.
    [[nodiscard]] status_t receiveAnyReply(Deadline deadline, wire::FrameView* frame);
    // The same for a peer that may also send requests of its own on the
    // connection (a service calling back objects this side passed it):
    // the next REPLY, TRANSACT, RELEASE or DEAD frame. ERR_PROTOCOL for any
    // other.
    [[nodiscard]] status_t receiveAnyFrame(Deadline deadline, wire::FrameView* frame);
    // Ends the connection for both directions without closing the
    // descriptor, so that a thread blocked on it returns at once.
    void shutdown();
    // Bytes came after the reply last taken.
    bool bytesAfterReply() const { return in_.pending() > 0; }

private:
    // The next whole frame, skipping the late replies of abandoned
    // requests; it stays in the buffer until the next receive.
    [[nodiscard]] status_t receiveFrame(Deadline deadline, wire::FrameView* frame);
    // `last`: no reply is owed after this one, so bytes beyond it are a
    // frame nobody asked for.
    [[nodiscard]] status_t receiveReply(uint32_t id, Deadline deadline, wire::ReplyView* reply,
                                        bool last = true);
    // Arms SO_RCVTIMEO / SO_SNDTIMEO so that a blocking call ends by
    // `deadline`. ERR_TIMED_OUT when it has passed.
    [[nodiscard]] status_t armTimeout(int option, Deadline deadline);

    UniqueFd fd_;
    FrameReader in_;
    bool lateReplies_ = false;
    // Only requests given up are kept: a caller waits for its own reply.
    struct NoCall {};
    CallTable<NoCall> abandoned_;
    // The timeouts the socket holds now, in microseconds (0: none set yet).
    int64_t recvTimeoutUs_ = 0;
    int64_t sendTimeoutUs_ = 0;
};

// The deadline of a transaction started now.
Deadline transactionDeadline();
// The same for a call that gives its own timeout; zero stands for
// callTimeout(). Clamped to 1 ms .. kMaxCallTimeout.
Deadline transactionDeadline(std::chrono::milliseconds timeout);

}  // namespace quarnel
