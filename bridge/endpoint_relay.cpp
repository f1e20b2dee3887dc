// SPDX-License-Identifier: Apache-2.0
#include "bridge/endpoint_relay.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <utility>

#include "platform/transport/connection.h"

namespace quarnel::bridge {

bool isEndpointFrame(const wire::FrameView& frame) {
    switch (frame.header.type) {
        case wire::FrameType::Transact: {
            wire::Transaction transaction;
            return wire::decodeTransact(frame, &transaction) == OK;
        }
        case wire::FrameType::Release: {
            wire::Release release;
            return wire::decodeRelease(frame, &release) == OK;
        }
        case wire::FrameType::Dead: {
            uint32_t reference = 0;
            return wire::decodeDead(frame, &reference) == OK;
        }
        case wire::FrameType::Reply: {
            wire::ReplyView reply;
            return wire::decodeReply(frame, &reply) == OK;
        }
        default:
            return false;
    }
}

EndpointRelay::EndpointRelay(EventLoop* loop, Output output, Ended ended, Drained drained)
    : loop_(loop), output_(std::move(output)), ended_(std::move(ended)), drained_(std::move(drained)) {}

EndpointRelay::~EndpointRelay() {
    if (token_ != 0) loop_->unwatch(token_);
}

status_t EndpointRelay::open(const std::string& path, pid_t ownerPid) {
    UnixAddress target;
    if (status_t status = makeUnixAddress(path, &target); status != OK) return status;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno == EMFILE || errno == ENFILE ? ERR_LIMIT : ERR_NO_MEMORY;
    // A Unix socket connects at once or not at all: EAGAIN is a full backlog.
    while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return ERR_TIMED_OUT;
        return errno == EACCES || errno == EPERM ? ERR_PERMISSION_DENIED : ERR_DEAD_OBJECT;
    }
    PeerCredentials peer;
    if (peerCredentials(fd.get(), &peer) != OK || peer.pid != ownerPid) return ERR_PERMISSION_DENIED;
    if (status_t status = loop_->watch(fd.get(), EPOLLIN, [this](uint32_t events) { onEvents(events); },
                                       &token_);
        status != OK) {
        return status;
    }
    watched_ = EPOLLIN;
    fd_ = std::move(fd);
    return OK;
}

void EndpointRelay::send(const uint8_t* frame, size_t size) {
    if (!fd_) return;
    out_.insert(out_.end(), frame, frame + size);
    flush();
}

void EndpointRelay::finishSending() {
    if (!fd_) return;
    // What the socket takes now goes; the rest would only be for a
    // connection that is closing anyway, as a client's close of its socket
    // drops what it did not write. Nothing waits on the service.
    flush();
    loop_->post([this] { end(ERR_DEAD_OBJECT); });
}

void EndpointRelay::pause(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (fd_) updateWatch();
}

void EndpointRelay::flush() {
    const bool hadNoRoom = !hasRoom();
    while (outStart_ < out_.size()) {
        const ssize_t sent =
            ::send(fd_.get(), out_.data() + outStart_, out_.size() - outStart_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The service is gone; its end is reported from the loop, not
            // from inside a caller's send().
            loop_->post([this] { end(ERR_DEAD_OBJECT); });
            out_.clear();
            outStart_ = 0;
            return;
        }
        outStart_ += static_cast<size_t>(sent);
    }
    if (outStart_ == out_.size()) {
        out_.clear();
        outStart_ = 0;
        if (out_.capacity() > wire::kKeepBuffer) std::vector<uint8_t>().swap(out_);
    }
    updateWatch();
    if (hadNoRoom && hasRoom() && drained_) loop_->post([this] { if (drained_) drained_(); });
}

void EndpointRelay::updateWatch() {
    const uint32_t wanted = (paused_ ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                            (outStart_ < out_.size() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    if (wanted == watched_) return;
    if (loop_->change(token_, wanted) != OK) {
        loop_->post([this] { end(ERR_DEAD_OBJECT); });
        return;
    }
    watched_ = wanted;
}

void EndpointRelay::onEvents(uint32_t events) {
    if (events & EPOLLOUT) flush();
    if (!fd_) return;
    // A hang-up with reading paused still ends the relay: what the service
    // sent before is read first.
    if ((events & EPOLLIN) || ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLOUT))) readFrames();
}

void EndpointRelay::readFrames() {
    const ssize_t got =
        in_.fill([this](uint8_t* at, size_t size) { return recv(fd_.get(), at, size, MSG_DONTWAIT); });
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) return end(ERR_DEAD_OBJECT);
    for (;;) {
        wire::FrameView frame;
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        const status_t decoded = in_.next(&frame, &bytes, &size);
        if (decoded == ERR_NOT_ENOUGH_DATA) break;
        if (decoded != OK || !isEndpointFrame(frame)) {
            // The service broke the protocol: the client gets the bytes
            // held from the offending frame on, as they came, and then the
            // end of the stream, so that it finds the fault it would find
            // on the socket (the frames before were whole and checked).
            const uint8_t* from = decoded == OK ? bytes : in_.pendingData();
            output_(from, static_cast<size_t>(in_.pendingData() + in_.pending() - from));
            return end(ERR_PROTOCOL);
        }
        output_(bytes, size);
        if (!fd_) return;
    }
    in_.compact();
}

void EndpointRelay::end(status_t reason) {
    if (token_ != 0) loop_->unwatch(token_);
    token_ = 0;
    fd_.reset();
    in_.clear();
    out_.clear();
    outStart_ = 0;
    drained_ = nullptr;
    if (ended_) {
        auto ended = std::move(ended_);
        ended_ = nullptr;
        ended(reason);
    }
}

}  // namespace quarnel::bridge
