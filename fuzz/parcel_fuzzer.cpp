// SPDX-License-Identifier: Apache-2.0
// Fuzzes the Parcel reader and its dump with arbitrary bytes as a parcel's
// data, as a reply from a hostile service would arrive.
//
// Properties:
//   - no read crashes, reads past the data, or moves the read position when
//     it fails; a read of another known kind fails with ERR_WRONG_KIND;
//   - the data validates exactly when every entry reads, one after the
//     other, to the end;
//   - data that validates, written again entry by entry, is byte-identical
//     (and so is appendFrom() of it);
//   - the dump is one line of printable ASCII, "Parcel(<n> bytes) { ... }",
//     with one item per entry read and the rest shown as "raw @<offset>" at
//     exactly the offset where reading stopped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/object.h"
#include "platform/parcel.h"
#include "platform/text_output.h"

namespace {

using namespace quarnel;

constexpr ValueKind kKinds[] = {ValueKind::Int32, ValueKind::Int64, ValueKind::String16,
                                ValueKind::Object, ValueKind::InterfaceToken};

// Reads one entry of `kind` from `parcel` and, when that works, writes it
// to `copy`. Returns the read's status.
[[nodiscard]] status_t readAndCopy(const Parcel& parcel, ValueKind kind, Parcel* copy) {
    status_t status = OK;
    switch (kind) {
        case ValueKind::Int32: {
            int32_t value = 0;
            status = parcel.readInt32(&value);
            if (status == OK) FUZZ_CHECK(copy->writeInt32(value) == OK);
            break;
        }
        case ValueKind::Int64: {
            int64_t value = 0;
            status = parcel.readInt64(&value);
            if (status == OK) FUZZ_CHECK(copy->writeInt64(value) == OK);
            break;
        }
        case ValueKind::String16: {
            String16 text;
            status = parcel.readString16(&text);
            if (status == OK) FUZZ_CHECK(copy->writeString16(text) == OK);
            break;
        }
        case ValueKind::Object: {
            sp<IBinder> object;
            status = parcel.readStrongBinder(&object);
            // The parcel has no object table, so only null references read.
            if (status == OK) {
                FUZZ_CHECK(object == nullptr);
                FUZZ_CHECK(copy->writeStrongBinder(object) == OK);
            }
            break;
        }
        case ValueKind::InterfaceToken: {
            String16 text;
            status = parcel.readInterfaceToken(&text);
            if (status == OK) FUZZ_CHECK(copy->writeInterfaceToken(text) == OK);
            break;
        }
    }
    return status;
}

// Reads the entry at the read position: first as every kind but the one
// its tag names (each must fail without moving), then as that kind.
// Returns false when the entry does not read.
bool readEntry(const Parcel& parcel, Parcel* copy) {
    const size_t before = parcel.dataPosition();
    ValueKind tagged{};
    const bool known = parcel.peekKind(&tagged);
    for (const ValueKind kind : kKinds) {
        if (known && kind == tagged) continue;
        const status_t status = readAndCopy(parcel, kind, copy);
        FUZZ_CHECK(status != OK);
        FUZZ_CHECK(!known || status == ERR_WRONG_KIND);
        FUZZ_CHECK(parcel.dataPosition() == before);
    }
    if (!known) return false;
    const status_t status = readAndCopy(parcel, tagged, copy);
    if (status != OK) {
        FUZZ_CHECK(parcel.dataPosition() == before);
        return false;
    }
    FUZZ_CHECK(parcel.dataPosition() > before);
    FUZZ_CHECK(parcel.dataPosition() <= parcel.dataSize());
    FUZZ_CHECK(parcel.dataPosition() % 4 == 0);
    return true;
}

size_t countItems(const std::string& dump) {
    // Items are separated by ", " and quotes escape their own commas'
    // neighbours, so count separators outside quoted strings.
    size_t items = 0;
    bool quoted = false;
    bool escaped = false;
    const size_t open = dump.find(") {");
    for (size_t i = open + 3; i < dump.size(); ++i) {
        const char c = dump[i];
        if (quoted) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') quoted = true;
        if (c == ' ' && dump[i - 1] == '{' && i + 1 < dump.size() && dump[i + 1] != '}') ++items;
        if (c == ',' && i + 1 < dump.size() && dump[i + 1] == ' ') ++items;
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Parcel parcel;
    if (parcel.setData(data, size) != OK) {
        FUZZ_CHECK(size > Parcel::kMaxDataSize);
        return 0;
    }
    FUZZ_CHECK(parcel.dataSize() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(parcel.data(), data, size) == 0);

    // Walk every entry, copying each into `copy`.
    Parcel copy;
    size_t entries = 0;
    while (parcel.dataPosition() < parcel.dataSize() && readEntry(parcel, &copy)) ++entries;
    const size_t stoppedAt = parcel.dataPosition();
    const bool complete = stoppedAt == parcel.dataSize();

    const status_t valid = parcel.validate();
    FUZZ_CHECK((valid == OK) == complete);
    if (valid == OK) {
        FUZZ_CHECK(copy.dataSize() == size);
        FUZZ_CHECK(size == 0 || std::memcmp(copy.data(), data, size) == 0);
        Parcel appended;
        FUZZ_CHECK(appended.appendFrom(parcel) == OK);
        FUZZ_CHECK(appended.dataSize() == size);
        FUZZ_CHECK(size == 0 || std::memcmp(appended.data(), data, size) == 0);
    } else {
        FUZZ_CHECK(valid == ERR_NOT_ENOUGH_DATA || valid == ERR_BAD_VALUE);
        Parcel appended;
        FUZZ_CHECK(appended.appendFrom(parcel) == valid);
        FUZZ_CHECK(appended.dataSize() == 0);
    }

    // The dump, with and without an error state.
    for (const status_t error : {OK, ERR_DEAD_OBJECT}) {
        parcel.setError(error);
        StringTextOutput out;
        parcel.print(out, 0);
        const std::string& dump = out.text();
        FUZZ_CHECK(quarnel::fuzz::isSafeText(dump, /*lines=*/false));
        const std::string head = "Parcel(" + std::to_string(size) + " bytes";
        FUZZ_CHECK(dump.compare(0, head.size(), head) == 0);
        FUZZ_CHECK(dump.size() >= 2 && dump.compare(dump.size() - 2, 2, " }") == 0);
        FUZZ_CHECK((dump.find(", error ") != std::string::npos) == (error != OK));
        const std::string raw = "raw @" + std::to_string(stoppedAt);
        if (complete) {
            FUZZ_CHECK(countItems(dump) == entries);
        } else {
            FUZZ_CHECK(countItems(dump) == entries + 1);
            FUZZ_CHECK(dump.find(raw) != std::string::npos);
        }
    }

    // Reads from a position inside an entry, or past the end, fail cleanly.
    if (size > 0) {
        parcel.setDataPosition(data[0] % (size + 8));
        const size_t position = parcel.dataPosition();
        FUZZ_CHECK(position <= size);
        Parcel scratch;
        const bool read = readEntry(parcel, &scratch);
        if (position % 4 != 0 || position == size) FUZZ_CHECK(!read);
    }
    return 0;
}
