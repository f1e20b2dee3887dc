// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/parcel.h"
#include "platform/text_output.h"
#include "tests/support/frames.h"

namespace quarnel {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::forEachMutation;
using testing::LengthField;

// Copies exactly dataSize() bytes from data(), so the result is the parcel's encoding with no
// capacity beyond it.
Bytes bytesOf(const Parcel& parcel) { return Bytes(parcel.data(), parcel.data() + parcel.dataSize()); }

// Builds a parcel over a copy of the bytes; a refused setData is counted as a test failure, and an
// empty parcel is returned.
Parcel parcelOf(const Bytes& bytes) {
    Parcel parcel;
    EXPECT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    return parcel;
}

class Dummy final : public LocalObject {
public:
    Dummy() : LocalObject(String16("quarnel.test.IDummy")) {}
};

// A parcel with one entry of every kind (the object reference null, so that
// its bytes mean the same without the object table).
Parcel everyKind() {
    Parcel parcel;
    // Entry sizes: the token is 4 tag + 4 count + 6 bytes + 2 padding = 16, the i32 8, the i64 12,
    // the three-unit string 16, the null 8 and the empty string 8, which gives the running ends
    // 16, 24, 36, 52, 60, 68 below.
    EXPECT_EQ(parcel.writeInterfaceToken(String16("q.I")), OK);
    EXPECT_EQ(parcel.writeInt32(-2), OK);
    EXPECT_EQ(parcel.writeInt64(0x0102030405060708), OK);
    EXPECT_EQ(parcel.writeString16(String16("h\xC3\xA9!")), OK);
    EXPECT_EQ(parcel.writeStrongBinder(nullptr), OK);
    EXPECT_EQ(parcel.writeString16(String16("")), OK);
    return parcel;
}

// Where each entry of everyKind() ends.
const std::vector<size_t> kEveryKindEnds = {16, 24, 36, 52, 60, 68};

// Reads everyKind()'s entries in order; returns how many read before the
// first failure.
size_t readEveryKind(const Parcel& parcel) {
    // One String16 serves the token and both strings, since only success or failure matters here.
    String16 text;
    int32_t i32 = 0;
    int64_t i64 = 0;
    sp<IBinder> object;
    // The returned count is how many entries read whole before the cut, so a test can compare it
    // with how many end offsets fit the length.
    if (parcel.readInterfaceToken(&text) != OK) return 0;
    if (parcel.readInt32(&i32) != OK) return 1;
    if (parcel.readInt64(&i64) != OK) return 2;
    if (parcel.readString16(&text) != OK) return 3;
    if (parcel.readStrongBinder(&object) != OK) return 4;
    if (parcel.readString16(&text) != OK) return 5;
    return 6;
}

// Reads every entry of `parcel`, copying each into `copy`; returns whether
// the reads reached the end.
bool readAll(const Parcel& parcel, Parcel* copy) {
    ValueKind kind{};
    // The loop ends when the position reaches the end or peekKind refuses the bytes there (an
    // unknown tag or too few bytes); in the second case the check at the end returns false.
    while (parcel.dataPosition() < parcel.dataSize() && parcel.peekKind(&kind)) {
        // Kept so that a failed read can be checked to have left the position where it was.
        const size_t before = parcel.dataPosition();
        status_t status = OK;
        String16 text;
        int32_t i32 = 0;
        int64_t i64 = 0;
        sp<IBinder> object;
        // Each kind is read with its own reader and written again to the copy, so a parcel that
        // reads whole is rebuilt entry by entry.
        switch (kind) {
            case ValueKind::Int32:
                if ((status = parcel.readInt32(&i32)) == OK) {
                    EXPECT_EQ(copy->writeInt32(i32), OK);
                }
                break;
            case ValueKind::Int64:
                if ((status = parcel.readInt64(&i64)) == OK) {
                    EXPECT_EQ(copy->writeInt64(i64), OK);
                }
                break;
            case ValueKind::String16:
                if ((status = parcel.readString16(&text)) == OK) {
                    EXPECT_EQ(copy->writeString16(text), OK);
                }
                break;
            case ValueKind::InterfaceToken:
                if ((status = parcel.readInterfaceToken(&text)) == OK) {
                    EXPECT_EQ(copy->writeInterfaceToken(text), OK);
                }
                break;
            case ValueKind::Object:
                if ((status = parcel.readStrongBinder(&object)) == OK) {
                    EXPECT_EQ(copy->writeStrongBinder(object), OK);
                }
                break;
        }
        if (status != OK) {
            EXPECT_EQ(parcel.dataPosition(), before) << "a failed read moved the position";
            return false;
        }
    }
    // True only when every byte was used by an entry; bytes left over that form no entry make it
    // false.
    return parcel.dataPosition() == parcel.dataSize();
}

// Reads every entry of a valid parcel and writes it again.
Parcel rewrite(const Parcel& source) {
    Parcel copy;
    // Rewinds so the copy starts from the first entry whatever the source read before; the read
    // position can be changed through a const parcel.
    source.setDataPosition(0);
    EXPECT_TRUE(readAll(source, &copy));
    return copy;
}

// Accepts only 0x20 to 0x7e; the unsigned cast makes bytes above 0x7f, which are negative as a
// signed char, fail the range check.
bool isSafeText(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    }
    return true;
}

// The clean outcome of reading `bytes` as a parcel: validate() and the
// reads agree, data that validates rewrites to the same bytes, the dump is
// safe text. Returns validate()'s status.
status_t checkParcelBytes(const Bytes& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    Parcel parcel;
    EXPECT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    // A malformed parcel must be reported as one of these two errors, never as some other status.
    const status_t valid = parcel.validate();
    EXPECT_TRUE(valid == OK || valid == ERR_NOT_ENOUGH_DATA || valid == ERR_BAD_VALUE) << valid;
    Parcel copy;
    // The validator and the readers must agree: the reads reach the end exactly when validate()
    // returns OK.
    EXPECT_EQ(readAll(parcel, &copy), valid == OK);
    if (valid == OK) {
        EXPECT_EQ(Bytes(copy.data(), copy.data() + copy.dataSize()), bytes);
    }
    StringTextOutput dump;
    parcel.print(dump);
    EXPECT_TRUE(isSafeText(dump.text())) << dump.text();
    // rfind with start 0 only matches at the front, so this checks that the dump begins with the
    // byte-count header.
    EXPECT_EQ(dump.text().rfind("Parcel(" + std::to_string(bytes.size()) + " bytes) {", 0), 0u);
    return valid;
}

// Valid parcels, with the offsets of their string counts.
struct ParcelSample {
    const char* name;
    Bytes bytes;
    // One record per string or token: the byte offset of its count (just after the 4-byte tag) and
    // the count as written.
    std::vector<LengthField> lengths;
};

std::vector<ParcelSample> parcelSamples() {
    std::vector<ParcelSample> samples;
    // Fills a fresh parcel, copies its bytes, then reads it back to find where each count lies.
    auto add = [&samples](const char* name, const std::function<void(Parcel&)>& fill) {
        Parcel parcel;
        fill(parcel);
        ParcelSample sample{name, Bytes(parcel.data(), parcel.data() + parcel.dataSize()), {}};
        // Walk the entries to find each string's count.
        ValueKind kind{};
        // The walk relies on peekKind failing once no entry is left.
        while (parcel.peekKind(&kind)) {
            const size_t at = parcel.dataPosition();
            String16 text;
            int32_t i32 = 0;
            int64_t i64 = 0;
            sp<IBinder> object;
            if (kind == ValueKind::String16) {
                EXPECT_EQ(parcel.readString16(&text), OK);
                // at is the entry's start, so at + 4 skips the tag and lands on the count.
                sample.lengths.push_back({at + 4, static_cast<uint32_t>(text.size())});
            } else if (kind == ValueKind::InterfaceToken) {
                EXPECT_EQ(parcel.readInterfaceToken(&text), OK);
                sample.lengths.push_back({at + 4, static_cast<uint32_t>(text.size())});
            } else if (kind == ValueKind::Int32) {
                EXPECT_EQ(parcel.readInt32(&i32), OK);
            } else if (kind == ValueKind::Int64) {
                EXPECT_EQ(parcel.readInt64(&i64), OK);
            } else {
                EXPECT_EQ(parcel.readStrongBinder(&object), OK);
            }
        }
        samples.push_back(std::move(sample));
    };
    // The samples place the kinds in different orders and at different offsets, so the mutations
    // hit tags, counts and padding at many positions.
    add("call request", [](Parcel& p) {
        EXPECT_EQ(p.writeInterfaceToken(String16("quarnel.demo.IEcho")), OK);
        EXPECT_EQ(p.writeInt32(-5), OK);
        EXPECT_EQ(p.writeString16(String16("hi")), OK);
        EXPECT_EQ(p.writeStrongBinder(nullptr), OK);
    });
    add("every kind", [](Parcel& p) {
        EXPECT_EQ(p.writeInterfaceToken(String16("q.I")), OK);
        EXPECT_EQ(p.writeInt64(-2), OK);
        EXPECT_EQ(p.writeString16(String16("caf\xc3\xa9")), OK);
        EXPECT_EQ(p.writeString16(String16("")), OK);
        EXPECT_EQ(p.writeInt32(7), OK);
    });
    add("intent record", [](Parcel& p) {
        EXPECT_EQ(p.writeString16(String16("demo")), OK);
        EXPECT_EQ(p.writeInt32(-1), OK);
        EXPECT_EQ(p.writeInt32(-1), OK);
        EXPECT_EQ(p.writeInt32(12), OK);
        EXPECT_EQ(p.writeString16(String16("pkg/cls")), OK);
        EXPECT_EQ(p.writeInt32(0), OK);
        EXPECT_EQ(p.writeInt32(-1), OK);
    });
    return samples;
}

TEST(ParcelEncoding, ExactBytesOfEveryKind) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(-2), OK);
    // Tag 1, then -2 as four little-endian two's-complement bytes.
    EXPECT_EQ(bytesOf(parcel), (Bytes{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));

    parcel.clear();
    ASSERT_EQ(parcel.writeInt64(0x0102030405060708), OK);
    // Tag 2, then the eight bytes lowest first.
    EXPECT_EQ(bytesOf(parcel), (Bytes{2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));

    parcel.clear();
    ASSERT_EQ(parcel.writeString16(String16("h\xC3\xA9!")), OK);  // odd count: two bytes of padding
    // The two UTF-8 bytes become the single unit 0xE9, so the count is 3 and 6 bytes of text are
    // padded to 8.
    EXPECT_EQ(bytesOf(parcel), (Bytes{3, 0, 0, 0, 3, 0, 0, 0, 'h', 0, 0xE9, 0, '!', 0, 0, 0}));

    parcel.clear();
    ASSERT_EQ(parcel.writeString16(String16("ab")), OK);  // even count: no padding
    EXPECT_EQ(bytesOf(parcel), (Bytes{3, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0}));

    parcel.clear();
    ASSERT_EQ(parcel.writeString16(String16()), OK);
    EXPECT_EQ(bytesOf(parcel), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));

    parcel.clear();
    ASSERT_EQ(parcel.writeInterfaceToken(String16("q.I")), OK);
    // A token has the string layout under tag 5.
    EXPECT_EQ(bytesOf(parcel), (Bytes{5, 0, 0, 0, 3, 0, 0, 0, 'q', 0, '.', 0, 'I', 0, 0, 0}));

    parcel.clear();
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(parcel.writeStrongBinder(sp<Dummy>::make()), OK);
    // The null is reference 0 and takes no table slot; the object gets reference 1, so the table
    // holds one entry.
    EXPECT_EQ(bytesOf(parcel), (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(parcel.objectCount(), 1u);
}

TEST(ParcelReading, WrongKindFailsWithoutAdvancing) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeInt32(7), OK);
    String16 text;
    int64_t i64 = 0;
    sp<IBinder> object;
    // Each reader checks the tag first; a mismatch returns ERR_WRONG_KIND and leaves the position
    // at 0.
    EXPECT_EQ(parcel.readString16(&text), ERR_WRONG_KIND);
    EXPECT_EQ(parcel.readInterfaceToken(&text), ERR_WRONG_KIND);
    EXPECT_EQ(parcel.readInt64(&i64), ERR_WRONG_KIND);
    EXPECT_EQ(parcel.readStrongBinder(&object), ERR_WRONG_KIND);
    // The value-returning form gives an empty string when the read fails.
    EXPECT_EQ(parcel.readString16(), String16());
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_EQ(parcel.readInt32(), 7);
    int32_t value = 0;
    // At the end of the data the read fails with ERR_NOT_ENOUGH_DATA and the position stays at 8.
    EXPECT_EQ(parcel.readInt32(&value), ERR_NOT_ENOUGH_DATA);
    EXPECT_EQ(parcel.dataPosition(), 8u);
}

TEST(ParcelReading, ExpectEndRefusesAnythingLeftToRead) {
    Parcel parcel;
    EXPECT_EQ(parcel.expectEnd(), OK);
    ASSERT_EQ(parcel.writeInt32(1), OK);
    ASSERT_EQ(parcel.writeStrongBinder(nullptr), OK);
    EXPECT_EQ(parcel.readInt32(), 1);
    // expectEnd fails while any entry is still unread, including a null object reference.
    EXPECT_EQ(parcel.expectEnd(), ERR_BAD_VALUE);  // the null that follows
    sp<IBinder> object;
    ASSERT_EQ(parcel.readStrongBinder(&object), OK);
    EXPECT_EQ(parcel.expectEnd(), OK);
    // Bytes that are no entry count as well.
    const Parcel trailing = parcelOf({1, 0, 0, 0, 5, 0, 0, 0, 0});
    EXPECT_EQ(trailing.readInt32(), 5);
    // The one trailing byte is no entry, yet expectEnd reports ERR_BAD_VALUE, while validate()
    // reports such bytes as ERR_NOT_ENOUGH_DATA.
    EXPECT_EQ(trailing.expectEnd(), ERR_BAD_VALUE);
}

TEST(ParcelReading, MalformedEntriesAreBadValues) {
    int32_t value = 0;
    // An unknown tag.
    EXPECT_EQ(parcelOf({9, 0, 0, 0, 1, 0, 0, 0}).readInt32(&value), ERR_BAD_VALUE);
    EXPECT_EQ(parcelOf({9, 0, 0, 0}).validate(), ERR_BAD_VALUE);
    ValueKind kind{};
    EXPECT_FALSE(parcelOf({9, 0, 0, 0}).peekKind(&kind));
    // Non-zero padding after an odd number of code units.
    EXPECT_EQ(parcelOf({3, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 1}).validate(), ERR_BAD_VALUE);
    String16 text;
    // Both padding bytes must be zero; a nonzero first byte fails the same way as a nonzero second
    // one.
    EXPECT_EQ(parcelOf({3, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 1, 0}).readString16(&text), ERR_BAD_VALUE);
    // An object reference beyond the (empty) object table.
    sp<IBinder> object;
    // setData leaves the object table empty, so any nonzero reference points at nothing.
    EXPECT_EQ(parcelOf({4, 0, 0, 0, 1, 0, 0, 0}).readStrongBinder(&object), ERR_BAD_VALUE);
    // Bytes after the last whole entry.
    EXPECT_EQ(parcelOf({1, 0, 0, 0, 1, 0, 0, 0, 0}).validate(), ERR_NOT_ENOUGH_DATA);
}

TEST(ParcelReading, EveryTruncationFailsAndNeverOverReads) {
    // The whole encoding is 68 bytes, and each shorter prefix from 0 to 67 is tried.
    const Bytes whole = bytesOf(everyKind());
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        // setData copies into a buffer of exactly `length` bytes, so the
        // sanitizer build catches any read past it.
        const Parcel parcel = parcelOf(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length)));
        // The entries that fit whole read back; the cut one fails in place.
        size_t fit = 0;
        while (fit < kEveryKindEnds.size() && kEveryKindEnds[fit] <= length) ++fit;
        // For example, length 24 gives fit 2 and lies on a boundary, so it validates, while length
        // 30 also gives fit 2 but cuts the i64 and fails; length 0 counts as a boundary because an
        // empty parcel is valid.
        const bool atBoundary = length == (fit == 0 ? 0 : kEveryKindEnds[fit - 1]);
        EXPECT_EQ(parcel.validate() == OK, atBoundary);
        EXPECT_EQ(readEveryKind(parcel), fit);
        // The position stops at the end of the last whole entry, which shows that the failed read
        // did not move it.
        EXPECT_EQ(parcel.dataPosition(), fit == 0 ? 0 : kEveryKindEnds[fit - 1]);
    }
}

TEST(ParcelReading, HostileStringCountIsRefusedBeforeAllocating) {
    // 12 bytes that claim 2^31 code units, then 2^32 - 1.
    String16 text = String16("kept");
    const Parcel big = parcelOf({3, 0, 0, 0, 0, 0, 0, 0x80, 'a', 0, 'b', 0});
    // The count exceeds the bytes present, so the read fails with ERR_NOT_ENOUGH_DATA before
    // making room for the text.
    EXPECT_EQ(big.readString16(&text), ERR_NOT_ENOUGH_DATA);
    EXPECT_EQ(big.dataPosition(), 0u);
    // On failure the output string keeps its earlier value.
    EXPECT_EQ(text, String16("kept"));
    const Parcel biggest = parcelOf({5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 'b', 0});
    EXPECT_EQ(biggest.readInterfaceToken(&text), ERR_NOT_ENOUGH_DATA);
    // validate() applies the same count check as the reader.
    EXPECT_EQ(biggest.validate(), ERR_NOT_ENOUGH_DATA);
}

TEST(ParcelLimits, ExactlyTheMaximumSizeIsAcceptedAndOneMoreIsNot) {
    // 8 bytes go to tag and count and 2 to each unit, so this many units fill the parcel to
    // exactly kMaxDataSize.
    const size_t maxUnits = (Parcel::kMaxDataSize - 8) / 2;
    Parcel parcel;
    ASSERT_EQ(parcel.writeString16(String16(std::u16string(maxUnits, u'x'))), OK);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataSize);
    EXPECT_EQ(parcel.writeInt32(1), ERR_TOO_LARGE);
    // A refused object write also leaves the object table untouched.
    EXPECT_EQ(parcel.writeStrongBinder(sp<Dummy>::make()), ERR_TOO_LARGE);
    EXPECT_EQ(parcel.objectCount(), 0u);
    EXPECT_EQ(parcel.dataSize(), Parcel::kMaxDataSize);
    EXPECT_EQ(parcel.validate(), OK);

    Parcel tooBig;
    EXPECT_EQ(tooBig.writeString16(String16(std::u16string(maxUnits + 1, u'x'))), ERR_TOO_LARGE);
    // The refused write leaves nothing partly written.
    EXPECT_EQ(tooBig.dataSize(), 0u);
    EXPECT_EQ(tooBig.appendFrom(parcel), OK);
    // Appending the full parcel once reaches the limit; a second append would exceed it and is
    // refused with the size unchanged.
    EXPECT_EQ(tooBig.appendFrom(parcel), ERR_TOO_LARGE);
    EXPECT_EQ(tooBig.dataSize(), Parcel::kMaxDataSize);

    const Bytes atMax(Parcel::kMaxDataSize, 0);
    EXPECT_EQ(tooBig.setData(atMax.data(), atMax.size()), OK);
    const Bytes overMax(Parcel::kMaxDataSize + 1, 0);
    EXPECT_EQ(tooBig.setData(overMax.data(), overMax.size()), ERR_TOO_LARGE);
    // A refused setData keeps the data that was there before.
    EXPECT_EQ(tooBig.dataSize(), Parcel::kMaxDataSize);
}

TEST(ParcelRoundTrip, ValidDataRewritesToIdenticalBytes) {
    const Bytes original = bytesOf(everyKind());
    // The encoding's size equals the end of its last entry, 68.
    EXPECT_EQ(original.size(), kEveryKindEnds.back());
    EXPECT_EQ(bytesOf(rewrite(parcelOf(original))), original);
}

TEST(ParcelRoundTrip, MutatedDataEitherFailsOrRewritesIdentically) {
    const Bytes original = bytesOf(everyKind());
    // A fixed seed makes the same 3000 rounds run every time.
    std::mt19937 random(20240611);
    int accepted = 0;
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes mutated = original;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % mutated.size();
            // The three edits are replacing a byte with a random value, truncating at the
            // position, and flipping one bit.
            switch (random() % 3) {
                case 0: mutated[at] = static_cast<uint8_t>(random()); break;
                case 1: mutated.resize(at); break;
                default: mutated[at] = static_cast<uint8_t>(mutated[at] ^ (1u << (random() % 8))); break;
            }
            // Once the data is empty, random() % mutated.size() would divide by zero, so editing
            // stops.
            if (mutated.empty()) break;
        }
        const Parcel parcel = parcelOf(mutated);
        if (parcel.validate() == OK) {
            ++accepted;
            // Any mutation that still validates must rewrite to exactly its own bytes.
            EXPECT_EQ(bytesOf(rewrite(parcel)), mutated);
        } else {
            ++refused;
        }
    }
    // Both branches are taken, or the check above proved nothing.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

// The sweep: every byte of valid parcels replaced by several values and
// every string count set to 0, one less, one more and the largest values.
TEST(ParcelMutation, EveryByteAndLengthReadsCleanlyOrFailsCleanly) {
    size_t accepted = 0;
    size_t refused = 0;
    for (const ParcelSample& sample : parcelSamples()) {
        SCOPED_TRACE(sample.name);
        // Each sample must be valid before it is mutated, or the sweep's results would mean
        // nothing.
        ASSERT_EQ(checkParcelBytes(sample.bytes, "unmutated"), OK);
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            // The conditional yields a reference to one counter, so ++ increments whichever
            // outcome occurred.
            ++(checkParcelBytes(mutated, what) == OK ? accepted : refused);
        });
    }
    // The sweep reaches both outcomes: values that stay entries, and not.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

TEST(ParcelEditing, AppendFromRenumbersObjectReferences) {
    const sp<IBinder> a = sp<Dummy>::make();
    const sp<IBinder> b = sp<Dummy>::make();
    Parcel first;
    ASSERT_EQ(first.writeStrongBinder(a), OK);
    Parcel second;
    ASSERT_EQ(second.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(second.writeStrongBinder(b), OK);
    // The appended references are shifted by the target's object count: null stays 0 and b becomes
    // 2, giving a#1, null, b#2.
    ASSERT_EQ(first.appendFrom(second), OK);
    // Appending the parcel to itself copies its state before the append, so the result is a#1,
    // null, b#2, a#3, null, b#4; the same object gets a new number each time it is appended.
    ASSERT_EQ(first.appendFrom(first), OK);
    EXPECT_EQ(first.objectCount(), 4u);
    EXPECT_EQ(bytesOf(first), (Bytes{4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                     4, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,
                                     4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}));
    // Reads start at offset 0 and must give the objects back in written order, with null where
    // reference 0 was written.
    const IBinder* expected[] = {a.get(), nullptr, b.get(), a.get(), nullptr, b.get()};
    for (const IBinder* want : expected) {
        sp<IBinder> got;
        ASSERT_EQ(first.readStrongBinder(&got), OK);
        EXPECT_EQ(got.get(), want);
    }
}

TEST(ParcelEditing, AppendFromRefusesMalformedData) {
    Parcel target;
    ASSERT_EQ(target.writeInt32(1), OK);
    EXPECT_EQ(target.appendFrom(parcelOf({9, 0, 0, 0})), ERR_BAD_VALUE);
    // A refused append leaves the target's bytes exactly as they were.
    EXPECT_EQ(bytesOf(target), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(ParcelEditing, SetDataCopiesDropsObjectsAndRewinds) {
    Parcel parcel;
    ASSERT_EQ(parcel.writeStrongBinder(sp<Dummy>::make()), OK);
    ASSERT_EQ(parcel.writeInt32(5), OK);
    sp<IBinder> ignored;
    // Moves the position past the object so the test can show that setData rewinds it.
    ASSERT_EQ(parcel.readStrongBinder(&ignored), OK);
    Bytes source = {1, 0, 0, 0, 42, 0, 0, 0};
    ASSERT_EQ(parcel.setData(source.data(), source.size()), OK);
    // Changing the source after setData does not change the parcel, which shows the bytes were
    // copied.
    source[4] = 0;
    EXPECT_EQ(parcel.objectCount(), 0u);
    EXPECT_EQ(parcel.dataPosition(), 0u);
    EXPECT_EQ(parcel.readInt32(), 42);
    // Its own bytes as the source.
    ASSERT_EQ(parcel.setData(parcel.data() + 4, 4), OK);
    EXPECT_EQ(bytesOf(parcel), (Bytes{42, 0, 0, 0}));
    // A null source with a nonzero size is refused.
    EXPECT_EQ(parcel.setData(nullptr, 4), ERR_BAD_VALUE);
    parcel.setDataPosition(1000);
    // A position past the end is clamped to dataSize(), here 4.
    EXPECT_EQ(parcel.dataPosition(), 4u);
}

}  // namespace
}  // namespace quarnel
