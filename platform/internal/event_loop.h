// A single-threaded readiness loop over epoll, shared by registryd and the
// service host. Handlers run on the thread that calls run(); nothing here is
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/internal/connection.h"
#include "platform/status.h"

namespace quarnel {

class EventLoop {
public:
    // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
    using Handler = std::function<void(uint32_t events)>;

    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Creates the epoll instance; call once before anything else.
    [[nodiscard]] status_t open();

    // Watches `fd` (which the caller keeps open until unwatch()) for
    // `events` (level-triggered) and returns a token naming the watch.
    // Tokens are never reused, so an event that was already collected for a
    // watch removed meanwhile is dropped rather than delivered to whatever
    // reuses the descriptor.
    [[nodiscard]] status_t watch(int fd, uint32_t events, Handler handler, uint64_t* token);
    [[nodiscard]] status_t change(uint64_t token, uint32_t events);
    // Stops watching; safe from inside the watch's own handler.
    void unwatch(uint64_t token);

    // Dispatches events until stop() is called from a handler. Returns OK
    // then, or the negated errno of a failing epoll_wait.
    [[nodiscard]] status_t run();
    void stop() { stopping_ = true; }

    size_t watchCount() const { return watches_.size(); }

private:
    struct Watch {
        int fd = -1;
        uint32_t events = 0;
        Handler handler;
    };

    UniqueFd epoll_;
    uint64_t nextToken_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Watch>> watches_;
    // Watches removed during a dispatch round live until it ends, so a
    // handler may remove its own watch while it runs.
    std::vector<std::unique_ptr<Watch>> retired_;
    bool stopping_ = false;
};

}  // namespace quarnel
