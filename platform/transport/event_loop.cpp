// SPDX-License-Identifier: Apache-2.0
#include "platform/transport/event_loop.h"

#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/system_status.h"

namespace quarnel {

// Creates the epoll set, then the wake eventfd, which becomes the first watch (token 1). The
// eventfd is non-blocking, so the read in runPosted() returns at once even when its counter is
// zero.
status_t EventLoop::open() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return statusFromErrno(errno, ERR_NO_MEMORY);
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return statusFromErrno(errno, ERR_NO_MEMORY);
    return watch(wake_.get(), EPOLLIN, [this](uint32_t) { runPosted(); }, &wakeToken_);
}

// The token, not the descriptor, goes into the event data, so run() can tell a removed watch from
// a new one on the same fd. A failed epoll_ctl still uses up a token.
status_t EventLoop::watch(int fd, uint32_t events, Handler handler, uint64_t* token) {
    const uint64_t id = nextToken_++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    watches_.emplace(id, std::make_unique<Watch>(Watch{fd, events, std::move(handler)}));
    *token = id;
    return OK;
}

status_t EventLoop::change(uint64_t token, uint32_t events) {
    auto it = watches_.find(token);
    if (it == watches_.end()) return ERR_NOT_FOUND;
    // Unchanged events skip the system call; an unknown or removed token gives ERR_NOT_FOUND.
    if (it->second->events == events) return OK;
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second->fd, &event) != 0) {
        return statusFromErrno(errno, ERR_BAD_VALUE);
    }
    it->second->events = events;
    return OK;
}

void EventLoop::unwatch(uint64_t token) {
    auto it = watches_.find(token);
    if (it == watches_.end()) return;
    // Failure here means the descriptor is already closed, which removed
    // it from the epoll set anyway.
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd, nullptr);
    // Kept in retired_ instead of destroyed, because the handler may be the caller; run() clears
    // retired_ at the end of the round.
    retired_.push_back(std::move(it->second));
    watches_.erase(it);
}

void EventLoop::post(Task task) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(postedMutex_);
        wasEmpty = posted_.empty();
        posted_.push_back(std::move(task));
    }
    // One wake-up per batch: the loop takes the whole queue at once.
    if (wasEmpty) {
        const uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof(one));
    }
}

// The counter is read before the queue is swapped: a post after the swap finds posted_ empty and
// writes again, so no wake-up is lost. Tasks run outside the lock, and any task they post goes
// into the next batch.
void EventLoop::runPosted() {
    uint64_t count = 0;
    (void)!read(wake_.get(), &count, sizeof(count));
    std::vector<Task> tasks;
    {
        std::lock_guard lock(postedMutex_);
        tasks.swap(posted_);
    }
    for (Task& task : tasks) task();
}

uint64_t EventLoop::runAt(Deadline deadline, Task task) {
    const uint64_t id = nextTimer_++;
    timers_.emplace(std::make_pair(deadline, id), std::move(task));
    timerDeadlines_.emplace(id, deadline);
    return id;
}

void EventLoop::cancelTimer(uint64_t id) {
    auto it = timerDeadlines_.find(id);
    if (it == timerDeadlines_.end()) return;
    // timerDeadlines_ rebuilds the map key; a fired or cancelled id is absent, hence the no-op.
    timers_.erase(std::make_pair(it->second, id));
    timerDeadlines_.erase(it);
}

int EventLoop::fireTimers() {
    if (timers_.empty()) return -1;
    // Timers set by the tasks that run here wait for the next round, so a
    // task that sets itself again cannot keep this loop going.
    const uint64_t lastId = nextTimer_ - 1;
    const Deadline now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end() && !stopping_;) {
        if (it->first.first > now) break;
        if (it->first.second > lastId) {
            ++it;
            continue;
        }
        Task task = std::move(it->second);
        timerDeadlines_.erase(it->first.second);
        timers_.erase(it);
        task();
        it = timers_.begin();
    }
    if (timers_.empty()) return -1;
    const auto wait = timers_.begin()->first.first - Clock::now();
    if (wait <= Clock::duration::zero()) return 0;
    // For example, 1.2 ms left gives 2 ms; a skipped timer already due makes the wait 0, so it
    // fires next round.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

uint64_t EventLoop::addRoundWork(std::function<bool()> work) {
    const uint64_t token = nextRoundWork_++;
    roundWork_.emplace(token, std::move(work));
    return token;
}

void EventLoop::removeRoundWork(uint64_t token) { roundWork_.erase(token); }

status_t EventLoop::run() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    // Reset here, so a stop() before run() has no effect.
    stopping_ = false;
    while (!stopping_) {
        const int timeout = fireTimers();
        if (stopping_) break;
        // Round work with more waiting makes this a poll; otherwise it waits until the next timer,
        // or without limit (-1).
        const int count = epoll_wait(epoll_.get(), events, kBatch, roundWorkWaiting_ ? 0 : timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            return statusFromErrno(errno, ERR_BAD_VALUE);
        }
        ++round_;
        for (int i = 0; i < count && !stopping_; ++i) {
            // epoll_event is packed: its u64 is copied out, not bound to a
            // reference at a misaligned address.
            const uint64_t token = events[i].data.u64;
            auto it = watches_.find(token);
            // A missing token is a watch removed earlier in this round.
            if (it == watches_.end()) continue;
            // The handler may unwatch itself, which moves its Watch to
            // retired_; the object called stays alive until the round ends.
            Watch* watch = it->second.get();
            watch->handler(events[i].events);
        }
        roundWorkWaiting_ = false;
        for (auto& [token, work] : roundWork_) {
            if (stopping_) break;
            // work() is called first, so every round work runs even once one has reported more
            // waiting.
            roundWorkWaiting_ = work() || roundWorkWaiting_;
        }
        retired_.clear();
    }
    return OK;
}

}  // namespace quarnel
