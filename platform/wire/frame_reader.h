// SPDX-License-Identifier: Apache-2.0
// FrameReader: the bytes a loop receives from a stream, cut into frames. It
// does no I/O of its own: a read of the caller's fills it, or the caller
// appends what it was given. Each read asks for what the frame being
// received still needs (at least kMinRead), so a header is checked before
// its body is read and no body larger than the wire allows is ever
// allocated; the buffer grows to exactly what that read needs, so that its
// capacity is what the peer costs. Frames are taken in order, and what is
// left is kept for the next read. A buffer left empty after a large frame
// is given back.
//
// A server that lends one scratch buffer to whichever connection it reads
// keeps no memory for a peer between requests: fillLent() reads into the
// scratch while nothing is buffered, and giveBack() keeps only the bytes
// not taken, in a buffer of their exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "platform/wire/wire.h"

namespace quarnel {

// Allocates like std::allocator but leaves new elements of a trivial type
// uninitialised: growing an input buffer before a read writes nothing, where
// std::vector would zero every byte the read is about to overwrite.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};
// Bytes read from a peer.
using InputBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

class FrameReader {
public:
    // Reads once with `read(at, size)` (a recv or read of the caller's),
    // into room for what the next frame needs, and returns what it returned
    // (errno is left as it set it).
    template <typename Read>
    ssize_t fill(Read&& read) {
        compact(wire::kKeepBuffer);
        const size_t have = in_.size();
        const size_t want = wire::nextReadSize(in_.data(), have, wire::kMinRead);
        growTo(have + want);
        return took(have, read(in_.data() + have, want));
    }

    // Like fill(), but while nothing is buffered the read goes into
    // `*scratch`, `size` bytes of it, lent until giveBack().
    template <typename Read>
    ssize_t fillLent(InputBuffer* scratch, size_t size, Read&& read) {
        if (pending() != 0) return fill(read);
        in_.swap(*scratch);
        lent_ = true;
        used_ = 0;
        in_.resize(size);
        return took(0, read(in_.data(), size));
    }
    // After fillLent(): the scratch goes back to `*scratch`, and the reader
    // keeps exactly the bytes not taken yet.
    void giveBack(InputBuffer* scratch);

    // Appends bytes received elsewhere.
    void append(const uint8_t* data, size_t size);

    // The next whole frame after those taken: OK, ERR_NOT_ENOUGH_DATA when
    // it has not all come yet, else the wire's verdict on the bytes (no
    // frame). The frame, and `*bytes` (its `*size` bytes, header included,
    // when asked for), point into the buffer until the next fill, append or
    // compact().
    [[nodiscard]] status_t next(wire::FrameView* frame, const uint8_t** bytes = nullptr,
                                size_t* size = nullptr);
    // The same verdict on the next frame, without taking it.
    [[nodiscard]] status_t peek(wire::FrameView* frame) const;

    // Forgets the frames taken. Once nothing is left, a buffer larger than
    // `keep` bytes is given back.
    void compact(size_t keep = wire::kKeepBuffer);
    // Forgets everything buffered; the memory goes at the next compact().
    void clear();

    // Bytes received and not taken as frames yet, and where they are
    // (until the next fill, append or compact()).
    size_t pending() const { return in_.size() - used_; }
    const uint8_t* pendingData() const { return in_.data() + used_; }
    // The memory the reader holds.
    size_t capacity() const { return in_.capacity(); }

private:
    void growTo(size_t size);
    ssize_t took(size_t have, ssize_t got) {
        in_.resize(have + static_cast<size_t>(got > 0 ? got : 0));
        return got;
    }

    InputBuffer in_;
    size_t used_ = 0;
    bool lent_ = false;
};

}  // namespace quarnel
