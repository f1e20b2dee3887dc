// SPDX-License-Identifier: Apache-2.0
// Property checks for the fuzz targets. A broken property aborts, which
// libFuzzer reports as a crash and saves the input that caused it; the
// sanitizers report memory errors and undefined behaviour the same way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__,  \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (false)

namespace quarnel::fuzz {

// Text that is safe to put on a terminal: printable ASCII, and tab and
// newline where `lines` allows them.
inline bool isSafeText(std::string_view text, bool lines) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) continue;
        if (lines && (byte == '\n' || byte == '\t')) continue;
        return false;
    }
    return true;
}

}  // namespace quarnel::fuzz
