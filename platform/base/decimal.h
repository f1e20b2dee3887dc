// SPDX-License-Identifier: Apache-2.0
// Reading a whole number that configuration or an address spells in
// decimal: digits only (no sign, no blanks, nothing after them) and at most
// `max`. Anything else, an overflow included, is refused.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace quarnel {

inline bool parseDecimal(std::string_view text, uint64_t max, uint64_t* value) {
    uint64_t parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || stop != end || parsed > max) return false;
    *value = parsed;
    return true;
}

}  // namespace quarnel
