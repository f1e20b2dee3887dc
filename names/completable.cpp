// SPDX-License-Identifier: Apache-2.0
#include "names/completable.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quarnel {
namespace {

bool isShellSafeAscii(char16_t unit) {
    if (unit <= 0x20 || unit == 0x7f) return false;  // controls and the blank
    return std::strchr("\"'$`\\!#&()*;<>?[]^{|}~", static_cast<char>(unit)) == nullptr;
}

struct Range {
    char32_t first;
    char32_t last;
};

// Code points that print as nothing or as a blank, or reorder the text
// around them: a name holding one could not be told apart on screen. The
// union of the C1 controls, the Unicode spaces, the default-ignorable code
// points and the format characters (general category Cf), with U+FFFC to
// U+FFFF; sorted and disjoint.
constexpr Range kInvisible[] = {
    {0x0080, 0x00A0},    // C1 controls, no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x1680, 0x1680},    // ogham space mark
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x2000, 0x200F},    // spaces, zero-width space and joiners, direction marks
    {0x2028, 0x202F},    // line and paragraph separators, bidi embeddings, narrow no-break space
    {0x205F, 0x206F},    // medium mathematical space, word joiner, invisible operators, isolates
    {0x3000, 0x3000},    // ideographic space
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFF},    // reserved, interlinear annotation, replacement, noncharacters
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement, reserved
};

bool isInvisible(char32_t code) {
    const Range* after = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), code,
                                          [](char32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(kInvisible) && code <= std::prev(after)->last;
}

}  // namespace

bool isCompletableName(const String16& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit < 0x80) {
            if (!isShellSafeAscii(unit)) return false;
            continue;
        }
        char32_t code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        }
        if (isInvisible(code)) return false;
    }
    // Unpaired surrogates do not survive the trip through UTF-8: the
    // completed word would name another service.
    return String16(name.toUtf8().c_str()) == name;
}

}  // namespace quarnel
