// SPDX-License-Identifier: Apache-2.0
#include "platform/transport/server_connection.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <sys/socket.h>

namespace quarnel {
namespace {

// One read into the scratch: a few hundred small requests of a pipelining
// peer, or the first part of a large one.
constexpr size_t kScratchRead = 64 * 1024;
// Scratch buffers above this size are given back after use: a large reply
// is rare, and its memory should not stay with the server.
constexpr size_t kKeepScratch = 64 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

template <typename Buffer>
void release(Buffer* buffer) {
    Buffer().swap(*buffer);
}

void trimScratch(std::vector<uint8_t>* buffer) {
    if (buffer->capacity() > kKeepScratch) release(buffer);
}

}  // namespace

ServerConnection::ServerConnection(UniqueFd fd, PeerCredentials peer)
    : fd_(std::move(fd)), peer_(peer), connectedAt_(Clock::now()) {}

status_t ServerConnection::receive(const FrameHandler& handler, ServerScratch* scratch,
                                   bool* served) {
    *served = false;
    // With nothing of its own buffered, the connection borrows the scratch
    // for this read and keeps only what is left of it afterwards.
    const ssize_t got = in_.fillLent(&scratch->input, kScratchRead, [this](uint8_t* at, size_t size) {
        return recv(fd_.get(), at, size, MSG_DONTWAIT);
    });
    status_t status = OK;
    if (got < 0) {
        if (!wouldBlock(errno)) status = ERR_DEAD_OBJECT;
    } else if (got == 0) {
        // The peer sent all it will send (it reads only while no whole
        // request is buffered). A frame it left incomplete can never be
        // answered; a reply still in flight is written before the
        // connection closes.
        inputEnded_ = true;
        in_.clear();
        partialSince_.reset();
    } else {
        status = inspectInput();
        if (status == OK && canServe()) {
            status = serveFirst(handler, scratch);
            *served = true;
        }
    }
    in_.giveBack(&scratch->input);
    trimInput();
    return status;
}

status_t ServerConnection::serveNext(const FrameHandler& handler, ServerScratch* scratch) {
    const status_t status = serveFirst(handler, scratch);
    trimInput();
    return status;
}

status_t ServerConnection::inspectInput() {
    frameReady_ = false;
    if (in_.pending() == 0) {
        partialSince_.reset();
        return OK;
    }
    // A stream's peer only listens.
    if (streaming_) return ERR_PROTOCOL;
    wire::FrameView frame;
    const status_t decoded = in_.peek(&frame);
    if (decoded == OK) {
        frameReady_ = true;
        partialSince_.reset();
        return OK;
    }
    if (decoded != ERR_NOT_ENOUGH_DATA) return decoded;
    if (inputEnded_) {
        // Its rest will never come.
        in_.clear();
        partialSince_.reset();
    } else if (!partialSince_) {
        partialSince_ = Clock::now();
    }
    return OK;
}

status_t ServerConnection::serveFirst(const FrameHandler& handler, ServerScratch* scratch) {
    assert(canServe());
    // The request's bytes stay put until the handler is done with them:
    // nothing reads into the buffer meanwhile.
    wire::FrameView request;
    [[maybe_unused]] const status_t decoded = in_.next(&request);
    assert(decoded == OK);
    // Its reply could not be told from the one still owed under that id.
    // (RELEASE and the REPLY to a call of this side's carry no request id
    // of the peer's.)
    if (request.header.type == wire::FrameType::Transact && isDeferred(request.header.id)) {
        return ERR_PROTOCOL;
    }
    scratch->payload.clear();
    const Outcome outcome = handler(request, &scratch->payload);
    served_ = true;
    frameReady_ = false;
    status_t status = outcome.status;
    if (outcome.action == Outcome::Action::Reply) {
        status = writeReply(request.header.id, outcome.status, scratch);
        if (status == OK) status = inspectInput();
    } else if (outcome.action == Outcome::Action::Stream) {
        streaming_ = true;
        status = writeReply(request.header.id, OK, scratch);
        if (status == OK) status = inspectInput();
    } else if (outcome.action == Outcome::Action::Defer) {
        deferred_.push_back(request.header.id);
        status = inspectInput();
    } else if (outcome.action == Outcome::Action::None) {
        status = inspectInput();
    }
    trimScratch(&scratch->payload);
    return status;
}

status_t ServerConnection::writeReply(uint32_t id, status_t status, ServerScratch* scratch) {
    std::vector<uint8_t>& frame = scratch->output;
    frame.clear();
    if (wire::encodeReply(&frame, id, status, scratch->payload.data(), scratch->payload.size()) !=
        OK) {
        // A payload the REPLY cannot carry: a failure goes with its status
        // alone, a success that does not fit as ERR_TOO_LARGE.
        const status_t sent = status == OK ? ERR_TOO_LARGE : status;
        [[maybe_unused]] const status_t encoded = wire::encodeReply(&frame, id, sent, nullptr, 0);
        assert(encoded == OK);
    }
    if (writing()) {
        // A deferred reply completed while the peer has not taken the one
        // before: it goes out behind it.
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outStart_));
        outStart_ = 0;
        out_.insert(out_.end(), frame.begin(), frame.end());
        trimScratch(&frame);
        return OK;
    }
    size_t sent = 0;
    const status_t result = sendSome(frame.data(), frame.size(), &sent);
    if (result == OK && sent < frame.size()) {
        replySince_ = Clock::now();
        if (sent * 2 < frame.size()) {
            // Most of it waits for the peer: the connection keeps this
            // buffer, and the scratch grows a new one when it needs it.
            out_.swap(frame);
            outStart_ = sent;
        } else {
            out_.reserve(frame.size() - sent);
            out_.assign(frame.begin() + static_cast<ptrdiff_t>(sent), frame.end());
            outStart_ = 0;
        }
    }
    trimScratch(&frame);
    return result;
}

status_t ServerConnection::sendSome(const uint8_t* data, size_t size, size_t* sent) {
    while (*sent < size) {
        const ssize_t n = send(fd_.get(), data + *sent, size - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return wouldBlock(errno) ? OK : ERR_DEAD_OBJECT;
        }
        *sent += static_cast<size_t>(n);
    }
    return OK;
}

status_t ServerConnection::flush() {
    const size_t before = outStart_;
    const status_t status = sendSome(out_.data(), out_.size(), &outStart_);
    // A stream's peer that takes bytes is keeping up.
    if (streaming_ && outStart_ != before) replySince_ = Clock::now();
    if (status == OK && outStart_ == out_.size()) {
        release(&out_);
        outStart_ = 0;
    }
    return status;
}

bool ServerConnection::isDeferred(uint32_t id) const {
    return std::find(deferred_.begin(), deferred_.end(), id) != deferred_.end();
}

status_t ServerConnection::completeDeferred(uint32_t id, status_t status, ServerScratch* scratch) {
    const auto it = std::find(deferred_.begin(), deferred_.end(), id);
    assert(it != deferred_.end());
    deferred_.erase(it);
    return writeReply(id, status, scratch);
}

status_t ServerConnection::push(const uint8_t* frame, size_t size) {
    if (!writing()) {
        size_t sent = 0;
        const status_t status = sendSome(frame, size, &sent);
        if (status != OK || sent == size) return status;
        replySince_ = Clock::now();
        out_.assign(frame + sent, frame + size);
        outStart_ = 0;
        return OK;
    }
    if (outStart_ > 0 && outStart_ * 2 >= out_.size()) {
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outStart_));
        outStart_ = 0;
    }
    out_.insert(out_.end(), frame, frame + size);
    return OK;
}

void ServerConnection::trimInput() {
    // Between requests the connection holds no input memory at all.
    if (in_.pending() == 0) in_.compact(0);
}

bool ServerConnection::overdue(Deadline now, Clock::duration firstRequest,
                               Clock::duration frame) const {
    // A request waiting whole for its turn is the server's delay, not the
    // peer's.
    if (!served_ && !frameReady_ && !partialSince_ && now - connectedAt_ >= firstRequest) {
        return true;
    }
    if (partialSince_ && now - *partialSince_ >= frame) return true;
    return writing() && now - replySince_ >= frame;
}

}  // namespace quarnel
