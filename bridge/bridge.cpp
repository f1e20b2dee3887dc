// SPDX-License-Identifier: Apache-2.0
#include "bridge/bridge.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "platform/rendezvous/endpoint_file.h"
#include "platform/status.h"
#include "platform/text_output.h"
#include "platform/transport.h"

namespace quarnel::bridge {
namespace {

// Answers held for a reader that does not read; past it the input waits.
constexpr size_t kMaxPendingOutput = 2 * (wire::kHeaderSize + wire::kMaxBodySize);

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

status_t classify(const wire::FrameView& frame, RequestKind* kind, wire::TransactTo* transaction,
                  wire::Connect* connect) {
    switch (frame.header.type) {
        case wire::FrameType::Ping:
        case wire::FrameType::Lookup:
        case wire::FrameType::List:
        case wire::FrameType::ListEntries:
            *kind = RequestKind::Registry;
            return OK;
        case wire::FrameType::Register:
            *kind = RequestKind::Register;
            return OK;
        case wire::FrameType::TransactTo:
            *kind = RequestKind::Transaction;
            return wire::decodeTransactTo(frame, transaction) == OK ? OK : ERR_PROTOCOL;
        case wire::FrameType::Watch:
            *kind = RequestKind::Watch;
            return OK;
        case wire::FrameType::Connect: {
            *kind = RequestKind::Connect;
            wire::Connect scratch;
            return wire::decodeConnect(frame, connect != nullptr ? connect : &scratch) == OK ? OK
                                                                                             : ERR_PROTOCOL;
        }
        case wire::FrameType::Transact:
        case wire::FrameType::Release:
        case wire::FrameType::Dead:
        case wire::FrameType::Reply:
        case wire::FrameType::NameEvent:
            break;
    }
    return ERR_PROTOCOL;
}

Bridge::Bridge(std::string registryPath, int input, int output)
    : registryPath_(std::move(registryPath)), input_(input), output_(output) {}

Bridge::~Bridge() { dropOutstanding(); }

void Bridge::dropOutstanding() {
    finished_ = true;
    // The channels' destructors fail their requests, whose callbacks see
    // finished_ and write nothing; the loop outlives them.
    endpoints_.clear();
    registry_.reset();
    outstanding_ = 0;
}

void Bridge::fail(const std::string& message) {
    aerr << "quarnel-bridge: " << message << "\n";
    aerr.flush();
    exitStatus_ = 1;
    loop_.stop();
}

int Bridge::run() {
    if (status_t status = loop_.open(); status != OK) {
        aerr << "quarnel-bridge: " << statusToString(status) << "\n";
        return 1;
    }
    registry_ = std::make_unique<AsyncChannel>(&loop_);
    if (status_t status = registry_->open(registryPath_, 0); status != OK) {
        aerr << "quarnel-bridge: cannot reach the registry at " << registryPath_.c_str() << ": "
             << statusToString(status) << "\n";
        return 1;
    }
    if (!setNonBlocking(input_) || !setNonBlocking(output_) ||
        loop_.watch(input_, EPOLLIN, [this](uint32_t) { onInput(); }, &inputWatch_) != OK ||
        loop_.watch(output_, 0, [this](uint32_t events) { onOutputReady(events); }, &outputWatch_) != OK) {
        aerr << "quarnel-bridge: standard input and output must be pipes, sockets or terminals\n";
        return 1;
    }
    const status_t ran = loop_.run();
    dropOutstanding();
    return ran == OK ? exitStatus_ : 1;
}

void Bridge::onInput() {
    const ssize_t got = in_.fill([this](uint8_t* at, size_t size) { return read(input_, at, size); });
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
        // The client is done sending: answer what it asked, then end.
        inputEnded_ = true;
        loop_.unwatch(inputWatch_);
        inputWatch_ = 0;
    }
    handleInput();
    if (inputEnded_ && relay_) relay_->finishSending();
    finishIfDone();
}

void Bridge::handleInput() {
    while (outstanding_ < kMaxOutstanding && out_.size() - outStart_ < kMaxPendingOutput &&
           (!relay_ || relay_->hasRoom())) {
        wire::FrameView frame;
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        const status_t decoded = in_.next(&frame, &bytes, &size);
        if (decoded == ERR_NOT_ENOUGH_DATA) break;
        if (decoded != OK) {
            return fail(std::string("malformed frame on standard input: ") + statusToString(decoded));
        }
        handleFrame(frame, bytes, size);
        if (exitStatus_ != 0) return;
    }
    in_.compact();
    updateWatches();
}

void Bridge::handleFrame(const wire::FrameView& frame, const uint8_t* bytes, size_t size) {
    if (watch_) return fail("frame after WATCH on standard input");
    const std::string refused =
        "frame of type " + std::to_string(static_cast<unsigned>(frame.header.type)) + " refused on standard input";
    if (relay_) {
        // The endpoint's connection: its own frames pass, whole and checked.
        if (!isEndpointFrame(frame)) return fail(refused);
        return relay_->send(bytes, size);
    }
    RequestKind kind = RequestKind::Registry;
    wire::TransactTo transaction;
    wire::Connect connect;
    if (classify(frame, &kind, &transaction, &connect) != OK) return fail(refused);
    switch (kind) {
        case RequestKind::Registry:
            return forwardToRegistry(frame);
        case RequestKind::Register:
            // Looking and calling only: names are registered on the
            // registry's own machine.
            writeReply(frame.header.id, ERR_PERMISSION_DENIED, nullptr);
            return flushOutput();
        case RequestKind::Transaction:
            return forwardToEndpoint(frame.header.id, transaction);
        case RequestKind::Watch:
            return startWatch(frame);
        case RequestKind::Connect:
            // The session becomes the endpoint's: nothing else may be owed
            // on it, or its answers would mix with the endpoint's frames.
            if (outstanding_ != 0) return fail(refused);
            return startRelay(frame.header.id, connect);
    }
}

void Bridge::startRelay(uint32_t id, const wire::Connect& request) {
    std::string path;
    status_t status = endpointPath(registryPath_, request.endpoint, &path);
    auto relay = std::make_unique<EndpointRelay>(
        &loop_,
        [this](const uint8_t* bytes, size_t size) {
            out_.insert(out_.end(), bytes, bytes + size);
            flushOutput();
        },
        [this](status_t) {
            // The service closed (or broke the protocol): so ends the
            // session, once the frames before are written, as a socket's
            // would. Whatever the client still sends is for nobody.
            relayEnded_ = true;
            inputEnded_ = true;
            in_.clear();
            if (inputWatch_ != 0) loop_.unwatch(inputWatch_);
            inputWatch_ = 0;
            finishIfDone();
        },
        [this] {
            if (exitStatus_ == 0) handleInput();
            finishIfDone();
        });
    if (status == OK) status = relay->open(path, request.ownerPid);
    writeReply(id, status, nullptr);
    if (status == OK) {
        // Only the endpoint is reached from now on.
        registry_.reset();
        endpoints_.clear();
        relay_ = std::move(relay);
        if (inputEnded_) relay_->finishSending();
    }
    flushOutput();
}

void Bridge::startWatch(const wire::FrameView& frame) {
    auto relay = std::make_unique<WatchRelay>(
        &loop_,
        [this](const uint8_t* bytes, size_t size) {
            out_.insert(out_.end(), bytes, bytes + size);
            flushOutput();
        },
        [this](status_t) {
            // The registry ended the watch: so ends the session, once the
            // frames before are written, as a socket's would.
            inputEnded_ = true;
            in_.clear();
            if (inputWatch_ != 0) loop_.unwatch(inputWatch_);
            inputWatch_ = 0;
            finishIfDone();
        });
    if (status_t status = relay->open(registryPath_, frame); status != OK) {
        writeReply(frame.header.id, status, nullptr);
        return flushOutput();
    }
    watch_ = std::move(relay);
}

AsyncChannel::Done Bridge::answer(uint32_t id) {
    ++outstanding_;
    return [this, id](status_t status, const wire::ReplyView* reply) {
        if (finished_) return;
        --outstanding_;
        writeReply(id, status == OK ? reply->status : status, status == OK ? reply : nullptr);
        flushOutput();
        // Requests held back by the budget go on from the loop, outside the
        // channel's callback (they may replace channels).
        loop_.post([this] {
            if (exitStatus_ == 0) handleInput();
            finishIfDone();
        });
    };
}

void Bridge::forwardToRegistry(const wire::FrameView& frame) {
    if (!registry_->isOpen()) {
        if (status_t status = registry_->open(registryPath_, 0); status != OK) {
            writeReply(frame.header.id, status, nullptr);
            return flushOutput();
        }
    }
    registry_->request(frame.header.type, std::vector<uint8_t>(frame.body, frame.body + frame.header.bodySize),
                       nullptr, 0, Clock::now() + callTimeout(), answer(frame.header.id));
}

status_t Bridge::endpointChannel(const std::string& name, pid_t pid, AsyncChannel** channel) {
    std::string path;
    if (status_t status = endpointPath(registryPath_, name, &path); status != OK) return status;
    const auto key = std::make_pair(name, pid);
    auto it = endpoints_.find(key);
    if (it == endpoints_.end()) {
        if (endpoints_.size() >= kMaxEndpoints) {
            std::erase_if(endpoints_, [](const auto& entry) {
                return entry.second.channel->outstanding() == 0;
            });
        }
        if (endpoints_.size() >= kMaxEndpoints) return ERR_LIMIT;
        it = endpoints_.emplace(key, Endpoint{std::make_unique<AsyncChannel>(&loop_)}).first;
    }
    AsyncChannel& found = *it->second.channel;
    if (!found.isOpen()) {
        if (status_t status = found.open(path, pid); status != OK) {
            endpoints_.erase(it);
            // Nothing listening there: the service process is gone.
            return status == ERR_UNREACHABLE ? ERR_DEAD_OBJECT : status;
        }
    }
    *channel = &found;
    return OK;
}

void Bridge::forwardToEndpoint(uint32_t id, const wire::TransactTo& request) {
    AsyncChannel* channel = nullptr;
    if (status_t status = endpointChannel(request.endpoint, request.ownerPid, &channel); status != OK) {
        writeReply(id, status, nullptr);
        return flushOutput();
    }
    // The caller's time left bounds the wait as well, so that neither side
    // waits on a hung service longer than the caller does.
    Clock::duration timeout = callTimeout();
    if (request.timeoutMs > 0) {
        timeout = std::min<Clock::duration>(timeout, std::chrono::milliseconds(request.timeoutMs));
    }
    const wire::Transaction& transaction = request.transaction;
    std::vector<uint8_t> head;
    wire::encodeTransactFields(&head, transaction);
    channel->request(wire::FrameType::Transact, std::move(head), transaction.data, transaction.dataSize,
                     Clock::now() + timeout, answer(id));
}

void Bridge::writeReply(uint32_t id, status_t status, const wire::ReplyView* reply) {
    const uint8_t* payload = nullptr;
    size_t size = 0;
    std::vector<uint8_t> message;
    if (reply != nullptr && status == OK) {
        payload = reply->payload;
        size = reply->payloadSize;
    } else if (reply != nullptr && !reply->message.empty() &&
               wire::encodeErrorMessage(&message, reply->message) == OK) {
        payload = message.data();
        size = message.size();
    }
    if (wire::encodeReply(&out_, id, status, payload, size) != OK) {
        (void)wire::encodeReply(&out_, id, status == OK ? ERR_TOO_LARGE : status, nullptr, 0);
    }
}

void Bridge::flushOutput() {
    while (outStart_ < out_.size()) {
        const ssize_t written = write(output_, out_.data() + outStart_, out_.size() - outStart_);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The reader went away: nobody is left to answer.
            loop_.stop();
            return;
        }
        outStart_ += static_cast<size_t>(written);
    }
    if (outStart_ == out_.size()) {
        out_.clear();
        outStart_ = 0;
        if (out_.capacity() > wire::kKeepBuffer) std::vector<uint8_t>().swap(out_);
    }
    updateWatches();
}

void Bridge::onOutputReady(uint32_t events) {
    // An error or hang-up on the output, watched or not, is the reader
    // gone (a killed client or ssh): a normal end, with nobody left to
    // answer.
    if (events & (EPOLLERR | EPOLLHUP)) {
        loop_.stop();
        return;
    }
    flushOutput();
    handleInput();
    finishIfDone();
}

void Bridge::updateWatches() {
    const bool wantOutput = outStart_ < out_.size();
    // A watch's frames wait in the registry while the reader is behind,
    // and an endpoint's in its socket.
    if (watch_) watch_->pause(out_.size() - outStart_ >= kMaxPendingOutput);
    if (relay_) relay_->pause(out_.size() - outStart_ >= kMaxPendingOutput);
    if (wantOutput != outputWatched_) {
        // Output that can no longer be watched would never be written: the
        // bridge stops, as when its input cannot be watched.
        if (loop_.change(outputWatch_, wantOutput ? static_cast<uint32_t>(EPOLLOUT) : 0u) != OK) {
            fail("cannot watch standard output");
            return;
        }
        outputWatched_ = wantOutput;
    }
    // Past a budget the input is not watched at all (a hang-up would
    // still be reported, again and again), and watched again once there
    // is room.
    if (inputEnded_ || exitStatus_ != 0) return;
    const bool room = outstanding_ < kMaxOutstanding && out_.size() - outStart_ < kMaxPendingOutput &&
                      (!relay_ || relay_->hasRoom());
    if (room && inputWatch_ == 0) {
        if (loop_.watch(input_, EPOLLIN, [this](uint32_t) { onInput(); }, &inputWatch_) != OK) {
            fail("cannot watch standard input");
        }
    } else if (!room && inputWatch_ != 0) {
        loop_.unwatch(inputWatch_);
        inputWatch_ = 0;
    }
}

void Bridge::finishIfDone() {
    if (!inputEnded_ || outstanding_ != 0 || outStart_ != out_.size() || exitStatus_ != 0) return;
    // The endpoint still owes the replies to what the client sent.
    if (relay_ && !relayEnded_) return;
    if (in_.pending() != 0) return fail("standard input ended inside a frame");
    loop_.stop();
}

}  // namespace quarnel::bridge
