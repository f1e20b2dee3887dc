// SPDX-License-Identifier: Apache-2.0
// The events of a watch of the registry's names, as NameWatch and
// ServiceHost::watchNames() deliver them (platform/name_watch.h).
// docs/protocol.md ("WATCH") gives their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/strings.h"

namespace quarnel {

// One event of a watch.
struct NameEvent {
    enum class Kind : uint32_t {
        // A name registered when the watch began (with current names first).
        Present = 1,
        // A name registered since.
        Registered = 2,
        // A name removed: its owner's connection to the registry closed.
        Removed = 3,
        // Every Present event has come: from here on the watcher knows the
        // whole table, and every change follows.
        Synced = 4,
        // The watcher fell behind the registry's bound on events not yet
        // taken; the registry sends nothing more and closes the watch. Watch
        // again, with current names first, to catch up.
        Dropped = 5,
    };
    Kind kind = Kind::Registered;
    // Present, Registered, Removed: the name and, as LOOKUP reports it, the
    // object's handle, its owner's pid and uid, and the endpoint's file name
    // in the registry's folder.
    String16 name;
    uint32_t handle = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string endpoint;
};

// A short name for a kind: "present", "registered", "removed", "synced",
// "dropped".
const char* nameEventKindName(NameEvent::Kind kind);

}  // namespace quarnel
