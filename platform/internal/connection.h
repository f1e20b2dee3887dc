// Framed connections over Unix stream sockets.
//
// ClientChannel is the requesting side (clients of the registry and of
// services, and a service host's own registry connection): blocking, one
// request at a time, every wait bounded by a deadline. ServerConnection is
// the answering side inside an EventLoop: non-blocking, with bounded input
// and output buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <utility>
#include <vector>

#include "platform/internal/unique_fd.h"
#include "platform/internal/wire.h"
#include "platform/status.h"

namespace quarnel {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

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

// The socket address of a Unix socket bound with autobind, as the bytes of
// sun_path that connect() needs.
[[nodiscard]] status_t boundAddress(int fd, std::string* address);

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
    bool owes(uint32_t id) const { return abandonedIds_.count(id) > 0; }

    bool isOpen() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void close();

    // The id for the next request on this channel.
    uint32_t nextId() { return ++lastId_; }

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

    // After a roundTrip() that ended in ERR_TIMED_OUT: the connection it
    // gave up on, still open, for a caller that wants to see whether the
    // peer ever answers (it is never used for another request). Otherwise
    // it is closed with the channel.
    UniqueFd takeAbandoned() { return std::move(abandoned_); }

private:
    // OK when nothing is waiting to be read: ERR_PROTOCOL for bytes that
    // came unasked, ERR_DEAD_OBJECT for the end of the stream.
    [[nodiscard]] status_t checkIdle();
    [[nodiscard]] status_t sendAll(const iovec* parts, int partCount, Deadline deadline);
    [[nodiscard]] status_t receiveReply(uint32_t id, Deadline deadline, wire::ReplyView* reply);
    // Arms SO_RCVTIMEO / SO_SNDTIMEO so that a blocking call ends by
    // `deadline`. ERR_TIMED_OUT when it has passed.
    [[nodiscard]] status_t armTimeout(int option, Deadline deadline);
    // Forgets the first `size` buffered bytes.
    void dropFront(size_t size);

    UniqueFd fd_;
    UniqueFd abandoned_;
    uint32_t lastId_ = 0;
    std::vector<uint8_t> in_;
    // Bytes of in_ received; the first replySize_ of them are the reply
    // last handed out, dropped at the next call.
    size_t have_ = 0;
    size_t replySize_ = 0;
    bool lateReplies_ = false;
    std::set<uint32_t> abandonedIds_;
    // The timeouts the socket holds now, in microseconds (0: none set yet).
    int64_t recvTimeoutUs_ = 0;
    int64_t sendTimeoutUs_ = 0;
};

// The answering side of a connection inside an EventLoop. The owner calls
// onReadable() and onWritable() on readiness and watches for reading only
// while wantsRead() and for writing only while wantsWrite().
//
// A handler answers each request frame with an Outcome. The plain case is a
// status and a payload: the handler appends the REPLY's payload to the
// vector it is given and returns Outcome::reply(status); the connection
// writes the REPLY frame (header, status, payload) itself. With a status
// other than OK the payload must stay empty or hold one error message
// (wire::encodeErrorMessage); anything else is dropped and the status goes
// alone. Outcome::close(reason) answers nothing and closes the connection,
// for a peer that broke the protocol.
struct Outcome {
    enum class Action : uint8_t {
        Reply,  // send a REPLY with `status` and the payload
        Close,  // close the connection; `status` says why
    };
    Action action = Action::Reply;
    status_t status = OK;

    static Outcome reply(status_t status) { return {Action::Reply, status}; }
    static Outcome close(status_t reason) { return {Action::Close, reason}; }
};

class ServerConnection {
public:
    // Answers one request frame. `payload` is empty on entry.
    using FrameHandler =
        std::function<Outcome(const wire::FrameView& request, std::vector<uint8_t>* payload)>;

    // The most reply bytes held for a peer that does not read; past it the
    // connection stops reading requests until the peer catches up.
    static constexpr size_t kMaxPendingOutput = 2 * wire::kMaxFrameSize;

    ServerConnection(UniqueFd fd, PeerCredentials peer) : fd_(std::move(fd)), peer_(peer) {}

    int fd() const { return fd_.get(); }
    const PeerCredentials& peer() const { return peer_; }

    // Reads what the socket holds (one read), handles the complete frames
    // while the output has room, and tries to send the replies. OK while the
    // connection stays usable; otherwise why it must be closed:
    // ERR_DEAD_OBJECT (the peer closed or reset it), ERR_PROTOCOL or
    // ERR_TOO_LARGE (bytes that are no frame), or the reason of a handler's
    // Outcome::close().
    [[nodiscard]] status_t onReadable(const FrameHandler& handler);
    // Sends pending replies, then handles frames still buffered.
    [[nodiscard]] status_t onWritable(const FrameHandler& handler);

    bool wantsRead() const { return pendingOutput() < kMaxPendingOutput; }
    bool wantsWrite() const { return pendingOutput() > 0; }
    size_t pendingOutput() const { return out_.size() - outStart_; }
    // Bytes of an incomplete frame waiting for the rest.
    size_t bufferedInput() const { return in_.size() - inStart_; }

private:
    [[nodiscard]] status_t handleBuffered(const FrameHandler& handler);
    [[nodiscard]] status_t flush();
    void writeReply(uint32_t id, status_t status);

    UniqueFd fd_;
    PeerCredentials peer_;
    std::vector<uint8_t> in_;
    size_t inStart_ = 0;
    std::vector<uint8_t> out_;
    size_t outStart_ = 0;
    // The payload a handler is writing; kept between requests for its room.
    std::vector<uint8_t> payload_;
};

// The deadline of a transaction started now.
Deadline transactionDeadline();

}  // namespace quarnel
