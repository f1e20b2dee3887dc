// SPDX-License-Identifier: Apache-2.0
// The one registry of death watches in a process (quarnel::watchDeath and
// ServiceHost::watchDeath alike): one id space, and one rule for firing.
// A proxy's connection keeps the ids of the watches of the objects passed
// over it (or of its endpoint) and fires them when it goes; forgetting a
// watch detaches it from that connection.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/status.h"

namespace quarnel {

// A proxy whose peer can be watched: every proxy of the library's.
class DeathWatchable {
public:
    // Fires watch `id` (see DeathWatches) when this proxy's peer goes:
    // at once when it has gone already. `*detach` gets what takes the
    // watch off the peer again. ERR_BAD_VALUE for a proxy that cannot be
    // watched (one reached through a bridge).
    [[nodiscard]] virtual status_t attachDeathWatch(uint64_t id, std::function<void()>* detach) = 0;

protected:
    DeathWatchable() = default;
    ~DeathWatchable() = default;
};

namespace death_watches {

// A new watch: `onDeath` runs once, on the thread that fires it. The id is
// never 0 and never reused.
uint64_t add(std::function<void()> onDeath);
// Calls watch `id` and forgets it; a no-op for one fired or forgotten.
// Call it with no lock held that `onDeath` might take.
void fire(uint64_t id);
// Forgets watch `id` and detaches it; a no-op for one fired or forgotten.
void forget(uint64_t id);
// Attaches `id` to `target`'s peer. On failure the watch is forgotten.
[[nodiscard]] status_t attach(uint64_t id, DeathWatchable& target);

}  // namespace death_watches
}  // namespace quarnel
