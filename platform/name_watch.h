// SPDX-License-Identifier: Apache-2.0
// Watching the registry's names: learn when a name is registered or
// removed, as it happens, without polling. docs/services.md ("Waiting for a
// name") shows the use; docs/protocol.md ("WATCH") the bytes.
//
//   // A simple client: wait up to 5 s for "kv" to appear.
//   if (waitForService(String16("kv"), Clock::now() + 5s) != OK) ...
//
// A service that must find a peer again after it restarts watches on its
// host's loop instead (ServiceHost::watchNames()).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/name_event.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel {

// A watch of the registry's names over a connection of its own (a session
// of its own for a bridge's address). Not thread-safe; one reader.
class NameWatch {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Opens a watch of the registry at registryPath(), or at `address` (a
    // socket path or a bridge's address). With `currentNames` the names
    // registered now come first, as Present events, then Synced. The
    // registry is reached as defaultServiceManager() reaches it, within the
    // same bounds: ERR_UNREACHABLE, ERR_TIMED_OUT, ERR_PERMISSION_DENIED (a
    // folder not the user's alone), ERR_DEAD_OBJECT; ERR_LIMIT when the
    // registry has as many watches of this user, or in all, as it allows.
    [[nodiscard]] static status_t open(bool currentNames, std::unique_ptr<NameWatch>* watch);
    [[nodiscard]] static status_t open(const std::string& address, bool currentNames,
                                       std::unique_ptr<NameWatch>* watch);
    // For a caller's own loop: connects to the registry socket at `address`
    // and sends the request without waiting for anything. The registry's
    // answer comes through poll(): its refusal (ERR_LIMIT) as poll()'s
    // status. ERR_UNREACHABLE, ERR_TIMED_OUT (a full backlog) or
    // ERR_PERMISSION_DENIED when the socket cannot be connected;
    // ERR_BAD_VALUE for a bridge's address, whose session takes a wait.
    [[nodiscard]] static status_t begin(const std::string& address, bool currentNames,
                                        std::unique_ptr<NameWatch>* watch);
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // The next event, waiting for it until `deadline`. ERR_TIMED_OUT when
    // none came in time (the watch goes on); ERR_DEAD_OBJECT when the
    // registry ended the watch (it stopped, or after Dropped);
    // ERR_PROTOCOL for a registry that broke the protocol. After any status
    // but OK and ERR_TIMED_OUT the watch is over.
    [[nodiscard]] status_t next(Deadline deadline, NameEvent* event);

    // For a caller's own loop: the descriptor to wait on for reading, and a
    // read of what is there without waiting. poll() gives OK with `*got`
    // false when no whole event has arrived yet.
    int fd() const;
    [[nodiscard]] status_t poll(NameEvent* event, bool* got);

private:
    struct State;
    explicit NameWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Waits until `name` is registered: OK as soon as it is (at once when it is
// already), ERR_TIMED_OUT when `deadline` passes first, ERR_BAD_VALUE for an
// invalid name, or the failure of reaching the registry (as NameWatch::open)
// or of the watch. Listens to the registry; never polls.
[[nodiscard]] status_t waitForService(const String16& name,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace quarnel
