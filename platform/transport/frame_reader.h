// SPDX-License-Identifier: Apache-2.0
// FrameReader: the bytes a loop reads from a stream, cut into frames. Each
// read asks for what the frame being received still needs (at least
// wire::kMinRead), so a header is checked before its body is read and no
// body larger than the wire allows is ever allocated; frames are taken in
// order, and what is left is kept for the next read. A buffer left empty
// after a large frame is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "platform/status.h"
#include "platform/wire/wire.h"

namespace quarnel {

class FrameReader {
public:
    // Reads once with `read(at, size)` (a recv or read of the caller's),
    // into room for what the next frame needs, and returns what it returned
    // (errno is left as it set it).
    template <typename Read>
    ssize_t fill(Read&& read) {
        const size_t have = in_.size();
        const size_t want = wire::nextReadSize(in_.data() + used_, have - used_, wire::kMinRead);
        in_.resize(have + want);
        const ssize_t got = read(in_.data() + have, want);
        in_.resize(have + static_cast<size_t>(got > 0 ? got : 0));
        return got;
    }

    // The next whole frame after those taken: OK, ERR_NOT_ENOUGH_DATA when
    // it has not all come yet, else the wire's verdict on the bytes (no
    // frame). The frame, and `*bytes` (its `*size` bytes, header included,
    // when asked for), point into the buffer until compact() or clear().
    [[nodiscard]] status_t next(wire::FrameView* frame, const uint8_t** bytes = nullptr,
                                size_t* size = nullptr);

    // Forgets the frames taken.
    void compact();
    // Forgets everything buffered; the memory goes at the next compact().
    void clear();

    // Bytes received and not taken as frames yet, and where they are
    // (until the next fill(), compact() or clear()).
    size_t pending() const { return in_.size() - used_; }
    const uint8_t* pendingData() const { return in_.data() + used_; }

private:
    std::vector<uint8_t> in_;
    size_t used_ = 0;
};

}  // namespace quarnel
