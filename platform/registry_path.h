// SPDX-License-Identifier: Apache-2.0
// Where the platform library looks for the registry daemon's socket.
// docs/protocol.md ("Where the registry listens") gives the folder's checks.
#pragma once

#include <string>

namespace quarnel {

// The path of the registry's socket, the first that applies of:
//   1. the environment variable QUARNEL_REGISTRY, when set and not empty;
//   2. /run/quarnel/registry for root (effective uid 0);
//   3. $XDG_RUNTIME_DIR/quarnel/registry when XDG_RUNTIME_DIR is set to an
//      absolute path;
//   4. /tmp/quarnel-<uid>/registry.
// Only the platform library reads QUARNEL_REGISTRY. The path is computed on
// every call; nothing is created here (registryd creates the folder).
std::string registryPath();

}  // namespace quarnel
