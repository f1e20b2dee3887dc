// SPDX-License-Identifier: Apache-2.0
#include "platform/service_name.h"

namespace quarnel {

// Only emptiness, length and units below 0x20 or 0x7f are rejected; any other unit, a lone
// surrogate included, passes.
bool isValidServiceName(const String16& name) {
    if (name.empty() || name.size() > kMaxServiceNameLength) return false;
    for (const char16_t unit : name.units()) {
        if (unit < 0x20 || unit == 0x7f) return false;
    }
    return true;
}

}  // namespace quarnel
