// SPDX-License-Identifier: Apache-2.0
// The frame header and the registry bodies, byte for byte, and the decoder's
// refusal of everything that is not a whole, well-formed frame.
#include <gtest/gtest.h>

#include "platform/wire/wire.h"

namespace quarnel::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// beginFrame writes a header with the body size still open and returns where it starts;
// finishFrame then fills in the size from the bytes written after that point.
Bytes pingFrame(uint32_t id) {
    Bytes out;
    const size_t start = beginFrame(&out, FrameType::Ping, id);
    EXPECT_EQ(finishFrame(&out, start), OK);
    return out;
}

// Writes the five header fields raw and unchecked (magic, version, type, id, body size), so the
// decoder can be fed values that beginFrame would never produce.
Bytes header(uint32_t magic, uint16_t version, uint16_t type, uint32_t id, uint32_t size) {
    Bytes out;
    Writer writer(&out);
    writer.u32(magic);
    writer.u16(version);
    writer.u16(type);
    writer.u32(id);
    writer.u32(size);
    return out;
}

TEST(WireHeader, PingFrameIsSixteenLittleEndianBytes) {
    EXPECT_EQ(pingFrame(0x01020304), (Bytes{'Q', 'R', 'N', 'L', 0x01, 0x00, 0x01, 0x00,  //
                                            0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

// The body of "ab" is a u32 count of 2 followed by two 16-bit code units, 4 + 4 = 8 bytes, and
// finishFrame stores that 8 in the last header field.
TEST(WireHeader, FinishFrameCountsTheBody) {
    Bytes out;
    const size_t start = beginFrame(&out, FrameType::Lookup, 9);
    encodeName(&out, String16("ab"));
    ASSERT_EQ(finishFrame(&out, start), OK);
    EXPECT_EQ(out, (Bytes{'Q', 'R', 'N', 'L', 1, 0, 2, 0, 9, 0, 0, 0, 8, 0, 0, 0,  //
                          2, 0, 0, 0, 'a', 0, 'b', 0}));
}

// The byte before the frame shows that finishFrame cuts `out` back to the frame's start and keeps
// whatever came before it.
TEST(WireHeader, FinishFrameRefusesAnOversizedBodyAndRemovesTheFrame) {
    Bytes out = {0xaa};
    const size_t start = beginFrame(&out, FrameType::Reply, 1);
    out.resize(out.size() + kMaxBodySize + 1);
    EXPECT_EQ(finishFrame(&out, start), ERR_TOO_LARGE);
    EXPECT_EQ(out, Bytes{0xaa});
}

TEST(WireDecoder, ShortHeaderWaitsForMore) {
    const Bytes frame = pingFrame(1);
    FrameHeader decoded;
    // Every size from 0 up to kHeaderSize - 1 must ask for more data; an error here would make a
    // reader drop a header that arrived in pieces.
    for (size_t size = 0; size < kHeaderSize; ++size) {
        EXPECT_EQ(decodeHeader(frame.data(), size, &decoded), ERR_NOT_ENOUGH_DATA) << size;
    }
    ASSERT_EQ(decodeHeader(frame.data(), frame.size(), &decoded), OK);
    EXPECT_EQ(decoded.type, FrameType::Ping);
    EXPECT_EQ(decoded.id, 1u);
    EXPECT_EQ(decoded.bodySize, 0u);
}

TEST(WireDecoder, BadMagicVersionOrTypeIsAProtocolError) {
    FrameHeader decoded;
    const Bytes badMagic = header(0x4C4E5252, 1, 1, 0, 0);
    const Bytes badVersion = header(kMagic, 2, 1, 0, 0);
    const Bytes unknownType = header(kMagic, 1, 5, 0, 0);
    const Bytes typeZero = header(kMagic, 1, 0, 0, 0);
    // A wrong magic, a version other than 1, an unknown type and type 0 are all refused as
    // protocol errors rather than as waits for more data.
    EXPECT_EQ(decodeHeader(badMagic.data(), badMagic.size(), &decoded), ERR_PROTOCOL);
    EXPECT_EQ(decodeHeader(badVersion.data(), badVersion.size(), &decoded), ERR_PROTOCOL);
    EXPECT_EQ(decodeHeader(unknownType.data(), unknownType.size(), &decoded), ERR_PROTOCOL);
    EXPECT_EQ(decodeHeader(typeZero.data(), typeZero.size(), &decoded), ERR_PROTOCOL);
}

TEST(WireDecoder, BodySizeIsCheckedFromTheHeaderAlone) {
    FrameHeader decoded;
    const Bytes atLimit = header(kMagic, 1, 16, 0, kMaxBodySize);
    const Bytes overLimit = header(kMagic, 1, 16, 0, kMaxBodySize + 1);
    const Bytes huge = header(kMagic, 1, 16, 0, 0xffffffff);
    // The body size is judged from the header alone: exactly kMaxBodySize passes, and one more, or
    // the largest u32, is too large.
    EXPECT_EQ(decodeHeader(atLimit.data(), atLimit.size(), &decoded), OK);
    EXPECT_EQ(decodeHeader(overLimit.data(), overLimit.size(), &decoded), ERR_TOO_LARGE);
    EXPECT_EQ(decodeHeader(huge.data(), huge.size(), &decoded), ERR_TOO_LARGE);
    // The whole body is not there: the decoder waits rather than allocating.
    FrameView frame;
    size_t consumed = 0;
    // A header that allows its size but has no body bytes behind it waits for more, while an
    // oversized one is refused at once, before any body is awaited.
    EXPECT_EQ(nextFrame(atLimit.data(), atLimit.size(), &frame, &consumed), ERR_NOT_ENOUGH_DATA);
    EXPECT_EQ(nextFrame(huge.data(), huge.size(), &frame, &consumed), ERR_TOO_LARGE);
}

TEST(WireDecoder, NextFrameTakesExactlyOneFrame) {
    Bytes stream;
    const size_t first = beginFrame(&stream, FrameType::Lookup, 1);
    encodeName(&stream, String16("x"));
    ASSERT_EQ(finishFrame(&stream, first), OK);
    const Bytes second = pingFrame(2);
    stream.insert(stream.end(), second.begin(), second.end());

    FrameView frame;
    size_t consumed = 0;
    // The Lookup frame's body is "x" as a u32 count plus one code unit, 4 + 2 = 6 bytes, so
    // consumed is kHeaderSize + 6; the view's body points into the stream itself and is not a
    // copy.
    ASSERT_EQ(nextFrame(stream.data(), stream.size(), &frame, &consumed), OK);
    EXPECT_EQ(frame.header.type, FrameType::Lookup);
    EXPECT_EQ(frame.header.bodySize, 6u);
    EXPECT_EQ(frame.body, stream.data() + kHeaderSize);
    EXPECT_EQ(consumed, kHeaderSize + 6);
    // Passing the stream from `consumed` onward reads the Ping frame that follows, which shows
    // that nextFrame took exactly the first frame and nothing more.
    ASSERT_EQ(nextFrame(stream.data() + consumed, stream.size() - consumed, &frame, &consumed), OK);
    EXPECT_EQ(frame.header.id, 2u);

    // Every strict prefix of the first frame waits for more.
    for (size_t size = 0; size < kHeaderSize + 6; ++size) {
        EXPECT_EQ(nextFrame(stream.data(), size, &frame, &consumed), ERR_NOT_ENOUGH_DATA) << size;
    }
}

// The returned view points into `frame`'s storage, so `frame` must stay alive for as long as the
// view is used.
FrameView viewOf(const Bytes& frame) {
    FrameView view;
    size_t consumed = 0;
    EXPECT_EQ(nextFrame(frame.data(), frame.size(), &view, &consumed), OK);
    return view;
}

TEST(WireTransact, HeadCountsTheParcelThatFollowsIt) {
    const uint8_t parcel[] = {1, 0, 0, 0, 7, 0, 0, 0};
    Bytes frame;
    // The head body is three u32 fields (1, 2, 0), and its size field says 20: those 12 bytes plus
    // the 8-byte parcel that the caller appends afterward.
    ASSERT_EQ(encodeTransactHead(&frame, 3, Transaction{1, 2, 0, parcel, sizeof(parcel)}), OK);
    EXPECT_EQ(frame, (Bytes{'Q', 'R', 'N', 'L', 1, 0, 16, 0, 3, 0, 0, 0, 20, 0, 0, 0,  //
                            1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    frame.insert(frame.end(), parcel, parcel + sizeof(parcel));
    Transaction decoded;
    // After decoding, the second field comes back as the code, and the data points at the appended
    // parcel bytes.
    ASSERT_EQ(decodeTransact(viewOf(frame), &decoded), OK);
    EXPECT_EQ(decoded.code, 2u);
    EXPECT_EQ(Bytes(decoded.data, decoded.data + decoded.dataSize), Bytes(parcel, parcel + 8));
    Bytes tooLarge;
    // A parcel of kMaxBodySize plus the 12 head bytes is over the limit; the refusal writes
    // nothing to the output.
    EXPECT_EQ(encodeTransactHead(&tooLarge, 1, Transaction{1, 2, 0, parcel, kMaxBodySize}),
              ERR_TOO_LARGE);
    EXPECT_TRUE(tooLarge.empty());
}

// RELEASE gives back at least one hold of a numbered object of the owner's;
// its id is not read.
TEST(WireRelease, AtLeastOneHoldOfANumberedObjectWhateverTheId) {
    // Builds a Release frame by hand with a reference field followed by a count field, then
    // decodes it; the frame id is written but plays no part in the result.
    const auto release = [](uint32_t id, uint32_t reference, uint32_t count, Release* out) {
        Bytes frame;
        const size_t start = beginFrame(&frame, FrameType::Release, id);
        Writer(&frame).u32(reference);
        Writer(&frame).u32(count);
        EXPECT_EQ(finishFrame(&frame, start), OK);
        return decodeRelease(viewOf(frame), out);
    };
    Release decoded;
    ASSERT_EQ(release(7, kPassedObjectBit | 3, 2, &decoded), OK);
    EXPECT_EQ(decoded.reference, kPassedObjectBit | 3);
    EXPECT_EQ(decoded.count, 2u);
    // A count of 0, a reference that is only kPassedObjectBit with object number 0, and a
    // reference without the bit are each refused.
    EXPECT_EQ(release(0, kPassedObjectBit | 3, 0, &decoded), ERR_PROTOCOL);
    EXPECT_EQ(release(0, kPassedObjectBit, 1, &decoded), ERR_PROTOCOL);
    EXPECT_EQ(release(0, 3, 1, &decoded), ERR_PROTOCOL);
}

// DEAD names one numbered object of the owner's, in exactly its one field.
TEST(WireDead, OneNumberedObjectInExactlyOneField) {
    Bytes frame;
    encodeDead(&frame, kPassedObjectBit | 5);
    uint32_t reference = 0;
    ASSERT_EQ(decodeDead(viewOf(frame), &reference), OK);
    EXPECT_EQ(reference, kPassedObjectBit | 5);
    // Each body breaks one rule of the good frame, and the last is one byte longer than the single
    // u32 field, so trailing bytes are refused as well.
    for (const Bytes& body : {Bytes{5, 0, 0, 0}, Bytes{0, 0, 0, 0x80}, Bytes{5, 0, 0, 0x80, 0}}) {
        Bytes bad;
        ASSERT_EQ(encodeFrame(&bad, FrameType::Dead, 0, body.data(), body.size()), OK);
        EXPECT_EQ(decodeDead(viewOf(bad), &reference), ERR_PROTOCOL);
    }
}

// A failed reply carries nothing or one error message; anything else is a
// broken peer's reply and is refused at both ends.
TEST(WireReply, FailurePayloadIsEmptyOrOneMessage) {
    Bytes message;
    ASSERT_EQ(encodeErrorMessage(&message, String16("busy")), OK);
    Bytes frame;
    // The failure reply carries the encoded message; on decoding, the message is split out and
    // payloadSize is 0.
    ASSERT_EQ(encodeReply(&frame, 4, ERR_LIMIT, message.data(), message.size()), OK);
    ReplyView reply;
    ASSERT_EQ(decodeReply(viewOf(frame), &reply), OK);
    EXPECT_EQ(reply.status, ERR_LIMIT);
    EXPECT_EQ(reply.message, String16("busy"));
    EXPECT_EQ(reply.payloadSize, 0u);

    Bytes empty;
    // An empty message, or one with kMaxErrorMessageUnits + 1 code units, cannot be encoded.
    EXPECT_EQ(encodeErrorMessage(&empty, String16()), ERR_BAD_VALUE);
    EXPECT_EQ(encodeErrorMessage(&empty, String16(std::u16string(kMaxErrorMessageUnits + 1, u'x'))),
              ERR_BAD_VALUE);
    const Bytes parcelLike = {1, 0, 0, 0, 7, 0, 0, 0};
    const Bytes zeroCount = {0, 0, 0, 0};
    // With a failure status, a parcel-shaped payload and an empty string count are both refused by
    // encodeReply, which leaves its output empty; the same bodies framed by hand are refused by
    // decodeReply with a protocol error.
    for (const Bytes& payload : {parcelLike, zeroCount}) {
        Bytes refused;
        EXPECT_EQ(encodeReply(&refused, 4, ERR_LIMIT, payload.data(), payload.size()), ERR_BAD_VALUE);
        EXPECT_TRUE(refused.empty());
        // The same bytes sent by hand are not delivered.
        Bytes body;
        Writer(&body).i32(ERR_LIMIT);
        body.insert(body.end(), payload.begin(), payload.end());
        Bytes sent;
        ASSERT_EQ(encodeFrame(&sent, FrameType::Reply, 4, body.data(), body.size()), OK);
        EXPECT_EQ(decodeReply(viewOf(sent), &reply), ERR_PROTOCOL);
    }
    // With status OK the payload is the request type's business.
    Bytes ok;
    // With OK, the payload is passed through as given, even though the same bytes are refused with
    // a failure status.
    ASSERT_EQ(encodeReply(&ok, 4, OK, parcelLike.data(), parcelLike.size()), OK);
    ASSERT_EQ(decodeReply(viewOf(ok), &reply), OK);
    EXPECT_EQ(Bytes(reply.payload, reply.payload + reply.payloadSize), parcelLike);
}

TEST(WireReader, StringCountIsCheckedBeforeAllocating) {
    // Four bytes claiming four billion code units, and a count above the cap.
    const Bytes huge = {0xff, 0xff, 0xff, 0xff};
    const Bytes overCap = {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0};
    const Bytes truncated = {3, 0, 0, 0, 'a', 0, 'b', 0, 'c'};
    String16 text("unchanged");
    Reader hugeReader(huge.data(), huge.size());
    // The huge count is refused without advancing the reader: remaining() is still 4, so the count
    // itself was not consumed.
    EXPECT_EQ(hugeReader.string16(&text, 1u << 30), ERR_BAD_VALUE);
    EXPECT_EQ(hugeReader.remaining(), 4u);
    Reader capReader(overCap.data(), overCap.size());
    // A count of 3 against a cap of 2 is refused as a bad value, but a count equal to the cap
    // passes, as goodReader shows.
    EXPECT_EQ(capReader.string16(&text, 2), ERR_BAD_VALUE);
    Reader shortReader(truncated.data(), truncated.size());
    // The nine-byte input needs 6 bytes after the count and has only 5, so the reader waits for
    // more data; none of the failures changed `text`.
    EXPECT_EQ(shortReader.string16(&text, 10), ERR_NOT_ENOUGH_DATA);
    EXPECT_EQ(text, String16("unchanged"));
    Reader goodReader(overCap.data(), overCap.size());
    ASSERT_EQ(goodReader.string16(&text, 3), OK);
    EXPECT_EQ(text, String16("abc"));
    EXPECT_EQ(goodReader.remaining(), 0u);
}

TEST(WireBodies, NameRefusesTrailingBytesAndLongNames) {
    Bytes body;
    encodeName(&body, String16("echo"));
    String16 name;
    ASSERT_EQ(decodeName(body.data(), body.size(), &name), OK);
    EXPECT_EQ(name, String16("echo"));
    body.push_back(0);
    // Name bodies must be used up exactly: one trailing zero byte turns a good body into
    // ERR_BAD_VALUE.
    EXPECT_EQ(decodeName(body.data(), body.size(), &name), ERR_BAD_VALUE);

    Bytes tooLong;
    // encodeName writes an over-long name without complaint; only decodeName enforces
    // kMaxServiceNameLength.
    encodeName(&tooLong, String16(std::u16string(kMaxServiceNameLength + 1, u'n')));
    EXPECT_EQ(decodeName(tooLong.data(), tooLong.size(), &name), ERR_BAD_VALUE);
}

TEST(WireBodies, LookupReplyLayout) {
    EndpointRef ref{"abcde", 3, 4660, 1000};
    Bytes body;
    encodeLookupReply(&body, ref);
    // Layout: handle, pid and uid as u32 little-endian (4660 is 0x1234, written 0x34 0x12; 1000 is
    // 0x3e8, written 0xe8 0x03), then the address as a u32 length and one byte per character.
    EXPECT_EQ(body, (Bytes{3, 0, 0, 0, 0x34, 0x12, 0, 0, 0xe8, 0x03, 0, 0,  //
                           5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}));
    EndpointRef decoded;
    ASSERT_EQ(decodeLookupReply(body.data(), body.size(), &decoded), OK);
    EXPECT_EQ(decoded.address, ref.address);
    EXPECT_EQ(decoded.handle, 3u);
    EXPECT_EQ(decoded.pid, 4660);
    EXPECT_EQ(decoded.uid, 1000u);
}

TEST(WireBodies, LookupReplyWithoutPidHandleOrAddressIsRefused) {
    auto decodes = [](const EndpointRef& ref) {
        Bytes body;
        encodeLookupReply(&body, ref);
        EndpointRef decoded;
        return decodeLookupReply(body.data(), body.size(), &decoded);
    };
    const std::string address("abcde");
    // A pid of 0 or below, handle 0, an empty address and an address longer than
    // kMaxEndpointAddressSize are refused; a uid of 0 and an address of exactly the maximum length
    // are accepted.
    EXPECT_EQ(decodes(EndpointRef{address, 3, 0, 1000}), ERR_BAD_VALUE);
    EXPECT_EQ(decodes(EndpointRef{address, 3, -1, 1000}), ERR_BAD_VALUE);
    EXPECT_EQ(decodes(EndpointRef{address, 0, 4660, 1000}), ERR_BAD_VALUE);
    EXPECT_EQ(decodes(EndpointRef{"", 3, 4660, 1000}), ERR_BAD_VALUE);
    EXPECT_EQ(decodes(EndpointRef{std::string(kMaxEndpointAddressSize + 1, 'a'), 3, 4660, 0}),
              ERR_BAD_VALUE);
    EXPECT_EQ(decodes(EndpointRef{std::string(kMaxEndpointAddressSize, 'a'), 3, 4660, 0}), OK);
}

TEST(WireBodies, RegisterRequestLayout) {
    Bytes body;
    encodeRegisterRequest(&body, RegisterRequest{String16("kv"), 2, "xy"});
    // The handle comes first, then the name as a count plus 16-bit units, then the address as a
    // count plus single bytes.
    EXPECT_EQ(body, (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 'k', 0, 'v', 0, 2, 0, 0, 0, 'x', 'y'}));
    RegisterRequest decoded;
    ASSERT_EQ(decodeRegisterRequest(body.data(), body.size(), &decoded), OK);
    EXPECT_EQ(decoded.name, String16("kv"));
    EXPECT_EQ(decoded.handle, 2u);
    EXPECT_EQ(decoded.address, "xy");
    // Every strict prefix gives ERR_BAD_VALUE, not ERR_NOT_ENOUGH_DATA: body decoders see whole
    // bodies, so a short one is simply malformed.
    for (size_t size = 0; size < body.size(); ++size) {
        EXPECT_EQ(decodeRegisterRequest(body.data(), size, &decoded), ERR_BAD_VALUE) << size;
    }
}

TEST(WireBodies, ListReplyLayoutAndCountClaims) {
    ListReply page;
    page.names.add(String16("a"));
    page.names.add(String16("bc"));
    page.more = true;
    Bytes body;
    encodeListReply(&body, page);
    // The body is the "more" flag as a u32, then the name count, then each name as a count plus
    // 16-bit code units.
    EXPECT_EQ(body, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 'b', 0, 'c', 0}));
    ListReply decoded;
    ASSERT_EQ(decodeListReply(body.data(), body.size(), &decoded), OK);
    ASSERT_EQ(decoded.names.size(), 2u);
    EXPECT_EQ(decoded.names[1], String16("bc"));
    EXPECT_TRUE(decoded.more);

    // Eight bytes that claim a billion names, and a "more" flag of 2.
    const Bytes claim = {0, 0, 0, 0, 0, 0xca, 0x9a, 0x3b};
    // A name count that the remaining bytes cannot hold is refused before any names are read, and
    // the "more" flag must be 0 or 1.
    EXPECT_EQ(decodeListReply(claim.data(), claim.size(), &decoded), ERR_BAD_VALUE);
    const Bytes badFlag = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeListReply(badFlag.data(), badFlag.size(), &decoded), ERR_BAD_VALUE);
}

TEST(WireListEntries, LayoutIsTheNameThenTheLookupFields) {
    Bytes body;
    encodeListEntriesHead(&body, true, 1);
    encodeListEntry(&body, String16("ab"), EndpointRef{"e01", 7, 0x0102, 5});
    EXPECT_EQ(body, (Bytes{1, 0, 0, 0, 1, 0, 0, 0,           // more, count
                           2, 0, 0, 0, 'a', 0, 'b', 0,       // name
                           7, 0, 0, 0, 2, 1, 0, 0, 5, 0, 0, 0,  // handle, pid, uid
                           3, 0, 0, 0, 'e', '0', '1'}));     // address
    // listEntrySize matches the bytes after the 8-byte head even with a different pid, because
    // every numeric field has a fixed width.
    EXPECT_EQ(listEntrySize(String16("ab"), EndpointRef{"e01", 7, 1, 5}),
              body.size() - 8);

    ListEntriesReply page;
    ASSERT_EQ(decodeListEntriesReply(body.data(), body.size(), &page), OK);
    EXPECT_TRUE(page.more);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].name, String16("ab"));
    EXPECT_EQ(page.entries[0].ref.address, "e01");
    EXPECT_EQ(page.entries[0].ref.handle, 7u);
    EXPECT_EQ(page.entries[0].ref.pid, 0x0102);
    EXPECT_EQ(page.entries[0].ref.uid, 5u);
}

TEST(WireListEntries, ClaimsTheBytesCannotHoldAreRefused) {
    ListEntriesReply page;
    // A billion entries claimed in eight bytes; a "more" flag of 2.
    const Bytes claim = {0, 0, 0, 0, 0, 0xca, 0x9a, 0x3b};
    EXPECT_EQ(decodeListEntriesReply(claim.data(), claim.size(), &page), ERR_BAD_VALUE);
    const Bytes badFlag = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeListEntriesReply(badFlag.data(), badFlag.size(), &page), ERR_BAD_VALUE);

    // An entry whose endpoint fails LOOKUP's checks (handle 0), and one
    // byte too many after a good entry.
    Bytes body;
    encodeListEntriesHead(&body, false, 1);
    encodeListEntry(&body, String16("a"), EndpointRef{"x", 0, 1, 0});
    // Each entry's endpoint goes through the same checks as a LOOKUP reply, so handle 0 is refused
    // here too.
    EXPECT_EQ(decodeListEntriesReply(body.data(), body.size(), &page), ERR_BAD_VALUE);
    body.clear();
    encodeListEntriesHead(&body, false, 1);
    encodeListEntry(&body, String16("a"), EndpointRef{"x", 1, 1, 0});
    // One byte left over after the declared entries makes the whole page invalid.
    body.push_back(0);
    EXPECT_EQ(decodeListEntriesReply(body.data(), body.size(), &page), ERR_BAD_VALUE);
}

}  // namespace
}  // namespace quarnel::wire
