// SPDX-License-Identifier: Apache-2.0
// FrameReader: frames come whole whatever the reads cut them into, a frame
// taken stays readable until compact(), bytes that are no frame are
// refused before any body is read, and a lent scratch always goes back.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "platform/wire/frame_reader.h"

namespace quarnel {
namespace {

// Reads from `bytes`, at most `step` at a time, as a socket would give them.
struct Source {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    size_t step = 1;
    ssize_t operator()(uint8_t* out, size_t size) {
        const size_t n = std::min({size, step, bytes.size() - at});
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }
};

TEST(FrameReaderTest, FramesComeWholeHoweverTheReadsCutThem) {
    Source source;
    wire::encodeRelease(&source.bytes, wire::Release{wire::kPassedObjectBit | 1, 2});
    wire::encodeRelease(&source.bytes, wire::Release{wire::kPassedObjectBit | 3, 4});
    for (const size_t step : {size_t{1}, size_t{7}, size_t{1000}}) {
        source.at = 0;
        source.step = step;
        FrameReader reader;
        std::vector<uint32_t> references;
        while (references.size() < 2) {
            wire::FrameView frame;
            const status_t status = reader.next(&frame);
            if (status == ERR_NOT_ENOUGH_DATA) {
                ASSERT_GT(reader.fill(source), 0);
                continue;
            }
            ASSERT_EQ(status, OK);
            wire::Release given;
            ASSERT_EQ(wire::decodeRelease(frame, &given), OK);
            references.push_back(given.reference);
        }
        reader.compact();
        EXPECT_EQ(references, (std::vector<uint32_t>{wire::kPassedObjectBit | 1, wire::kPassedObjectBit | 3}));
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(FrameReaderTest, BytesThatAreNoFrameAreRefusedAtTheHeader) {
    Source source{std::vector<uint8_t>(wire::kHeaderSize, 0xff), 0, 64};
    FrameReader reader;
    ASSERT_EQ(reader.fill(source), static_cast<ssize_t>(wire::kHeaderSize));
    wire::FrameView frame;
    EXPECT_NE(reader.next(&frame), OK);
    EXPECT_NE(reader.next(&frame), ERR_NOT_ENOUGH_DATA);
}

TEST(FrameReaderTest, ALentScratchGoesBackAndOnlyTheRestStays) {
    Source source;
    wire::encodeRelease(&source.bytes, wire::Release{wire::kPassedObjectBit | 1, 1});
    const size_t first = source.bytes.size();
    wire::encodeRelease(&source.bytes, wire::Release{wire::kPassedObjectBit | 2, 1});
    source.step = first + 3;  // the first frame and part of the second
    InputBuffer scratch;
    scratch.reserve(1024);
    const uint8_t* const scratchMemory = scratch.data();
    FrameReader reader;
    ASSERT_EQ(reader.fillLent(&scratch, 1024, source), static_cast<ssize_t>(first + 3));
    wire::FrameView frame;
    ASSERT_EQ(reader.next(&frame), OK);
    reader.giveBack(&scratch);
    EXPECT_EQ(scratch.data(), scratchMemory);
    EXPECT_EQ(reader.pending(), 3u);
    EXPECT_EQ(reader.capacity(), 3u);
    // Not empty, so the next read goes into the reader's own buffer.
    source.step = 1000;
    ASSERT_GT(reader.fillLent(&scratch, 1024, source), 0);
    reader.giveBack(&scratch);
    ASSERT_EQ(reader.next(&frame), OK);
    wire::Release given;
    ASSERT_EQ(wire::decodeRelease(frame, &given), OK);
    EXPECT_EQ(given.reference, wire::kPassedObjectBit | 2);
    EXPECT_EQ(scratch.data(), scratchMemory);
}

}  // namespace
}  // namespace quarnel
