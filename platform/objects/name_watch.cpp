// SPDX-License-Identifier: Apache-2.0
// NameWatch and waitForService(): a watch of the registry's names over a
// connection of its own. docs/protocol.md ("WATCH") has the bytes.
#include "platform/name_watch.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "platform/rendezvous/bridge_link.h"
#include "platform/transport/connection.h"
#include "platform/wire/name_events.h"
#include "platform/rendezvous/registry_address.h"
#include "platform/rendezvous/registry_path.h"
#include "platform/objects/remote_registry.h"
#include "platform/registry.h"
#include "platform/transport.h"

namespace quarnel {
namespace {

// The id of the WATCH request: the only request on its connection (after a
// bridge's PING, which has id 1).
constexpr uint32_t kWatchId = 2;
constexpr size_t kReadSize = 16 * 1024;

// Milliseconds from now to `deadline` for poll(), rounded up.
int millisecondsUntil(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Sends all of `data` on `fd` by `deadline`.
status_t sendAll(int fd, const std::vector<uint8_t>& data, Deadline deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ERR_DEAD_OBJECT;
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        if (ready == 0) return ERR_TIMED_OUT;
        if (ready < 0 && errno != EINTR) return ERR_DEAD_OBJECT;
    }
    return OK;
}

}  // namespace

struct NameWatch::State {
    // A socket's connection, or a bridge's session (whose stream the
    // watch then has to itself).
    UniqueFd socket;
    sp<BridgeLink> link;
    int fd = -1;
    wire::WatchDecoder decoder{kWatchId};
    status_t ended = OK;

    // Sends the WATCH request.
    [[nodiscard]] status_t request(bool currentNames, Deadline deadline);

    // One read of what the stream holds; OK with nothing read when nothing
    // is there. Sets `ended` at the end of the stream or a broken one.
    void readOnce() {
        uint8_t buffer[kReadSize];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ended = ERR_DEAD_OBJECT;
            return;
        }
        if (got == 0) {
            ended = ERR_DEAD_OBJECT;
            return;
        }
        if (status_t status = decoder.feed(buffer, static_cast<size_t>(got)); status != OK) {
            ended = status == ERR_TOO_LARGE ? ERR_PROTOCOL : status;
        }
    }

    // Waits for something to read until `deadline`: false when it passed.
    bool waitReadable(Deadline deadline) {
        pollfd waiting{fd, POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
            if (ready > 0) return true;
            if (ready == 0) return false;
            if (errno != EINTR) {
                ended = ERR_DEAD_OBJECT;
                return true;
            }
        }
    }
};

NameWatch::NameWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
NameWatch::~NameWatch() = default;

status_t NameWatch::open(bool currentNames, std::unique_ptr<NameWatch>* watch) {
    const RegistryLocation location = registryLocation();
    // The same policy as defaultServiceManager(): a registry in a folder
    // someone else may write to is not believed.
    if (!isBridgeAddress(location.path) && checkRegistryFolder(location) != OK) {
        return ERR_PERMISSION_DENIED;
    }
    return open(location.path, currentNames, watch);
}

status_t NameWatch::begin(const std::string& address, bool currentNames,
                          std::unique_ptr<NameWatch>* watch) {
    if (isBridgeAddress(address)) return ERR_BAD_VALUE;
    UnixAddress target;
    if (status_t status = makeUnixAddress(address, &target); status != OK) return status;
    auto state = std::make_unique<State>();
    state->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!state->socket) return errno == EMFILE || errno == ENFILE ? ERR_LIMIT : ERR_NO_MEMORY;
    // A Unix socket connects at once or not at all: EAGAIN is a full backlog.
    while (connect(state->socket.get(), reinterpret_cast<const sockaddr*>(&target.address),
                   target.length) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return ERR_TIMED_OUT;
        return errno == EACCES || errno == EPERM ? ERR_PERMISSION_DENIED : ERR_UNREACHABLE;
    }
    state->fd = state->socket.get();
    // The socket's buffer is empty: the request fits at once.
    if (status_t status = state->request(currentNames, Clock::now()); status != OK) return status;
    *watch = std::unique_ptr<NameWatch>(new NameWatch(std::move(state)));
    return OK;
}

status_t NameWatch::open(const std::string& address, bool currentNames,
                         std::unique_ptr<NameWatch>* watch) {
    Deadline hello = Clock::now() + std::min<Clock::duration>(kRegistryHelloTimeout, callTimeout());
    std::unique_ptr<NameWatch> made;
    if (!isBridgeAddress(address)) {
        if (status_t status = begin(address, currentNames, &made); status != OK) return status;
    } else {
        auto state = std::make_unique<State>();
        if (status_t status = BridgeLink::start(address, &state->link); status != OK) return status;
        hello = Clock::now() + kBridgeHelloTimeout;
        ReceivedReply reply;
        status_t status = state->link->request(wire::FrameType::Ping, {}, hello, &reply);
        if (status == OK) status = reply.status;
        if (status != OK) return status;
        state->fd = state->link->fd();
        if (status = state->request(currentNames, hello); status != OK) return status;
        made = std::unique_ptr<NameWatch>(new NameWatch(std::move(state)));
    }
    // The REPLY is the registry's word that the watch is on.
    State& state = *made->state_;
    while (!state.decoder.accepted() && state.ended == OK) {
        if (!state.waitReadable(hello)) return ERR_TIMED_OUT;
        if (state.ended == OK) state.readOnce();
    }
    if (state.ended != OK) return state.ended;
    *watch = std::move(made);
    return OK;
}

status_t NameWatch::State::request(bool currentNames, Deadline deadline) {
    std::vector<uint8_t> body;
    wire::encodeWatchRequest(&body, currentNames ? wire::kWatchCurrentNames : 0);
    std::vector<uint8_t> frame;
    if (status_t status = wire::encodeFrame(&frame, wire::FrameType::Watch, kWatchId, body.data(),
                                            body.size());
        status != OK) {
        return status;
    }
    return sendAll(fd, frame, deadline);
}

int NameWatch::fd() const { return state_->fd; }

status_t NameWatch::poll(NameEvent* event, bool* got) {
    *got = false;
    State& state = *state_;
    if (!state.decoder.hasEvent() && state.ended == OK) state.readOnce();
    if (state.decoder.hasEvent()) {
        *event = state.decoder.takeEvent();
        *got = true;
        return OK;
    }
    return state.ended;
}

status_t NameWatch::next(Deadline deadline, NameEvent* event) {
    for (;;) {
        bool got = false;
        if (status_t status = poll(event, &got); status != OK || got) return status;
        if (!state_->waitReadable(deadline)) return ERR_TIMED_OUT;
    }
}

status_t waitForService(const String16& name, std::chrono::steady_clock::time_point deadline) {
    if (!isValidServiceName(name)) return ERR_BAD_VALUE;
    for (;;) {
        std::unique_ptr<NameWatch> watch;
        if (status_t status = NameWatch::open(/*currentNames=*/true, &watch); status != OK) {
            return status;
        }
        NameEvent event;
        status_t status = OK;
        while ((status = watch->next(deadline, &event)) == OK) {
            if ((event.kind == NameEvent::Kind::Present || event.kind == NameEvent::Kind::Registered) &&
                event.name == name) {
                return OK;
            }
            if (event.kind == NameEvent::Kind::Dropped) break;
        }
        // Fell behind: watch again from the current names.
        if (status == OK && Clock::now() < deadline) continue;
        return status == OK ? ERR_TIMED_OUT : status;
    }
}

}  // namespace quarnel
