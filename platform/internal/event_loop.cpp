/*
 * Wraps one epoll descriptor: watch() registers a descriptor under a fresh token carried in the
 * event data, change() and unwatch() act on it by token, and run() hands each ready event's flags
 * to its handler until stopping_ is set. Unwatched entries wait in retired_ until the round ends,
 * so handlers may unwatch themselves or others while running. open() must succeed before any other
 * call.
 */
#include "platform/internal/event_loop.h"

#include <cerrno>
#include <sys/epoll.h>

namespace quarnel {

status_t EventLoop::open() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    return epoll_ ? OK : -errno;
}

status_t EventLoop::watch(int fd, uint32_t events, Handler handler, uint64_t* token) {
    // The token is used up even if epoll_ctl fails; tokens are never reused, so a late event for
    // an old token finds no watch.
    const uint64_t id = nextToken_++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return -errno;
    watches_.emplace(id, std::make_unique<Watch>(Watch{fd, events, std::move(handler)}));
    *token = id;
    return OK;
}

status_t EventLoop::change(uint64_t token, uint32_t events) {
    auto it = watches_.find(token);
    if (it == watches_.end()) return ERR_NOT_FOUND;
    // Same events as registered: no system call is needed.
    if (it->second->events == events) return OK;
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second->fd, &event) != 0) return -errno;
    it->second->events = events;
    return OK;
}

void EventLoop::unwatch(uint64_t token) {
    auto it = watches_.find(token);
    if (it == watches_.end()) return;
    // Failure here means the descriptor is already closed, which removed
    // it from the epoll set anyway.
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd, nullptr);
    retired_.push_back(std::move(it->second));
    watches_.erase(it);
}

status_t EventLoop::run() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    stopping_ = false;
    while (!stopping_) {
        // A timeout of -1 waits with no limit; an interrupted wait is retried.
        const int count = epoll_wait(epoll_.get(), events, kBatch, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        for (int i = 0; i < count && !stopping_; ++i) {
            auto it = watches_.find(events[i].data.u64);
            // A watch removed by an earlier handler in this batch is skipped here.
            if (it == watches_.end()) continue;
            // The handler may unwatch itself, which moves its Watch to
            // retired_; the object called stays alive until the round ends.
            Watch* watch = it->second.get();
            watch->handler(events[i].events);
        }
        // Only now are retired handlers destroyed, after no handler of this batch can still be
        // running.
        retired_.clear();
    }
    return OK;
}

}  // namespace quarnel
