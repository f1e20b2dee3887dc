// SPDX-License-Identifier: Apache-2.0
// The one way this tree stops a child process it started.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "platform/base/clock.h"

namespace quarnel {

// Waits up to `grace` for the child `pid` to end, after sending it
// `firstSignal` (0: none, for a child that ends by itself, say once its
// input closes), then kills it with SIGKILL. The child is reaped either
// way. Returns its wait status, or -1 when it is not a child of this
// process to reap.
int stopChild(pid_t pid, Clock::duration grace, int firstSignal = SIGTERM);

}  // namespace quarnel
