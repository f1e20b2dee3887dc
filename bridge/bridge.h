// SPDX-License-Identifier: Apache-2.0
// quarnel-bridge: carries a registry and its services over one byte stream
// (its standard input and output), for clients on another machine or in
// another namespace. Registry requests go to the registry; TRANSACT_TO
// frames go to the endpoint they name, over one connection per endpoint,
// and every request is answered by id, in whatever order the answers come.
// docs/protocol.md, "Bridges", describes the stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/transport/async_channel.h"
#include "platform/transport/event_loop.h"
#include "platform/wire/frame_reader.h"
#include "platform/wire/wire.h"
#include "bridge/endpoint_relay.h"
#include "bridge/watch_relay.h"

namespace quarnel::bridge {

// What a frame from the bridge's input asks for.
enum class RequestKind : uint8_t {
    Registry,     // PING, LOOKUP, LIST, LIST_ENTRIES: passed to the registry
    Register,     // refused: the bridge does not publish services
    Transaction,  // TRANSACT_TO: passed to the endpoint it names
    Watch,        // WATCH: the stream becomes the watch (WatchRelay)
    Connect,      // CONNECT: the stream becomes the endpoint's connection
};

// Classifies one whole frame of the input. ERR_PROTOCOL for a frame that
// has no place on a bridge's input (TRANSACT, REPLY, a malformed
// TRANSACT_TO): the bridge stops at it.
[[nodiscard]] status_t classify(const wire::FrameView& frame, RequestKind* kind,
                                wire::TransactTo* transaction, wire::Connect* connect = nullptr);

class Bridge {
public:
    // Requests forwarded and not yet answered, at most; past it the input
    // waits. An honest client sends one at a time.
    static constexpr size_t kMaxOutstanding = 8;
    // Endpoint connections kept at most; idle ones make room for new ones.
    static constexpr size_t kMaxEndpoints = 64;

    // `input` and `output` are the stream's descriptors (usually 0 and 1).
    Bridge(std::string registryPath, int input, int output);
    // Drops the requests still outstanding (nobody is left to read their
    // answers) while the buffers their callbacks write into still exist.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Connects to the registry and serves the stream until it ends. 0 when
    // the input ended and every answer was written, or the reader went away
    // (answers still owed are dropped); 1 after a message on standard
    // error.
    int run();

private:
    struct Endpoint {
        std::unique_ptr<AsyncChannel> channel;
    };

    void onInput();
    void onOutputReady(uint32_t events);
    // Handles the whole frames buffered, while the budgets allow.
    void handleInput();
    void handleFrame(const wire::FrameView& frame, const uint8_t* bytes, size_t size);
    void forwardToRegistry(const wire::FrameView& frame);
    void forwardToEndpoint(uint32_t id, const wire::TransactTo& request);
    // Relays a watch from now on; the input then carries nothing more, and
    // the session ends with the watch.
    void startWatch(const wire::FrameView& frame);
    // Makes the stream the connection to the endpoint CONNECT names, from
    // its REPLY on (EndpointRelay); the session ends with that connection.
    void startRelay(uint32_t id, const wire::Connect& request);
    // The open channel to an endpoint, made when missing; a status when it
    // cannot be reached.
    [[nodiscard]] status_t endpointChannel(const std::string& name, pid_t pid, AsyncChannel** channel);
    // The callback that writes the answer to request `id`.
    AsyncChannel::Done answer(uint32_t id);
    void writeReply(uint32_t id, status_t status, const wire::ReplyView* reply);
    void flushOutput();
    void updateWatches();
    void fail(const std::string& message);
    void finishIfDone();
    // Closes every channel without writing the answers they owe.
    void dropOutstanding();

    const std::string registryPath_;
    const int input_;
    const int output_;
    EventLoop loop_;
    std::unique_ptr<AsyncChannel> registry_;
    std::map<std::pair<std::string, pid_t>, Endpoint> endpoints_;
    std::unique_ptr<WatchRelay> watch_;
    std::unique_ptr<EndpointRelay> relay_;
    // The endpoint's connection ended: the session ends once its last
    // frames are written.
    bool relayEnded_ = false;
    uint64_t inputWatch_ = 0;
    uint64_t outputWatch_ = 0;
    bool outputWatched_ = false;
    bool inputEnded_ = false;
    FrameReader in_;
    std::vector<uint8_t> out_;
    size_t outStart_ = 0;
    size_t outstanding_ = 0;
    int exitStatus_ = 0;
    // Set once the stream is over: callbacks of failed requests write
    // nothing more.
    bool finished_ = false;
};

}  // namespace quarnel::bridge
