// SPDX-License-Identifier: Apache-2.0
// How the platform library reaches the registry daemon (registryPath()) and
// how long it waits for a transaction (callTimeout(), setCallTimeout()).
// docs/protocol.md describes the protocol underneath.
#pragma once

#include "platform/call_timeout.h"
#include "platform/registry_path.h"
