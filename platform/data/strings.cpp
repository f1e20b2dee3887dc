// SPDX-License-Identifier: Apache-2.0
// String16's conversions between UTF-8 and UTF-16.
//
// Decoding is strict and never fails: a well-formed UTF-8 sequence becomes
// its code point (two code units above U+FFFF); a byte that does not start a
// well-formed sequence becomes one U+FFFD and decoding resumes at the next
// byte. So a sequence that is truncated, overlong, encodes a surrogate or
// lies above U+10FFFF yields one U+FFFD per byte, and the result depends on
// nothing but the input bytes.
#include "platform/strings.h"

#include <cstdint>
#include <cstring>

namespace quarnel {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at bytes[0..available). Returns the number of bytes it
// takes and stores the code point, or returns 0 when the bytes do not start a
// well-formed sequence.
size_t decodeOne(const uint8_t* bytes, size_t available, char32_t* codePoint) {
    const uint8_t lead = bytes[0];
    size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;  // below this the sequence is overlong
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;  // a stray continuation byte, or 0xF8..0xFF
    }
    if (available < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(bytes[i])) return 0;
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

std::u16string decodeUtf8(const char* text, size_t length) {
    std::u16string units;
    units.reserve(length);  // never more code units than bytes
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        // Runs of ASCII, most text, go over as they are.
        if (bytes[i] < 0x80) {
            const size_t start = i;
            while (i < length && bytes[i] < 0x80) ++i;
            units.append(bytes + start, bytes + i);
            continue;
        }
        char32_t codePoint = 0;
        const size_t taken = decodeOne(bytes + i, length - i, &codePoint);
        if (taken == 0) {
            units.push_back(kReplacement);
            ++i;
            continue;
        }
        if (codePoint >= 0x10000) {
            const char32_t offset = codePoint - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(codePoint));
        }
        i += taken;
    }
    return units;
}

void appendUtf8(std::string* out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

String16::String16(const char* utf8) {
    if (utf8 != nullptr) units_ = decodeUtf8(utf8, std::strlen(utf8));
}

String16::String16(const char* utf8, size_t length) {
    if (utf8 != nullptr) units_ = decodeUtf8(utf8, length);
}

std::string String16::toUtf8() const {
    std::string out;
    out.reserve(units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
        const char16_t unit = units_[i];
        if (unit < 0x80) {
            const size_t start = i;
            while (i + 1 < units_.size() && units_[i + 1] < 0x80) ++i;
            out.append(units_.begin() + static_cast<std::ptrdiff_t>(start),
                       units_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else if (isHighSurrogate(unit) && i + 1 < units_.size() && isLowSurrogate(units_[i + 1])) {
            const char32_t high = unit - 0xD800;
            const char32_t low = units_[i + 1] - 0xDC00;
            appendUtf8(&out, 0x10000 + ((high << 10) | low));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(&out, kReplacement);
        } else {
            appendUtf8(&out, unit);
        }
    }
    return out;
}

}  // namespace quarnel
