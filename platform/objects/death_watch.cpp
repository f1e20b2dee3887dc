// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/death_watch.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quarnel::death_watches {
namespace {

struct Watch {
    std::function<void()> onDeath;
    std::function<void()> detach;
};

std::mutex gMutex;
std::unordered_map<uint64_t, Watch> gWatches;
uint64_t gNext = 1;

// Takes watch `id` out of the registry; nothing of it runs under the lock.
bool take(uint64_t id, Watch* out) {
    std::lock_guard lock(gMutex);
    const auto it = gWatches.find(id);
    if (it == gWatches.end()) return false;
    *out = std::move(it->second);
    gWatches.erase(it);
    return true;
}

}  // namespace

uint64_t add(std::function<void()> onDeath) {
    std::lock_guard lock(gMutex);
    const uint64_t id = gNext++;
    gWatches.emplace(id, Watch{std::move(onDeath), nullptr});
    return id;
}

void fire(uint64_t id) {
    Watch watch;
    if (take(id, &watch)) watch.onDeath();
}

void forget(uint64_t id) {
    Watch watch;
    if (take(id, &watch) && watch.detach) watch.detach();
}

status_t attach(uint64_t id, DeathWatchable& target) {
    std::function<void()> detach;
    // May fire the watch before it returns, when the peer is gone already.
    if (status_t status = target.attachDeathWatch(id, &detach); status != OK) {
        Watch dropped;
        (void)take(id, &dropped);
        return status;
    }
    std::function<void()> unused;
    {
        std::lock_guard lock(gMutex);
        const auto it = gWatches.find(id);
        if (it != gWatches.end()) {
            it->second.detach = std::move(detach);
        } else {
            unused = std::move(detach);  // fired, or forgotten meanwhile
        }
    }
    // Nothing of a watch that is gone stays with the peer.
    if (unused) unused();
    return OK;
}

}  // namespace quarnel::death_watches
