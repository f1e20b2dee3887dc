// SPDX-License-Identifier: Apache-2.0
// Number reading for the command line's integer words.
#include <cstdint>

#include "tool/commands.h"

namespace quarnel {

namespace {

// The white space atoi skips in the C locale; the tool never changes locale,
// and spelling the set out keeps the result independent of it.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads what atoi reads: blanks, an optional sign, digits. The magnitude is
// accumulated in 64 bits and stops growing once it is past `limit` (at most
// UINT32_MAX), so no run of digits can overflow it.
int64_t readMagnitude(const char* text, int64_t limit, bool* negative) {
    const char* p = text;
    while (isBlank(*p)) ++p;
    *negative = false;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        ++p;
    }
    int64_t magnitude = 0;
    for (; isDigit(*p); ++p) {
        if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
    }
    return magnitude;
}

}  // namespace

int32_t readNumber(const char* text) {
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    bool negative = false;
    const int64_t magnitude = readMagnitude(text, kLimit, &negative);
    if (negative) return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

uint32_t readCode(const char* text) {
    bool negative = false;
    const int64_t magnitude = readMagnitude(text, int64_t{UINT32_MAX}, &negative);
    // A negative code is read as any number and wraps modulo 2^32.
    if (negative) return static_cast<uint32_t>(readNumber(text));
    return magnitude > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(magnitude);
}

}  // namespace quarnel
