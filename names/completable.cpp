// SPDX-License-Identifier: Apache-2.0
#include "names/completable.h"

#include <cstring>

namespace quarnel {
namespace {

bool isShellSafeAscii(char16_t unit) {
    if (unit <= 0x20 || unit == 0x7f) return false;  // controls and the blank
    return std::strchr("\"'$`\\!#&()*;<>?[]^{|}~", static_cast<char>(unit)) == nullptr;
}

// Characters that print as nothing or as a blank, or reorder the text
// around them: a name holding one could not be told apart on screen.
bool isInvisible(char16_t unit) {
    return (unit >= 0x80 && unit <= 0xa0) || unit == 0xad || unit == 0x1680 ||
           unit == 0x180e || (unit >= 0x2000 && unit <= 0x200f) ||
           (unit >= 0x2028 && unit <= 0x202f) || (unit >= 0x205f && unit <= 0x206f) ||
           unit == 0x3000 || unit == 0xfeff || unit >= 0xfff9;
}

}  // namespace

bool isCompletableName(const String16& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit < 0x80 ? !isShellSafeAscii(unit) : isInvisible(unit)) return false;
    }
    // Unpaired surrogates do not survive the trip through UTF-8: the
    // completed word would name another service.
    return String16(name.toUtf8().c_str()) == name;
}

}  // namespace quarnel
