// SPDX-License-Identifier: Apache-2.0
#include "platform/transport/connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/decimal.h"
#include "platform/base/system_status.h"
#include "platform/call_timeout.h"

namespace quarnel {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// An armed socket timeout may run this much past the deadline before it is
// armed again; re-arming costs a system call per transaction.
constexpr int64_t kTimeoutSlackUs = 2000;

int64_t clampTimeoutMs(int64_t ms) {
    return std::clamp<int64_t>(ms, 1, kMaxCallTimeout.count());
}

// QUARNEL_CALL_TIMEOUT_MS: decimal digits only, 1 to kMaxCallTimeout;
// anything else leaves the default, as does a setuid, setgid or capable
// program (secure_getenv), whose caller does not set its deadlines.
int64_t timeoutFromEnvironment() {
    const char* text = secure_getenv("QUARNEL_CALL_TIMEOUT_MS");
    uint64_t value = 0;
    if (text == nullptr ||
        !parseDecimal(text, static_cast<uint64_t>(kMaxCallTimeout.count()), &value) || value < 1) {
        return kDefaultCallTimeout.count();
    }
    return static_cast<int64_t>(value);
}

std::atomic<int64_t>& timeoutMs() {
    static std::atomic<int64_t> value{timeoutFromEnvironment()};
    return value;
}

bool isTimeout(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::chrono::milliseconds callTimeout() { return milliseconds(timeoutMs().load()); }

void setCallTimeout(std::chrono::milliseconds timeout) {
    timeoutMs().store(clampTimeoutMs(timeout.count()));
}

Deadline transactionDeadline() { return Clock::now() + callTimeout(); }

Deadline transactionDeadline(std::chrono::milliseconds timeout) {
    if (timeout.count() == 0) return transactionDeadline();
    return Clock::now() + milliseconds(clampTimeoutMs(timeout.count()));
}

status_t peerCredentials(int fd, PeerCredentials* credentials) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return statusFromErrno(errno, ERR_DEAD_OBJECT);
    }
    credentials->pid = cred.pid;
    credentials->uid = cred.uid;
    credentials->gid = cred.gid;
    return OK;
}

status_t makeUnixAddress(const std::string& address, UnixAddress* out) {
    if (address.empty() || address.size() > sizeof(out->address.sun_path)) return ERR_BAD_VALUE;
    // A path must leave room for its terminating NUL; an abstract name
    // (leading NUL, which only the service manager's notification socket
    // uses here: registry and endpoints are files) is exactly its bytes.
    const bool abstract = address[0] == '\0';
    if (!abstract && address.size() >= sizeof(out->address.sun_path)) return ERR_BAD_VALUE;
    out->address = sockaddr_un{};
    out->address.sun_family = AF_UNIX;
    std::memcpy(out->address.sun_path, address.data(), address.size());
    out->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                         (abstract ? 0 : 1));
    return OK;
}

// ClientChannel

status_t ClientChannel::open(const std::string& address, Deadline deadline) {
    close();
    UnixAddress target;
    if (status_t status = makeUnixAddress(address, &target); status != OK) return status;
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return statusFromErrno(errno, ERR_NO_MEMORY);
    // A blocking connect() to a Unix socket waits for room in the
    // listener's backlog for at most the send timeout.
    if (status_t status = armTimeout(SO_SNDTIMEO, deadline); status != OK) {
        close();
        return status;
    }
    while (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&target.address),
                   target.length) != 0) {
        const int error = errno;
        if (error == EINTR && Clock::now() < deadline) continue;
        close();
        return statusFromConnectErrno(error);
    }
    return OK;
}

void ClientChannel::adopt(UniqueFd fd) {
    close();
    fd_ = std::move(fd);
}

UniqueFd ClientChannel::release() {
    UniqueFd fd = std::move(fd_);
    close();
    return fd;
}

void ClientChannel::close() {
    fd_.reset();
    in_.clear();
    in_.compact();
    abandoned_.clear();
    recvTimeoutUs_ = 0;
    sendTimeoutUs_ = 0;
}

status_t ClientChannel::armTimeout(int option, Deadline deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return ERR_TIMED_OUT;
    const int64_t remainingUs = std::max<int64_t>(1, duration_cast<microseconds>(deadline - now).count());
    int64_t& armed = option == SO_RCVTIMEO ? recvTimeoutUs_ : sendTimeoutUs_;
    // An armed timeout a little longer than what is left, or shorter (the
    // caller re-arms when it fires early), saves a system call.
    if (armed != 0 && armed <= remainingUs + kTimeoutSlackUs) return OK;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(remainingUs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(remainingUs % 1000000);
    if (setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    armed = remainingUs;
    return OK;
}

status_t ClientChannel::roundTrip(const iovec* parts, int partCount, uint32_t id,
                                  Deadline deadline, wire::ReplyView* reply) {
    if (!fd_) return ERR_DEAD_OBJECT;
    // Bytes that came while replies are owed for abandoned requests may be
    // those replies; receiveReply() sorts them out.
    status_t status = abandoned_.inFlight() == 0 ? checkIdle() : OK;
    if (status == OK) status = sendAll(parts, partCount, deadline);
    if (status == OK) {
        status = receiveReply(id, deadline, reply);
        // The request went out whole, so the stream is still in step: a
        // peer that answers in any order may keep it, and owes this reply.
        if (status == ERR_TIMED_OUT && lateReplies_ && abandoned_.abandoned() < kMaxAbandoned) {
            abandoned_.abandon(id);
            return status;
        }
    }
    if (status != OK) close();
    return status;
}

status_t ClientChannel::pipeline(const iovec* parts, int partCount,
                                 const std::vector<uint32_t>& ids, Deadline deadline,
                                 const std::function<void(size_t, const wire::ReplyView&)>& each) {
    if (!fd_) return ERR_DEAD_OBJECT;
    status_t status = abandoned_.inFlight() == 0 ? checkIdle() : OK;
    if (status == OK) status = sendAll(parts, partCount, deadline);
    // The replies owed, by id; each is taken once, in whatever order.
    std::vector<bool> answered(ids.size(), false);
    for (size_t left = ids.size(); status == OK && left > 0; --left) {
        wire::FrameView frame;
        status = receiveFrame(deadline, &frame);
        if (status != OK) break;
        size_t i = 0;
        while (i < ids.size() && (answered[i] || ids[i] != frame.header.id)) ++i;
        // A reply nobody waits for, or bytes beyond the last reply owed.
        if (i == ids.size() || (left == 1 && !lateReplies_ && in_.pending() != 0)) {
            status = ERR_PROTOCOL;
            break;
        }
        answered[i] = true;
        wire::ReplyView reply;
        status = wire::decodeReply(frame, &reply);
        if (status == OK) each(i, reply);
    }
    if (status != OK) close();
    return status;
}

status_t ClientChannel::checkIdle() {
    // Between requests the peer owes nothing: a byte waiting now is a reply
    // nobody asked for, which could otherwise be taken for the answer to
    // the request about to be sent (its id is easy to guess).
    uint8_t byte = 0;
    const ssize_t got = recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return ERR_PROTOCOL;
    if (got == 0) return ERR_DEAD_OBJECT;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? OK : ERR_DEAD_OBJECT;
}

status_t ClientChannel::sendAll(const iovec* parts, int partCount, Deadline deadline,
                                size_t* sentBytes) {
    std::vector<iovec> pending(parts, parts + partCount);
    size_t first = 0;
    size_t total = 0;
    if (sentBytes == nullptr) sentBytes = &total;
    *sentBytes = 0;
    while (first < pending.size()) {
        if (status_t status = armTimeout(SO_SNDTIMEO, deadline); status != OK) return status;
        msghdr message{};
        message.msg_iov = pending.data() + first;
        message.msg_iovlen = pending.size() - first;
        const ssize_t sent = sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (isTimeout(errno)) {
                // The armed timeout may fire a little before the deadline.
                sendTimeoutUs_ = 0;
                continue;
            }
            return ERR_DEAD_OBJECT;
        }
        size_t done = static_cast<size_t>(sent);
        *sentBytes += done;
        while (first < pending.size() && done >= pending[first].iov_len) {
            done -= pending[first].iov_len;
            ++first;
        }
        if (first < pending.size()) {
            pending[first].iov_base = static_cast<uint8_t*>(pending[first].iov_base) + done;
            pending[first].iov_len -= done;
        }
    }
    return OK;
}

status_t ClientChannel::receiveReply(uint32_t id, Deadline deadline, wire::ReplyView* reply,
                                     bool last) {
    wire::FrameView frame;
    if (status_t status = receiveFrame(deadline, &frame); status != OK) return status;
    // Bytes beyond the last reply owed are a frame nobody asked for, unless
    // they may be late replies (kept for the next call to judge).
    if (frame.header.id != id || (last && !lateReplies_ && in_.pending() != 0)) return ERR_PROTOCOL;
    return wire::decodeReply(frame, reply);
}

status_t ClientChannel::receiveAnyReply(Deadline deadline, wire::FrameView* frame) {
    if (status_t status = receiveFrame(deadline, frame); status != OK) return status;
    if (frame->header.type != wire::FrameType::Reply) return ERR_PROTOCOL;
    return OK;
}

status_t ClientChannel::receiveAnyFrame(Deadline deadline, wire::FrameView* frame) {
    if (status_t status = receiveFrame(deadline, frame); status != OK) return status;
    const wire::FrameType type = frame->header.type;
    if (type != wire::FrameType::Reply && type != wire::FrameType::Transact &&
        type != wire::FrameType::Release && type != wire::FrameType::Dead) {
        return ERR_PROTOCOL;
    }
    return OK;
}

void ClientChannel::shutdown() {
    if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

status_t ClientChannel::receiveFrame(Deadline deadline, wire::FrameView* frame) {
    // The frame handed out last goes now.
    in_.compact();
    for (;;) {
        const status_t decoded = in_.next(frame);
        if (decoded == OK) {
            if (frame->header.type == wire::FrameType::Reply &&
                abandoned_.dropLate(frame->header.id)) {
                in_.compact();  // the late answer to a request given up
                continue;
            }
            return OK;
        }
        if (decoded != ERR_NOT_ENOUGH_DATA) return ERR_PROTOCOL;

        if (status_t status = armTimeout(SO_RCVTIMEO, deadline); status != OK) return status;
        const ssize_t got =
            in_.fill([this](uint8_t* at, size_t size) { return recv(fd_.get(), at, size, 0); });
        if (got == 0) return ERR_DEAD_OBJECT;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (isTimeout(errno)) {
                recvTimeoutUs_ = 0;
                continue;  // armTimeout() reports the deadline when it has passed
            }
            return ERR_DEAD_OBJECT;
        }
    }
}

}  // namespace quarnel
