// SPDX-License-Identifier: Apache-2.0
// The rule for service names, shared by the registry, its clients and the
// wire format, which bounds a name's length.
#pragma once

#include <cstddef>

#include "platform/strings.h"

namespace quarnel {

// Whether `name` is acceptable as a service name: 1 to kMaxServiceNameLength
// code units, none of them NUL or a control character (below 0x20, 0x7f).
inline constexpr size_t kMaxServiceNameLength = 255;
bool isValidServiceName(const String16& name);

}  // namespace quarnel
