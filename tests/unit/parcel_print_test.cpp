// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <vector>

#include "platform/object.h"
#include "platform/parcel.h"
#include "tests/support/frames.h"

namespace quarnel {
namespace {

using testing::dumpOf;

// Copies the bytes into a fresh parcel through setData; a refused setData is recorded as a test
// failure, but the parcel is still returned so the caller's own expectation reports what it holds.
Parcel parcelOf(const std::vector<uint8_t>& bytes) {
    Parcel parcel;
    EXPECT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    return parcel;
}

// A local object with an interface descriptor, so a test can write a non-null object reference.
class Dummy final : public LocalObject {
public:
    Dummy() : LocalObject(String16("quarnel.test.IDummy")) {}
};

TEST(ParcelPrint, EmptyParcel) { EXPECT_EQ(dumpOf(Parcel()), "Parcel(0 bytes) { }"); }

// The header counts bytes: i32 7 takes 8 (tag and value), the 18-unit token 4 + 4 + 36 = 44, i32
// -5 8, "hi" 12, the null 8, the i64 4 + 8 = 12, the object 8 and the empty string 8, which sums
// to 108.
TEST(ParcelPrint, EveryKindOfEntry) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(7), OK);
    ASSERT_EQ(parcel.writeInterfaceToken(String16("quarnel.demo.IEcho")), OK);
    ASSERT_EQ(parcel.writeInt32(-5), OK);
    ASSERT_EQ(parcel.writeString16(String16("hi")), OK);
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), OK);
    // The smallest int64 is written as a difference because 9223372036854775808 has no signed
    // 64-bit literal to negate.
    ASSERT_EQ(parcel.writeInt64(-9223372036854775807 - 1), OK);
    // The first non-null object written gets reference 1, which the dump shows as "object #1".
    ASSERT_EQ(parcel.writeStrongBinder(sp<Dummy>::make()), OK);
    ASSERT_EQ(parcel.writeString16(String16()), OK);
    EXPECT_EQ(dumpOf(parcel),
              "Parcel(108 bytes) { i32 7, token \"quarnel.demo.IEcho\", i32 -5, s16 \"hi\", null, "
              "i64 -9223372036854775808, object #1, s16 \"\" }");
}

// Sizes: 7 units take 8 + 14 = 22 bytes padded to 24, 9 units take 26 padded to 28, and the 7-unit
// token takes 24, which gives 76.
TEST(ParcelPrint, StringsEscapeEverythingButPrintableAscii) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeString16(String16("q\"b\\s ~")), OK);
    // Control units below 0x80 print as \x with two hex digits, the same as 0x7f.
    ASSERT_EQ(parcel.writeString16(String16("\n\r\t\x1b[2J\x01\x7f")), OK);
    const std::u16string nonAscii = {0x80, 0xE9, 0x2028, 0xD83D, 0xDE00, 0xFFFF, 0};
    ASSERT_EQ(parcel.writeInterfaceToken(String16(nonAscii)), OK);
    EXPECT_EQ(dumpOf(parcel),
              "Parcel(76 bytes) { s16 \"q\\\"b\\\\s ~\", s16 \"\\n\\r\\t\\x1b[2J\\x01\\x7f\", "
              "token \"\\u0080\\u00e9\\u2028\\ud83d\\ude00\\uffff\\x00\" }");
}

// The dump shows typed entries until one cannot be decoded, then prints every byte from that
// entry's start offset as hex and shows no further entries.
TEST(ParcelPrint, UnreadableBytesEndTheTypedViewAsRawHex) {
    // An unknown tag after a whole entry.
    EXPECT_EQ(dumpOf(parcelOf({1, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0, 0, 0, 0xFF})),
              "Parcel(13 bytes) { i32 2, raw @8 ab 00 00 00 ff }");
    // A truncated string, non-zero padding, a dangling object reference.
    EXPECT_EQ(dumpOf(parcelOf({3, 0, 0, 0, 9, 0, 0, 0, 'a', 0})),
              "Parcel(10 bytes) { raw @0 03 00 00 00 09 00 00 00 61 00 }");
    // After the one unit 'a', 0 come two padding bytes, 0 and 7; the nonzero byte makes the whole
    // string undecodable from offset 0.
    EXPECT_EQ(dumpOf(parcelOf({3, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 7})),
              "Parcel(12 bytes) { raw @0 03 00 00 00 01 00 00 00 61 00 00 07 }");
    // Reference 0 is null; reference 1 points into the object table, which setData leaves empty,
    // so the dump falls back to hex at offset 8.
    EXPECT_EQ(dumpOf(parcelOf({4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0})),
              "Parcel(16 bytes) { null, raw @8 04 00 00 00 01 00 00 00 }");
    // Trailing bytes too few for a tag.
    EXPECT_EQ(dumpOf(parcelOf({1, 0, 0, 0, 1, 0, 0, 0, 0x0a})), "Parcel(9 bytes) { i32 1, raw @8 0a }");
}

// Because the bytes do not begin an entry, the raw view starts at offset 0; only its first 64
// bytes are shown, and the count of the rest is appended.
TEST(ParcelPrint, RawViewShowsAtMost64Bytes) {
    std::vector<uint8_t> bytes(70, 0x1b);
    std::string expected = "Parcel(70 bytes) { raw @0";
    for (int i = 0; i < 64; ++i) expected += " 1b";
    EXPECT_EQ(dumpOf(parcelOf(bytes)), expected + " ... (6 more bytes) }");
    // At exactly 64 bytes everything fits, so no "more bytes" suffix is printed.
    bytes.resize(64);
    expected = "Parcel(64 bytes) { raw @0";
    for (int i = 0; i < 64; ++i) expected += " 1b";
    EXPECT_EQ(dumpOf(parcelOf(bytes)), expected + " }");
}

// The header carries the error code and its name after the byte count, and the entries are still
// listed.
TEST(ParcelPrint, ErrorStateInTheHeader) {
    Parcel parcel;
    parcel.setError(ERR_TIMED_OUT);
    EXPECT_EQ(dumpOf(parcel), "Parcel(0 bytes, error -110 timed out) { }");
    ASSERT_EQ(parcel.writeInt32(1), OK);
    // A code the printer has no name for is shown as "unknown status".
    parcel.setError(-345);
    EXPECT_EQ(dumpOf(parcel), "Parcel(8 bytes, error -345 unknown status) { i32 1 }");
    // A message is quoted and escaped as any string.
    EXPECT_EQ(parcel.setError(ERR_NOT_FOUND, String16(u"no \"note\"\n\u00e9")), ERR_NOT_FOUND);
    // The message is printed in quotes after the status name, escaped by the same rules as string
    // entries.
    EXPECT_EQ(dumpOf(parcel),
              "Parcel(8 bytes, error -2 not found \"no \\\"note\\\"\\n\\u00e9\") { i32 1 }");
    // Setting an error with no message drops the message an earlier call stored.
    parcel.setError(ERR_NOT_FOUND);
    EXPECT_TRUE(parcel.errorMessage().empty());
}

TEST(ParcelPrint, ErrorMessageIsCutToItsLimitAndNeverHalfAPair) {
    Parcel parcel;
    // kMaxErrorMessageLength - 1 units plus a two-unit pair give one unit more than the limit;
    // cutting at the limit would split the pair, so both of its units go, leaving limit - 1.
    std::u16string units(Parcel::kMaxErrorMessageLength - 1, u'a');
    units += u"\U0001F600";  // a pair across the limit goes whole
    (void)parcel.setError(ERR_BAD_VALUE, String16(units));
    EXPECT_EQ(parcel.errorMessage().size(), Parcel::kMaxErrorMessageLength - 1);
    (void)parcel.setError(ERR_BAD_VALUE, String16(std::u16string(1000, u'b')));
    EXPECT_EQ(parcel.errorMessage().size(), Parcel::kMaxErrorMessageLength);
    (void)parcel.setError(OK, String16("ignored"));
    EXPECT_TRUE(parcel.errorMessage().empty());
}

TEST(ParcelPrint, AnyBytesDumpAsPrintableAsciiOnly) {
    // Every single-byte change of a parcel holding every kind: whatever the
    // bytes, the dump stays on one line of printable characters.
    Parcel parcel;
    ASSERT_EQ(parcel.writeInterfaceToken(String16("a\xE2\x82\xAC")), OK);
    ASSERT_EQ(parcel.writeInt64(1), OK);
    ASSERT_EQ(parcel.writeString16(String16("xyz")), OK);
    // A snapshot of the valid encoding; every mutation below starts again from it.
    const std::vector<uint8_t> original(parcel.data(), parcel.data() + parcel.dataSize());
    for (size_t at = 0; at < original.size(); ++at) {
        for (int value = 0; value < 256; ++value) {
            std::vector<uint8_t> bytes = original;
            bytes[at] = static_cast<uint8_t>(value);
            // Each of the 256 values at each offset is decoded afresh; a printable range of 0x20
            // to 0x7e also rules out newlines, so the dump stays on one line.
            for (const char c : dumpOf(parcelOf(bytes))) {
                ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << at << " = " << value;
            }
        }
    }
}

}  // namespace
}  // namespace quarnel
