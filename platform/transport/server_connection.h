// SPDX-License-Identifier: Apache-2.0
// The answering side of one connection inside an EventLoop: its buffers,
// where it stands with its peer's requests, and the times its deadlines
// count from. FrameServer owns the connections and decides whose turn it
// is; a ServerConnection never serves more than it is told to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/transport/connection.h"
#include "platform/base/unique_fd.h"
#include "platform/wire/frame_reader.h"
#include "platform/wire/wire.h"
#include "platform/status.h"

namespace quarnel {

// A handler answers each request frame with an Outcome. The plain case is a
// status and a payload: the handler appends the REPLY's payload to the
// vector it is given and returns Outcome::reply(status); the connection
// writes the REPLY frame (header, status, payload) itself. With a status
// other than OK the payload must stay empty or hold one error message
// (wire::encodeErrorMessage); anything else is dropped and the status goes
// alone. Outcome::close(reason) answers nothing and closes the connection,
// for a peer that broke the protocol. Outcome::defer() answers later: the
// request stays in flight until FrameServer::completeDeferred() gives its
// REPLY. Outcome::stream() sends the REPLY and makes the connection a
// stream: nothing more is dispatched, the server sends it frames of its own
// (FrameServer::push()), and any byte its peer sends closes it.
// Outcome::none() answers nothing, for a frame that asks for no answer
// (RELEASE).
struct Outcome {
    enum class Action : uint8_t {
        Reply,  // send a REPLY with `status` and the payload
        Close,  // close the connection; `status` says why
        Defer,  // the REPLY comes later
        Stream,  // send a REPLY with `status` (OK), then frames unasked
        None,    // nothing is owed
    };
    Action action = Action::Reply;
    status_t status = OK;

    static Outcome reply(status_t status) { return {Action::Reply, status}; }
    static Outcome close(status_t reason) { return {Action::Close, reason}; }
    static Outcome defer() { return {Action::Defer, OK}; }
    static Outcome stream() { return {Action::Stream, OK}; }
    static Outcome none() { return {Action::None, OK}; }
};

// Buffers a server lends to the connection it is working on. Most requests
// arrive whole in one read and are answered in one write, so a connection
// keeps buffers of its own only for a request still arriving and for
// reply bytes its peer has not taken yet: between requests it
// holds no memory at all.
struct ServerScratch {
    InputBuffer input;             // one read
    std::vector<uint8_t> payload;  // the reply a handler writes
    std::vector<uint8_t> output;   // the REPLY frame being sent
};

class ServerConnection {
public:
    // Answers one request frame. `payload` is empty on entry.
    using FrameHandler =
        std::function<Outcome(const wire::FrameView& request, std::vector<uint8_t>* payload)>;

    // A request is in flight from its dispatch until its reply is written
    // whole to the socket. A request answered at once holds up the
    // connection's next one until its reply is written whole, so those
    // replies leave in request order and a peer that does not read holds at
    // most one of them here. A deferred request (Outcome::defer()) does not:
    // up to wire::kMaxRequestsInFlight of them may wait for their answers
    // while the connection's later requests are served, each reply written
    // when it comes.
    ServerConnection(UniqueFd fd, PeerCredentials peer);

    int fd() const { return fd_.get(); }
    const PeerCredentials& peer() const { return peer_; }

    // Reads once what the socket holds (call while wantsRead()): into the
    // connection's own buffer while it holds part of a frame, else into the
    // scratch. When a whole request is then in and the connection may serve,
    // serves it as serveNext() does and sets `*served`. OK while the
    // connection stays usable, also at the end of the peer's input (see
    // inputEnded()); otherwise why it must be closed: ERR_DEAD_OBJECT (a
    // reset), ERR_PROTOCOL or ERR_TOO_LARGE (bytes that are no frame), or the
    // reason of a handler's Outcome::close().
    [[nodiscard]] status_t receive(const FrameHandler& handler, ServerScratch* scratch,
                                   bool* served);
    // Serves the first buffered request (requires canServe()): calls the
    // handler, writes its REPLY and sends what the socket takes of it.
    // Statuses as receive().
    [[nodiscard]] status_t serveNext(const FrameHandler& handler, ServerScratch* scratch);
    // Sends what is left of the reply in flight. ERR_DEAD_OBJECT when the
    // peer can no longer take it.
    [[nodiscard]] status_t flush();
    // Writes the REPLY of the deferred request `id` (requires
    // isDeferred(id)), the payload being in the scratch; behind the reply
    // bytes its peer has not taken yet, if any. Statuses as flush().
    [[nodiscard]] status_t completeDeferred(uint32_t id, status_t status, ServerScratch* scratch);

    // Appends a whole frame of this side's own to what the peer is sent (a
    // stream's, see Outcome::stream(), or a call to an object the peer
    // passed), sending what the socket takes when nothing waits before
    // it. The clock of an untaken reply runs while bytes wait, restarted
    // whenever the peer takes some. Statuses as flush().
    [[nodiscard]] status_t push(const uint8_t* frame, size_t size);
    // Closes the stream once everything pushed is written (finished()).
    void endStream() { ending_ = true; }
    bool streaming() const { return streaming_; }
    // Bytes pushed (or of a reply) that the socket has not taken yet.
    size_t pendingBytes() const { return out_.size() - outStart_; }

    // Whether request `id` waits for its deferred answer.
    bool isDeferred(uint32_t id) const;
    size_t deferredCount() const { return deferred_.size(); }
    // Reply bytes wait for the peer to take them.
    bool writing() const { return outStart_ < out_.size(); }
    // Nothing in flight: no reply waits to be taken and none is deferred.
    bool idle() const { return !writing() && deferred_.empty(); }
    // A whole request is buffered, no reply waits to be taken, and fewer
    // than wire::kMaxRequestsInFlight replies are deferred.
    bool canServe() const {
        return frameReady_ && !writing() && deferred_.size() < wire::kMaxRequestsInFlight;
    }
    // Reading stops while a whole request waits for its turn (the rest stays
    // in the socket, costing the peer, not the server) and for good once the
    // peer has ended its input.
    bool wantsRead() const { return !inputEnded_ && !frameReady_; }
    bool wantsWrite() const { return writing(); }
    // The peer has shut down its sending side (or closed).
    bool inputEnded() const { return inputEnded_; }
    // The peer ended its input and is owed nothing more.
    // A stream is over when its peer ends its input, or once written whole
    // after endStream().
    bool finished() const {
        if (streaming_) return inputEnded_ || (ending_ && !writing());
        return inputEnded_ && !frameReady_ && idle();
    }
    // Memory held for this peer: requests read but not yet served (or not
    // yet whole), and reply bytes it has not taken.
    size_t heldBytes() const { return in_.capacity() + out_.capacity(); }

    // Whether the connection has outstayed at `now`: it has not completed a
    // request within `firstRequest` of connecting, or has held part of a
    // request for longer than `frame` since that request's first byte, or a
    // reply its peer has not taken whole within `frame` of its writing.
    bool overdue(Deadline now, Clock::duration firstRequest, Clock::duration frame) const;
    // Whether overdue() may yet come true: a server watches only these.
    bool onTheClock() const {
        return !served_ || partialSince_.has_value() || writing();
    }

private:
    // Looks at the first buffered frame: sets frameReady_ when it is whole,
    // starts the clock on it when it is not. Fails for bytes that are no
    // frame, as soon as its header is in.
    [[nodiscard]] status_t inspectInput();
    [[nodiscard]] status_t serveFirst(const FrameHandler& handler, ServerScratch* scratch);
    [[nodiscard]] status_t writeReply(uint32_t id, status_t status, ServerScratch* scratch);
    // Sends from `data` what the socket takes, advancing `*sent`.
    [[nodiscard]] status_t sendSome(const uint8_t* data, size_t size, size_t* sent);
    // Gives the connection's own input buffer back once it is all consumed.
    void trimInput();

    UniqueFd fd_;
    PeerCredentials peer_;
    FrameReader in_;
    std::vector<uint8_t> out_;
    size_t outStart_ = 0;
    // The ids of the requests whose answers are deferred.
    std::vector<uint32_t> deferred_;
    bool frameReady_ = false;
    bool inputEnded_ = false;
    bool streaming_ = false;
    bool ending_ = false;
    // A request has been dispatched on this connection.
    bool served_ = false;
    Deadline connectedAt_;
    // When the first byte of the incomplete frame at the front came.
    std::optional<Deadline> partialSince_;
    // When the oldest reply its peer has not taken was written (writing()).
    Deadline replySince_;
};

}  // namespace quarnel
