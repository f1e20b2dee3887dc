// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "platform/strings.h"

namespace quarnel {
namespace {

// The explicit length keeps embedded NUL bytes; units() exposes the decoded UTF-16 code units.
std::u16string decode(std::string_view bytes) {
    return String16(bytes.data(), bytes.size()).units();
}

TEST(String16, AsciiBytesBecomeTheSameCodeUnits) {
    EXPECT_EQ(String16("list -h ~").units(), u"list -h ~");
    EXPECT_EQ(decode(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(String16, NullPointerGivesTheEmptyString) {
    EXPECT_TRUE(String16(nullptr).empty());
    // A null pointer gives the empty string even when a nonzero length is passed.
    EXPECT_TRUE(String16(static_cast<const char*>(nullptr), 5).empty());
}

TEST(String16, WellFormedUtf8DecodesToUtf16) {
    EXPECT_EQ(decode("\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(decode("\xE2\x82\xAC"), u"\u20AC");
    EXPECT_EQ(decode("\xEF\xBF\xBF"), u"\uFFFF");
    // Above U+FFFF: a surrogate pair.
    EXPECT_EQ(decode("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
    // F4 8F BF BF is U+10FFFF, the highest code point, which becomes the highest surrogate pair.
    EXPECT_EQ(decode("\xF4\x8F\xBF\xBF"), std::u16string({0xDBFF, 0xDFFF}));
}

// Counting runs per byte: an overlong two-byte sequence gives two U+FFFD, a four-byte one gives
// four, and a truncated sequence replaces only its own bytes, keeping a following ASCII character.
TEST(String16, EachByteOfAMalformedSequenceBecomesOneReplacement) {
    const std::u16string r1 = u"\uFFFD";
    const std::u16string r2 = r1 + r1;
    const std::u16string r3 = r2 + r1;
    EXPECT_EQ(decode("\x80"), r1);                       // stray continuation byte
    EXPECT_EQ(decode("\xFF\xFE"), r2);                   // never a lead byte
    EXPECT_EQ(decode("\xC0\xAF"), r2);                   // overlong '/'
    EXPECT_EQ(decode("\xE0\x80\xAF"), r3);               // overlong, three bytes
    EXPECT_EQ(decode("\xF0\x80\x80\xAF"), r3 + r1);      // overlong, four bytes
    EXPECT_EQ(decode("\xED\xA0\x80"), r3);               // an encoded surrogate
    EXPECT_EQ(decode("\xF4\x90\x80\x80"), r3 + r1);      // above U+10FFFF
    EXPECT_EQ(decode("\xE2\x82" "A"), r2 + u"A");        // truncated by ASCII
    EXPECT_EQ(decode("x\xF0\x9F\x98"), u"x" + r3);       // truncated by the end
}

TEST(String16, ToUtf8EncodesPairsAndReplacesUnpairedSurrogates) {
    EXPECT_EQ(String16("h\xC3\xA9 \xF0\x9F\x98\x80").toUtf8(), "h\xC3\xA9 \xF0\x9F\x98\x80");
    // Each unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD; a trailing surrogate
    // followed by a leading one is not a pair and gives two.
    EXPECT_EQ(String16(std::u16string({0xD800, u'a'})).toUtf8(), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(String16(std::u16string({0xDC00})).toUtf8(), "\xEF\xBF\xBD");
    EXPECT_EQ(String16(std::u16string({0xDC00, 0xD800})).toUtf8(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarnel
