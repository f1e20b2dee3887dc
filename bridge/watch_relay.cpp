// SPDX-License-Identifier: Apache-2.0
#include "bridge/watch_relay.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <utility>

#include "platform/transport/connection.h"

namespace quarnel::bridge {

WatchRelay::WatchRelay(EventLoop* loop, Output output, Ended ended)
    : loop_(loop), output_(std::move(output)), ended_(std::move(ended)) {}

WatchRelay::~WatchRelay() {
    // A token of 0 means the relay was never opened or has already ended, so there is nothing to
    // unwatch.
    if (token_ != 0) loop_->unwatch(token_);
}

status_t WatchRelay::open(const std::string& registryPath, const wire::FrameView& watch) {
    UnixAddress target;
    if (status_t status = makeUnixAddress(registryPath, &target); status != OK) return status;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno == EMFILE || errno == ENFILE ? ERR_LIMIT : ERR_NO_MEMORY;
    while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
        if (errno == EINTR) continue;
        // On a Unix socket, EAGAIN from connect means a full backlog, reported as ERR_TIMED_OUT.
        if (errno == EAGAIN) return ERR_TIMED_OUT;
        return errno == EACCES || errno == EPERM ? ERR_PERMISSION_DENIED : ERR_UNREACHABLE;
    }
    // The request is small and the socket's buffer empty: it goes at once.
    std::vector<uint8_t> frame;
    // The WATCH is encoded again from the client's header id and body, so the registry sees the
    // client's own request id.
    if (status_t status = wire::encodeFrame(&frame, wire::FrameType::Watch, watch.header.id, watch.body,
                                            watch.header.bodySize);
        status != OK) {
        return status;
    }
    // The relay keeps no output buffer, so a short write counts as a failure just like a refused
    // one.
    if (send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(frame.size())) {
        return ERR_DEAD_OBJECT;
    }
    if (status_t status = loop_->watch(fd.get(), EPOLLIN, [this](uint32_t) { onReadable(); }, &token_);
        status != OK) {
        return status;
    }
    // id_ and fd_ are set only once every step has succeeded, and onReadable() uses id_ to pick
    // this watch's frames.
    id_ = watch.header.id;
    fd_ = std::move(fd);
    return OK;
}

void WatchRelay::pause(bool paused) {
    // Before open() succeeds token_ is 0, so pausing does nothing; asking for the current state
    // again changes nothing either.
    if (token_ == 0 || paused == paused_) return;
    paused_ = paused;
    if (loop_->change(token_, paused ? 0u : static_cast<uint32_t>(EPOLLIN)) != OK) end(ERR_DEAD_OBJECT);
}

void WatchRelay::onReadable() {
    const ssize_t got =
        in_.fill([this](uint8_t* at, size_t size) { return recv(fd_.get(), at, size, MSG_DONTWAIT); });
    // An interrupted read or a spurious wakeup leaves the watch open; zero bytes (the registry
    // closed) or any other error ends it.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) return end(ERR_DEAD_OBJECT);
    for (;;) {
        wire::FrameView frame;
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        const status_t decoded = in_.next(&frame, &bytes, &size);
        // A partial frame stays buffered until a later read completes it.
        if (decoded == ERR_NOT_ENOUGH_DATA) break;
        // Only the watch's own frames pass: the client decides what else
        // it takes, but nothing reaches it that a registry could not send.
        if (decoded != OK || frame.header.id != id_ ||
            (frame.header.type != wire::FrameType::Reply &&
             frame.header.type != wire::FrameType::NameEvent)) {
            // Unlike EndpointRelay, the offending bytes are not passed on; the client only sees
            // the stream end.
            return end(ERR_PROTOCOL);
        }
        output_(bytes, size);
    }
    in_.compact();
}

void WatchRelay::end(status_t reason) {
    if (token_ != 0) loop_->unwatch(token_);
    token_ = 0;
    fd_.reset();
    in_.clear();
    // ended_ is cleared before it runs, so it runs at most once, even if end() is reached again
    // from inside it.
    if (ended_) {
        auto ended = std::move(ended_);
        ended_ = nullptr;
        ended(reason);
    }
}

}  // namespace quarnel::bridge
