// SPDX-License-Identifier: Apache-2.0
#include "platform/transport/async_channel.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <utility>

#include "platform/base/system_status.h"

namespace quarnel {

status_t AsyncChannel::open(const std::string& address, pid_t ownerPid) {
    close(ERR_DEAD_OBJECT);
    UnixAddress target;
    if (status_t status = makeUnixAddress(address, &target); status != OK) return status;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return statusFromErrno(errno, ERR_NO_MEMORY);
    // A Unix socket connects at once or not at all: EAGAIN is a full backlog.
    while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
        if (errno == EINTR) continue;
        return statusFromConnectErrno(errno);
    }
    if (ownerPid > 0) {
        PeerCredentials peer;
        if (peerCredentials(fd.get(), &peer) != OK || peer.pid != ownerPid) {
            return ERR_PERMISSION_DENIED;
        }
    }
    if (status_t status = loop_->watch(fd.get(), EPOLLIN, [this](uint32_t events) { onEvents(events); },
                                       &watch_);
        status != OK) {
        return status;
    }
    fd_ = std::move(fd);
    return OK;
}

void AsyncChannel::failLater(Done done, status_t status) {
    loop_->post([done = std::move(done), status] { done(status, nullptr); });
}

void AsyncChannel::request(wire::FrameType type, std::vector<uint8_t> head, const uint8_t* tail,
                           size_t tailSize, Deadline deadline, Done done) {
    if (!fd_) return failLater(std::move(done), ERR_DEAD_OBJECT);
    const uint32_t id = calls_.nextId();
    const size_t bodySize = head.size() + tailSize;
    if (bodySize > wire::maxBodySize(type)) return failLater(std::move(done), ERR_TOO_LARGE);
    const size_t start = wire::beginFrame(&out_, type, id);
    wire::Writer writer(&out_);
    writer.bytes(head.data(), head.size());
    writer.bytes(tail, tailSize);
    // Cannot fail: the body's size was checked above.
    [[maybe_unused]] const status_t framed = wire::finishFrame(&out_, start);
    assert(framed == OK);
    const uint64_t timer = loop_->runAt(deadline, [this, id] { expire(id); });
    calls_.add(id, Pending{timer, std::move(done)});
    // A peer that is gone shows as an error or hang-up on the watch, and
    // the channel closes from the loop.
    (void)flush();
    updateWatch();
}

void AsyncChannel::sendUnanswered(std::vector<uint8_t> frames) {
    if (!fd_ || frames.empty()) return;
    out_.insert(out_.end(), frames.begin(), frames.end());
    (void)flush();
    updateWatch();
}

void AsyncChannel::close(status_t reason) {
    ++generation_;
    if (closeTimer_ != 0) loop_->cancelTimer(std::exchange(closeTimer_, 0));
    if (fd_) loop_->unwatch(watch_);
    fd_.reset();
    reader_.clear();
    out_.clear();
    outStart_ = 0;
    // The callbacks may use the channel again (open, request): it is in its
    // closed state before the first runs.
    std::vector<Pending> failed = calls_.clear();
    for (Pending& call : failed) loop_->cancelTimer(call.timer);
    for (Pending& call : failed) call.done(reason, nullptr);
}

void AsyncChannel::expire(uint32_t id) {
    std::optional<Pending> call = calls_.remove(id);
    if (!call) return;
    if (calls_.abandoned() >= kMaxAbandoned) {
        // The peer owes that many replies it gave up on: it is not
        // answering, and the channel is not kept for it.
        close(ERR_TIMED_OUT);
    } else {
        // The request ends, not the channel: its reply is dropped when it
        // comes, and whatever else the channel carries goes on.
        calls_.abandon(id);
    }
    call->done(ERR_TIMED_OUT, nullptr);
}

void AsyncChannel::updateWatch() {
    if (!fd_) return;
    const status_t changed =
        loop_->change(watch_, outStart_ < out_.size() ? EPOLLIN | EPOLLOUT : EPOLLIN);
    // A channel whose interest cannot be changed would never be written (or
    // read) again: it is closed, from the loop's next round as a timed-out
    // one is, not inside request().
    if (changed != OK && closeTimer_ == 0) {
        closeTimer_ = loop_->runAt(Clock::now(), [this, changed] {
            closeTimer_ = 0;
            close(changed);
        });
    }
}

status_t AsyncChannel::flush() {
    while (outStart_ < out_.size()) {
        const ssize_t sent = send(fd_.get(), out_.data() + outStart_, out_.size() - outStart_,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return ERR_DEAD_OBJECT;
        }
        outStart_ += static_cast<size_t>(sent);
    }
    if (outStart_ == out_.size()) {
        out_.clear();
        outStart_ = 0;
        if (out_.capacity() > wire::kKeepBuffer) std::vector<uint8_t>().swap(out_);
    }
    return OK;
}

void AsyncChannel::onEvents(uint32_t events) {
    status_t status = OK;
    if (events & EPOLLOUT) status = flush();
    if (status == OK && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) status = readReplies();
    if (status != OK) {
        close(status);
        return;
    }
    updateWatch();
}

status_t AsyncChannel::readReplies() {
    const ssize_t got =
        reader_.fill([this](uint8_t* at, size_t size) { return recv(fd_.get(), at, size, MSG_DONTWAIT); });
    if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? OK : ERR_DEAD_OBJECT;
    if (got == 0) return ERR_DEAD_OBJECT;

    const uint64_t generation = generation_;
    while (generation == generation_) {
        wire::FrameView frame;
        const status_t decoded = reader_.next(&frame);
        if (decoded == ERR_NOT_ENOUGH_DATA) break;
        if (decoded != OK) return ERR_PROTOCOL;
        // Only a REPLY to a request in flight may come, in any order.
        wire::ReplyView reply;
        if (wire::decodeReply(frame, &reply) != OK) return ERR_PROTOCOL;
        Pending done;
        const auto match = calls_.match(frame.header.id, &done);
        if (match == CallTable<Pending>::Match::Late) continue;  // its caller gave up
        if (match == CallTable<Pending>::Match::Unasked) return ERR_PROTOCOL;
        loop_->cancelTimer(done.timer);
        done.done(OK, &reply);
    }
    if (generation != generation_) return OK;  // a callback closed the channel
    reader_.compact();
    return OK;
}

}  // namespace quarnel
