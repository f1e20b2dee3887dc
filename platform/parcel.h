// SPDX-License-Identifier: Apache-2.0
// Parcel: the container of typed values carried by every request and reply.
//
// A parcel is a byte buffer of self-describing entries (docs/parcel.md gives
// the exact layout). Values are appended by the write operations and read
// back in order from a read position. Every read is bounds-checked against
// the data actually present: a short, truncated or hostile parcel yields an
// error status and leaves the read position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/refbase.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "platform/text_output.h"

namespace quarnel {

class IBinder;

// The kinds of entries a parcel holds; the values are the entries' tags.
enum class ValueKind : uint32_t {
    Int32 = 1,
    Int64 = 2,
    String16 = 3,
    Object = 4,
    InterfaceToken = 5,
};

class Parcel {
public:
    // The largest number of data bytes a parcel may hold.
    static constexpr size_t kMaxDataSize = 1024 * 1024;

    Parcel() = default;
    Parcel(const Parcel&) = default;
    Parcel& operator=(const Parcel&) = default;
    Parcel(Parcel&&) noexcept = default;
    Parcel& operator=(Parcel&&) noexcept = default;
    ~Parcel() = default;

    // Writing. Each appends one entry; a write that would take the parcel
    // past kMaxDataSize appends nothing and returns ERR_TOO_LARGE.
    [[nodiscard]] status_t writeInterfaceToken(const String16& interfaceName);
    [[nodiscard]] status_t writeInt32(int32_t value);
    [[nodiscard]] status_t writeInt64(int64_t value);
    [[nodiscard]] status_t writeString16(const String16& text);
    // A null reference is always accepted. A non-null one is kept in the
    // parcel, and the transport carries it to another process: this
    // process's own LocalObject, a proxy of an object the receiver passed
    // over the same connection (which goes back as that object), or any
    // other proxy (one from a lookup, one of a third process), which goes as
    // a relay of this process's that forwards its calls. A proxy reached
    // through a bridge fails the send with ERR_BAD_VALUE, as does any
    // reference over a bridge (docs/protocol.md, "Passing objects").
    [[nodiscard]] status_t writeStrongBinder(const sp<IBinder>& object);

    // Reading, from the read position. On success the position moves past
    // the entry; on failure it stays and the status says why.
    [[nodiscard]] status_t readInterfaceToken(String16* interfaceName) const;
    [[nodiscard]] status_t readInt32(int32_t* value) const;
    [[nodiscard]] status_t readInt64(int64_t* value) const;
    [[nodiscard]] status_t readString16(String16* text) const;
    [[nodiscard]] status_t readStrongBinder(sp<IBinder>* object) const;
    // Convenience forms: the value read, or 0 / the empty string on failure.
    int32_t readInt32() const;
    String16 readString16() const;

    // The kind of the entry at the read position; false when there is none
    // or its tag is not a known kind.
    bool peekKind(ValueKind* kind) const;

    // Says that the request holds nothing more: OK when the read position is
    // at the end of the data, ERR_BAD_VALUE when values (or any bytes)
    // follow. Call it after the last read, so that a request with extra
    // values is refused rather than half understood.
    [[nodiscard]] status_t expectEnd() const;

    // Appends a copy of all of `other`'s entries (data and object references).
    [[nodiscard]] status_t appendFrom(const Parcel& other);

    // The raw data, for the transport.
    const uint8_t* data() const { return data_.data(); }
    size_t dataSize() const { return data_.size(); }
    // Replaces the content with a copy of `size` bytes (not yet validated:
    // reads check as they go) and rewinds. ERR_TOO_LARGE above kMaxDataSize.
    [[nodiscard]] status_t setData(const uint8_t* bytes, size_t size);
    // Checks that the data is a whole sequence of well-formed entries.
    [[nodiscard]] status_t validate() const;

    size_t dataPosition() const { return position_; }
    // Moves the read position; a position past the end is clamped to the end.
    void setDataPosition(size_t position) const;

    // The number of non-null object references the parcel holds.
    size_t objectCount() const { return objects_.size(); }
    // For the transport, which carries references between processes
    // (docs/parcel.md): the object at position `reference` (from 1) of the
    // parcel's table, null when there is none; and a replacement of data
    // and table at once, the data's references being positions in
    // `objects` (not yet validated), which rewinds. ERR_TOO_LARGE above
    // kMaxDataSize.
    sp<IBinder> objectAt(uint32_t reference) const;
    [[nodiscard]] status_t setDataAndObjects(std::vector<uint8_t> bytes,
                                             std::vector<sp<IBinder>> objects);

    // A failed transaction leaves its status here; OK otherwise.
    [[nodiscard]] status_t errorState() const { return error_; }
    void setError(status_t status) {
        error_ = status;
        errorMessage_ = String16();
    }

    // The longest error message, in UTF-16 code units.
    static constexpr size_t kMaxErrorMessageLength = 256;
    // Sets the error state with a short message for the caller, which a
    // failed reply carries back to it and the dump shows. A message over
    // kMaxErrorMessageLength units is cut there; with status OK it is
    // dropped. Returns `status`, so a handler can end with
    //   return reply->setError(NOTE_NOT_FOUND, String16("no such note"));
    [[nodiscard]] status_t setError(status_t status, const String16& message);
    // The message that came with the error state; empty when none did.
    const String16& errorMessage() const { return errorMessage_; }

    // Empties the parcel: no data, no objects, position 0, error state OK
    // and no message.
    void clear();

    // Writes a one-line, deterministic, terminal-safe dump of the parcel.
    // The format is described in docs/parcel.md; flags are reserved (pass 0).
    void print(TextOutput& out, uint32_t flags = 0) const;

private:
    std::vector<uint8_t> data_;
    std::vector<sp<IBinder>> objects_;
    mutable size_t position_ = 0;
    status_t error_ = OK;
    String16 errorMessage_;
};

}  // namespace quarnel
