// SPDX-License-Identifier: Apache-2.0
// A single-threaded readiness loop over epoll, shared by registryd and the
// service host, with timers and a queue of work posted from other threads.
// Handlers, timers and posted work run on the thread that calls run(); only
// post() may be called from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/unique_fd.h"
#include "platform/status.h"

namespace quarnel {

class EventLoop {
public:
    // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
    using Handler = std::function<void(uint32_t events)>;
    using Task = std::function<void()>;

    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Creates the epoll instance and the descriptor that wakes it for
    // posted work; call once before anything else.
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

    // Runs `task` on the loop's thread in its next round. The one call that
    // is safe from any thread (not from a signal handler: it takes a lock).
    void post(Task task);

    // Runs `task` once, in the first round after `deadline`, unless
    // cancelled first. Returns the timer's id (never 0, never reused).
    uint64_t runAt(Deadline deadline, Task task);
    // Forgets a timer that has not fired; a no-op for one that has.
    void cancelTimer(uint64_t id);

    // Work that runs at the end of every round, after the round's readiness
    // handlers, on the loop's thread: a server's turn over the connections
    // that have requests waiting. It returns true while more is waiting,
    // and the next round then polls instead of blocking. Unlike post(), it
    // costs no system call. Returns a token for removeRoundWork(), which
    // must not be called from inside round work.
    uint64_t addRoundWork(std::function<bool()> work);
    void removeRoundWork(uint64_t token);
    // The current round, counted from 1: every handler and the round work
    // of one round see the same number.
    uint64_t round() const { return round_; }

    // Dispatches events, timers and posted work until stop() is called from
    // one of them. Returns OK then, or the status of a failing
    // epoll_wait.
    [[nodiscard]] status_t run();
    void stop() { stopping_ = true; }

    size_t watchCount() const { return watches_.size(); }
    size_t timerCount() const { return timerDeadlines_.size(); }

private:
    struct Watch {
        int fd = -1;
        uint32_t events = 0;
        Handler handler;
    };

    // Runs the posted work that has come in.
    void runPosted();
    // Runs the timers due by now; returns the wait until the next one in
    // milliseconds (rounded up), or -1 when none is set.
    int fireTimers();

    UniqueFd epoll_;
    UniqueFd wake_;
    uint64_t wakeToken_ = 0;
    std::mutex postedMutex_;
    std::vector<Task> posted_;
    // Timers by deadline, then id (so those of one deadline fire in the
    // order set), and each timer's deadline by id, for cancelTimer().
    std::map<std::pair<Deadline, uint64_t>, Task> timers_;
    std::unordered_map<uint64_t, Deadline> timerDeadlines_;
    uint64_t nextTimer_ = 1;
    uint64_t nextToken_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Watch>> watches_;
    // Watches removed during a dispatch round live until it ends, so a
    // handler may remove its own watch while it runs.
    std::vector<std::unique_ptr<Watch>> retired_;
    std::map<uint64_t, std::function<bool()>> roundWork_;
    uint64_t nextRoundWork_ = 1;
    // Some round work said it has more waiting.
    bool roundWorkWaiting_ = false;
    uint64_t round_ = 0;
    bool stopping_ = false;
};

}  // namespace quarnel
