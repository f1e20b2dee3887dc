// SPDX-License-Identifier: Apache-2.0
// What registryd takes from and tells a init system that started it:
//
// - socket activation: the init system binds the registry's socket itself and
//   passes it as descriptor 3, with LISTEN_PID naming this process and
//   LISTEN_FDS the number of descriptors passed;
// - readiness: NOTIFY_SOCKET names a datagram socket (a path, or an
//   abstract name written with a leading '@') that receives "READY=1" once
//   the registry accepts connections and "STOPPING=1" when it stops.
//
// Both are plain environment and socket conventions, a few lines each, so
// no library is linked for them. Without the variables nothing happens.
#pragma once

#include <string>

#include "platform/transport/connection.h"
#include "platform/status.h"

namespace quarnel {

// The listening socket passed by the init system, in `*socket` (left
// empty when none was passed to this process). The variables are removed
// from the environment either way. ERR_BAD_VALUE, with `why` set, when the
// init system passed anything but exactly one listening Unix stream socket.
[[nodiscard]] status_t takeActivationSocket(UniqueFd* socket, std::string* why);

// The path a listening Unix socket is bound to; empty for an unnamed one.
std::string socketPath(int fd);

class InitSystemNotifier {
public:
    // Takes NOTIFY_SOCKET from the environment (and removes it there).
    InitSystemNotifier();
    // Sends `state` ("READY=1", "STOPPING=1", ...); a no-op without a
    // init system. An init system that does not take it is not retried.
    void notify(const std::string& state);

private:
    std::string address_;
};

}  // namespace quarnel
