// SPDX-License-Identifier: Apache-2.0
// Parcel: encoding, bounds-checked decoding and the one-line dump.
//
// The data is a sequence of entries, all integers little-endian, every entry
// starting on a 4-byte boundary and a multiple of 4 bytes long:
//
//   entry          := int32 | int64 | string16 | token | object
//   int32          := u32 tag=1, i32 value                          (8 bytes)
//   int64          := u32 tag=2, i64 value                         (12 bytes)
//   string16       := u32 tag=3, u32 count, u16 unit[count], zero padding
//   token          := u32 tag=5, u32 count, u16 unit[count], zero padding
//   object         := u32 tag=4, u32 reference (0: null; n: object table[n-1])
//
// docs/parcel.md describes the layout and the dump format in full. Decoding
// trusts nothing in the data: every length is checked against the bytes that
// remain before anything is copied or allocated, padding must be zero, and a
// failed read leaves the read position where it was. Together with "no
// trailing bytes" this makes the encoding canonical: data that validates and
// is written again entry by entry comes back byte for byte.
#include "platform/parcel.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <new>
#include <string>

#include "platform/base/endian.h"
#include "platform/data/escape.h"
#include "platform/binder.h"

namespace quarnel {

namespace {

constexpr size_t kWordSize = 4;
// A tag and the count or reference that follows it.
constexpr size_t kHeaderSize = 2 * kWordSize;

// A dump shows at most this many bytes of data it cannot read as entries.
constexpr size_t kMaxRawBytesShown = 64;

size_t padToWord(size_t n) { return (n + kWordSize - 1) & ~(kWordSize - 1); }

bool isKnownKind(uint32_t tag) { return tag >= 1 && tag <= 5; }

// One well-formed entry, as found in the data.
struct Entry {
    ValueKind kind = ValueKind::Int32;
    size_t offset = 0;     // of the tag
    size_t size = 0;       // whole entry, padding included
    uint64_t scalar = 0;   // Int32/Int64 value bits, string unit count, object reference
};

// Decodes the entry at `offset` of `data[0..size)`, whose object table holds
// `objectCount` references. When `expected` is set, an entry of another
// known kind fails with ERR_WRONG_KIND before its body is looked at.
[[nodiscard]] status_t decodeEntry(const uint8_t* data, size_t size, size_t offset, size_t objectCount,
                     const ValueKind* expected, Entry* entry) {
    if (offset % kWordSize != 0) return ERR_BAD_VALUE;
    if (offset > size || size - offset < kWordSize) return ERR_NOT_ENOUGH_DATA;
    const uint8_t* at = data + offset;
    const size_t remaining = size - offset;
    const uint32_t tag = loadU32(at);
    if (!isKnownKind(tag)) return ERR_BAD_VALUE;
    const auto kind = static_cast<ValueKind>(tag);
    if (expected != nullptr && kind != *expected) return ERR_WRONG_KIND;

    Entry found;
    found.kind = kind;
    found.offset = offset;
    switch (kind) {
        case ValueKind::Int32:
            found.size = kHeaderSize;
            if (remaining < found.size) return ERR_NOT_ENOUGH_DATA;
            found.scalar = loadU32(at + kWordSize);
            break;
        case ValueKind::Int64:
            found.size = kWordSize + 8;
            if (remaining < found.size) return ERR_NOT_ENOUGH_DATA;
            found.scalar = loadU64(at + kWordSize);
            break;
        case ValueKind::Object:
            found.size = kHeaderSize;
            if (remaining < found.size) return ERR_NOT_ENOUGH_DATA;
            found.scalar = loadU32(at + kWordSize);
            if (found.scalar > objectCount) return ERR_BAD_VALUE;
            break;
        case ValueKind::String16:
        case ValueKind::InterfaceToken: {
            if (remaining < kHeaderSize) return ERR_NOT_ENOUGH_DATA;
            const size_t count = loadU32(at + kWordSize);
            const size_t bodyRoom = remaining - kHeaderSize;
            // Compared by division first so that a hostile count cannot
            // overflow the multiplication.
            if (count > bodyRoom / 2) return ERR_NOT_ENOUGH_DATA;
            const size_t unitBytes = count * 2;
            const size_t bodySize = padToWord(unitBytes);
            if (bodySize > bodyRoom) return ERR_NOT_ENOUGH_DATA;
            for (size_t i = unitBytes; i < bodySize; ++i) {
                if (at[kHeaderSize + i] != 0) return ERR_BAD_VALUE;
            }
            found.size = kHeaderSize + bodySize;
            found.scalar = count;
            break;
        }
    }
    *entry = found;
    return OK;
}

[[nodiscard]] status_t decodeAt(const Parcel& parcel, size_t offset, const ValueKind* expected, Entry* entry) {
    return decodeEntry(parcel.data(), parcel.dataSize(), offset, parcel.objectCount(), expected,
                       entry);
}

[[nodiscard]] status_t decodeNext(const Parcel& parcel, ValueKind expected, Entry* entry) {
    return decodeAt(parcel, parcel.dataPosition(), &expected, entry);
}

// Grows `data` by `count` zero bytes, never past Parcel::kMaxDataSize and
// never reserving more than that. `*offset` receives where the new bytes
// start.
[[nodiscard]] status_t growZeroed(std::vector<uint8_t>* data, size_t count, size_t* offset) {
    const size_t oldSize = data->size();
    if (oldSize > Parcel::kMaxDataSize || count > Parcel::kMaxDataSize - oldSize) {
        return ERR_TOO_LARGE;
    }
    const size_t newSize = oldSize + count;
    try {
        if (newSize > data->capacity()) {
            data->reserve(std::min(std::max(newSize, 2 * data->capacity()), Parcel::kMaxDataSize));
        }
        data->resize(newSize);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    *offset = oldSize;
    return OK;
}

[[nodiscard]] status_t writeStringEntry(std::vector<uint8_t>* data, ValueKind kind, const String16& text) {
    if (text.size() > Parcel::kMaxDataSize / 2) return ERR_TOO_LARGE;
    const size_t unitBytes = text.size() * 2;
    size_t offset = 0;
    const status_t status = growZeroed(data, kHeaderSize + padToWord(unitBytes), &offset);
    if (status != OK) return status;
    uint8_t* at = data->data() + offset;
    storeU32(at, static_cast<uint32_t>(kind));
    storeU32(at + kWordSize, static_cast<uint32_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) {
        storeU16(at + kHeaderSize + 2 * i, static_cast<uint16_t>(text[i]));
    }
    return OK;
}

[[nodiscard]] status_t decodeUnits(const uint8_t* data, const Entry& entry, String16* text) {
    std::u16string units;
    try {
        units.resize(entry.scalar);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    const uint8_t* at = data + entry.offset + kHeaderSize;
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(loadU16(at + 2 * i));
    }
    *text = String16(std::move(units));
    return OK;
}

// Dump helpers. Everything is appended to one std::string so that the dump
// reaches the stream in one write().

template <typename Number>
void appendDecimal(std::string* out, Number number) {
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out->append(digits.data(), result.ptr);
}

void appendEntry(std::string* out, const uint8_t* data, const Entry& entry) {
    switch (entry.kind) {
        case ValueKind::Int32:
            out->append("i32 ");
            appendDecimal(out, static_cast<int32_t>(static_cast<uint32_t>(entry.scalar)));
            break;
        case ValueKind::Int64:
            out->append("i64 ");
            appendDecimal(out, static_cast<int64_t>(entry.scalar));
            break;
        case ValueKind::String16:
        case ValueKind::InterfaceToken:
            out->append(entry.kind == ValueKind::String16 ? "s16 " : "token ");
            appendQuoted(out, data + entry.offset + kHeaderSize, entry.scalar);
            break;
        case ValueKind::Object:
            if (entry.scalar == 0) {
                out->append("null");
            } else {
                out->append("object #");
                appendDecimal(out, entry.scalar);
            }
            break;
    }
}

void appendRaw(std::string* out, const uint8_t* data, size_t size, size_t offset) {
    out->append("raw @");
    appendDecimal(out, offset);
    const size_t shown = std::min(size - offset, kMaxRawBytesShown);
    for (size_t i = 0; i < shown; ++i) {
        out->push_back(' ');
        appendHex(out, data[offset + i], 2);
    }
    if (size - offset > shown) {
        out->append(" ... (");
        appendDecimal(out, size - offset - shown);
        out->append(" more bytes)");
    }
}

}  // namespace

status_t Parcel::writeInterfaceToken(const String16& interfaceName) {
    return writeStringEntry(&data_, ValueKind::InterfaceToken, interfaceName);
}

status_t Parcel::writeInt32(int32_t value) {
    size_t offset = 0;
    const status_t status = growZeroed(&data_, kHeaderSize, &offset);
    if (status != OK) return status;
    storeU32(data_.data() + offset, static_cast<uint32_t>(ValueKind::Int32));
    storeU32(data_.data() + offset + kWordSize, static_cast<uint32_t>(value));
    return OK;
}

status_t Parcel::writeInt64(int64_t value) {
    size_t offset = 0;
    const status_t status = growZeroed(&data_, kWordSize + 8, &offset);
    if (status != OK) return status;
    storeU32(data_.data() + offset, static_cast<uint32_t>(ValueKind::Int64));
    storeU64(data_.data() + offset + kWordSize, static_cast<uint64_t>(value));
    return OK;
}

status_t Parcel::writeString16(const String16& text) {
    return writeStringEntry(&data_, ValueKind::String16, text);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
    size_t offset = 0;
    status_t status = growZeroed(&data_, kHeaderSize, &offset);
    if (status != OK) return status;
    uint32_t reference = 0;
    if (object != nullptr) {
        try {
            objects_.push_back(object);
        } catch (const std::bad_alloc&) {
            data_.resize(offset);
            return ERR_NO_MEMORY;
        }
        // At most kMaxDataSize / 8 entries fit, so the table index fits too.
        reference = static_cast<uint32_t>(objects_.size());
    }
    storeU32(data_.data() + offset, static_cast<uint32_t>(ValueKind::Object));
    storeU32(data_.data() + offset + kWordSize, reference);
    return OK;
}

status_t Parcel::readInterfaceToken(String16* interfaceName) const {
    Entry entry;
    status_t status = decodeNext(*this, ValueKind::InterfaceToken, &entry);
    if (status == OK) status = decodeUnits(data(), entry, interfaceName);
    if (status == OK) position_ += entry.size;
    return status;
}

status_t Parcel::readInt32(int32_t* value) const {
    Entry entry;
    const status_t status = decodeNext(*this, ValueKind::Int32, &entry);
    if (status != OK) return status;
    *value = static_cast<int32_t>(static_cast<uint32_t>(entry.scalar));
    position_ += entry.size;
    return OK;
}

status_t Parcel::readInt64(int64_t* value) const {
    Entry entry;
    const status_t status = decodeNext(*this, ValueKind::Int64, &entry);
    if (status != OK) return status;
    *value = static_cast<int64_t>(entry.scalar);
    position_ += entry.size;
    return OK;
}

status_t Parcel::readString16(String16* text) const {
    Entry entry;
    status_t status = decodeNext(*this, ValueKind::String16, &entry);
    if (status == OK) status = decodeUnits(data(), entry, text);
    if (status == OK) position_ += entry.size;
    return status;
}

status_t Parcel::readStrongBinder(sp<IBinder>* object) const {
    Entry entry;
    const status_t status = decodeNext(*this, ValueKind::Object, &entry);
    if (status != OK) return status;
    // decodeEntry has checked the reference against the table.
    *object = entry.scalar == 0 ? sp<IBinder>() : objects_[entry.scalar - 1];
    position_ += entry.size;
    return OK;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    return readInt32(&value) == OK ? value : 0;
}

String16 Parcel::readString16() const {
    String16 text;
    return readString16(&text) == OK ? text : String16();
}

bool Parcel::peekKind(ValueKind* kind) const {
    if (position_ % kWordSize != 0 || dataSize() - position_ < kWordSize) return false;
    const uint32_t tag = loadU32(data() + position_);
    if (!isKnownKind(tag)) return false;
    *kind = static_cast<ValueKind>(tag);
    return true;
}

status_t Parcel::appendFrom(const Parcel& other) {
    if (&other == this) {
        const Parcel copy(other);
        return appendFrom(copy);
    }
    // Only well-formed data can be walked to find the object references
    // that need renumbering.
    status_t status = other.validate();
    if (status != OK) return status;
    size_t base = 0;
    status = growZeroed(&data_, other.dataSize(), &base);
    if (status != OK) return status;
    const size_t objectBase = objects_.size();
    try {
        objects_.insert(objects_.end(), other.objects_.begin(), other.objects_.end());
    } catch (const std::bad_alloc&) {
        data_.resize(base);
        return ERR_NO_MEMORY;
    }
    std::copy(other.data_.begin(), other.data_.end(), data_.begin() + static_cast<ptrdiff_t>(base));
    Entry entry;
    for (size_t offset = 0; offset < other.dataSize(); offset += entry.size) {
        // Cannot fail: validate() walked the same entries.
        [[maybe_unused]] const status_t decoded = decodeAt(other, offset, nullptr, &entry);
        assert(decoded == OK);
        if (entry.kind == ValueKind::Object && entry.scalar != 0) {
            storeU32(data_.data() + base + offset + kWordSize,
                     static_cast<uint32_t>(entry.scalar + objectBase));
        }
    }
    return OK;
}

status_t Parcel::setData(const uint8_t* bytes, size_t size) {
    if (size > kMaxDataSize) return ERR_TOO_LARGE;
    if (bytes == nullptr && size > 0) return ERR_BAD_VALUE;
    try {
        // Copied before the old data goes, in case `bytes` points into it.
        std::vector<uint8_t> copy(bytes, bytes + size);
        data_.swap(copy);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    objects_.clear();
    position_ = 0;
    return OK;
}

sp<IBinder> Parcel::objectAt(uint32_t reference) const {
    if (reference == 0 || reference > objects_.size()) return nullptr;
    return objects_[reference - 1];
}

status_t Parcel::setDataAndObjects(std::vector<uint8_t> bytes, std::vector<sp<IBinder>> objects) {
    if (bytes.size() > kMaxDataSize) return ERR_TOO_LARGE;
    data_.swap(bytes);
    objects_.swap(objects);
    position_ = 0;
    return OK;
}

status_t Parcel::validate() const {
    Entry entry;
    for (size_t offset = 0; offset < dataSize(); offset += entry.size) {
        const status_t status = decodeAt(*this, offset, nullptr, &entry);
        if (status != OK) return status;
    }
    return OK;
}

status_t Parcel::expectEnd() const { return position_ == dataSize() ? OK : ERR_BAD_VALUE; }

void Parcel::setDataPosition(size_t position) const { position_ = std::min(position, dataSize()); }

void Parcel::clear() {
    data_.clear();
    objects_.clear();
    position_ = 0;
    error_ = OK;
    errorMessage_ = String16();
}

status_t Parcel::setError(status_t status, const String16& message) {
    setError(status);
    if (status == OK) return status;
    std::u16string units = message.units().substr(0, kMaxErrorMessageLength);
    // A cut that falls inside a surrogate pair drops its first half too.
    if (units.size() < message.size() && !units.empty() && units.back() >= 0xD800 &&
        units.back() <= 0xDBFF) {
        units.pop_back();
    }
    errorMessage_ = String16(std::move(units));
    return status;
}

void Parcel::print(TextOutput& out, uint32_t flags) const {
    (void)flags;
    std::string text = "Parcel(";
    appendDecimal(&text, dataSize());
    text.append(" bytes");
    if (error_ != OK) {
        text.append(", error ");
        appendDecimal(&text, error_);
        text.push_back(' ');
        text.append(statusToString(error_));
        if (!errorMessage_.empty()) {
            text.push_back(' ');
            text.append(quoted(errorMessage_));
        }
    }
    text.append(") {");
    size_t offset = 0;
    Entry entry;
    bool first = true;
    while (offset < dataSize()) {
        text.append(first ? " " : ", ");
        first = false;
        if (decodeAt(*this, offset, nullptr, &entry) != OK) {
            appendRaw(&text, data(), dataSize(), offset);
            break;
        }
        appendEntry(&text, data(), entry);
        offset += entry.size;
    }
    text.append(" }");
    out.write(text.data(), text.size());
}

}  // namespace quarnel
