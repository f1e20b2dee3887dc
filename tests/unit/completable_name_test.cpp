// SPDX-License-Identifier: Apache-2.0
// Which registered names quarnel-names hands to the shell completion.
#include "names/completable.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel {
namespace {

String16 units(std::u16string text) { return String16(std::move(text)); }

TEST(CompletableName, PlainNamesAreOffered) {
    EXPECT_TRUE(isCompletableName(String16("echo")));
    EXPECT_TRUE(isCompletableName(String16("org.example.IHello-2_x+y")));
    EXPECT_TRUE(isCompletableName(String16("a/b,c@d%e")));
}

TEST(CompletableName, ColonAndEqualsAreOffered) {
    // The completion scripts cut them as the shell splits the word.
    EXPECT_TRUE(isCompletableName(String16("org.example:v1")));
    EXPECT_TRUE(isCompletableName(String16("k=v")));
}

TEST(CompletableName, NonAsciiLettersAreOffered) {
    EXPECT_TRUE(isCompletableName(String16("caf\xc3\xa9")));
    EXPECT_TRUE(isCompletableName(String16("\xe6\x97\xa5\xe6\x9c\xac")));
    // A surrogate pair (U+1F600) survives the trip through UTF-8.
    EXPECT_TRUE(isCompletableName(units(u"smile\xd83d\xde00")));
}

TEST(CompletableName, EmptyNameIsSkipped) {
    EXPECT_FALSE(isCompletableName(String16("")));
}

TEST(CompletableName, LeadingDashIsOffered) {
    // The tool stops scanning options at the command word, so "check -x"
    // names the service "-x".
    EXPECT_TRUE(isCompletableName(String16("-x")));
}

TEST(CompletableName, BlanksAndShellCharactersAreSkipped) {
    for (const char* name : {"a b", "a\tb", "a\"b", "a'b", "a$b", "a`b", "a\\b", "a!b", "#a",
                             "a&b", "a(b", "a)b", "a*b", "a;b", "a<b", "a>b", "a?b", "a[b",
                             "a]b", "a^b", "a{b", "a|b", "a}b", "~a"}) {
        EXPECT_FALSE(isCompletableName(String16(name))) << name;
    }
}

TEST(CompletableName, ControlCharactersAreSkipped) {
    EXPECT_FALSE(isCompletableName(units(u"a\nb")));
    EXPECT_FALSE(isCompletableName(units(u"a\x1b[31m")));
    EXPECT_FALSE(isCompletableName(units(u"a\x7f")));
    EXPECT_FALSE(isCompletableName(units(u"a\x85")));  // C1 next line
    EXPECT_FALSE(isCompletableName(units(std::u16string(u"a\0b", 3))));
}

TEST(CompletableName, InvisibleCharactersAreSkipped) {
    EXPECT_FALSE(isCompletableName(units(u"a\xa0" u"b")));    // no-break space
    EXPECT_FALSE(isCompletableName(units(u"a\x200b" u"b")));  // zero-width space
    EXPECT_FALSE(isCompletableName(units(u"a\x202e" u"b")));  // right-to-left override
    EXPECT_FALSE(isCompletableName(units(u"a\x3000" u"b")));  // ideographic space
    EXPECT_FALSE(isCompletableName(units(u"a\xfeff" u"b")));  // byte order mark
    EXPECT_FALSE(isCompletableName(units(u"a\xfffd")));       // replacement character
}

TEST(CompletableName, DefaultIgnorableAndFormatCharactersAreSkipped) {
    // One of each class, beside letters (a supplementary one as its
    // surrogate pair); each would make the name look like "ab".
    const std::u16string classes[] = {
        u"\x034f",        u"\x061c",        u"\x115f",        u"\x17b4",
        u"\x180b",        u"\x3164",        u"\xfe0f",        u"\xffa0",
        u"\xfff0",        u"\x0600",        u"\x06dd",        u"\x070f",
        u"\x0890",        u"\x08e2",        u"\x2064",        u"\x2066",
        u"\xfff9",        u"\xd804\xdcbd", u"\xd80d\xdc30", u"\xd82f\xdca0",
        u"\xd834\xdd73", u"\xdb40\xdc01", u"\xdb40\xdc65", u"\xdb40\xdd00",
    };
    for (const std::u16string& invisible : classes) {
        EXPECT_FALSE(isCompletableName(units(u"a" + invisible + u"b")))
            << std::hex << static_cast<unsigned>(invisible[0]);
    }
    // Neighbours that print are still offered.
    EXPECT_TRUE(isCompletableName(units(u"a\x034e" u"b")));        // combining up-tack below
    EXPECT_TRUE(isCompletableName(units(u"a\xd834\xdd72" u"b")));  // U+1D172, a musical symbol
}

TEST(CompletableName, UnpairedSurrogatesAreSkipped) {
    // Typed back, the name would arrive with U+FFFD in place of the surrogate.
    EXPECT_FALSE(isCompletableName(units(u"a\xd83d")));
    EXPECT_FALSE(isCompletableName(units(u"\xde00" u"a")));
}

}  // namespace
}  // namespace quarnel
