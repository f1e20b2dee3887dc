// SPDX-License-Identifier: Apache-2.0
// The quoting of platform/quoting.h, and the same for the raw units of a
// parcel's string entry, for the dump of a Parcel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/quoting.h"

namespace quarnel {

// The text of `count` code units stored little-endian at `units`, in double
// quotes, every unit escaped as appendEscaped() does.
void appendQuoted(std::string* out, const uint8_t* units, size_t count);

}  // namespace quarnel
