// SPDX-License-Identifier: Apache-2.0
#include "platform/data/escape.h"

#include "platform/base/endian.h"

namespace quarnel {

// Emits the low `digits` nibbles, most significant first, and drops higher bits: value 0x1b with 2
// digits gives "1b".
void appendHex(std::string* out, uint32_t value, int digits) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out->push_back(kHexDigits[(value >> shift) & 0xF]);
    }
}

void appendEscaped(std::string* out, char16_t unit) {
    if (unit == u'"' || unit == u'\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(unit));
    } else if (unit >= 0x20 && unit <= 0x7e) {
        out->push_back(static_cast<char>(unit));
    } else if (unit == u'\n') {
        out->append("\\n");
    } else if (unit == u'\r') {
        out->append("\\r");
    } else if (unit == u'\t') {
        out->append("\\t");
    } else if (unit < 0x80) {
        out->append("\\x");
        appendHex(out, unit, 2);
    } else {
        out->append("\\u");
        appendHex(out, unit, 4);
    }
}

std::string quoted(const String16& text) {
    std::string out = "\"";
    for (char16_t unit : text.units()) appendEscaped(&out, unit);
    out.push_back('"');
    return out;
}

void appendQuoted(std::string* out, const uint8_t* units, size_t count) {
    out->push_back('"');
    // Each unit is two bytes, so `units` must hold 2 * count readable bytes.
    for (size_t i = 0; i < count; ++i) appendEscaped(out, static_cast<char16_t>(loadU16(units + 2 * i)));
    out->push_back('"');
}

}  // namespace quarnel
