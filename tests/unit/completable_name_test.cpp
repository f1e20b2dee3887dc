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

TEST(CompletableName, UnpairedSurrogatesAreSkipped) {
    // Typed back, the name would arrive with U+FFFD in place of the surrogate.
    EXPECT_FALSE(isCompletableName(units(u"a\xd83d")));
    EXPECT_FALSE(isCompletableName(units(u"\xde00" u"a")));
}

}  // namespace
}  // namespace quarnel
