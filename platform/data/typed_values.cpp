// SPDX-License-Identifier: Apache-2.0
#include "platform/typed_values.h"

#include <utility>

namespace quarnel::typed {

// Always returns false, so a reader can end with `return malformed(...)`. Example: path "name" and
// what "missing" leave "name: missing" in `problem`.
bool malformed(std::string* problem, const char* path, const char* what) {
    *problem = std::string(path) + ": " + what;
    return false;
}

// A read that stopped at or past the end of the data is reported as missing, whatever its status;
// otherwise ERR_WRONG_KIND reads as a wrong kind and any other status as malformed.
bool readFailed(status_t status, const Parcel& in, std::string* problem, const char* path) {
    if (in.dataPosition() >= in.dataSize()) return malformed(problem, path, "missing");
    return malformed(problem, path, status == ERR_WRONG_KIND ? "of the wrong kind" : "malformed");
}

bool readHeader(const Parcel& in, const char* interfaceName, std::string* problem) {
    String16 token;
    if (in.readInterfaceToken(&token) != OK) return malformed(problem, "interface header", "missing");
    if (token != String16(interfaceName)) return malformed(problem, "interface header", "names another interface");
    return true;
}

// A reply's problem has no path prefix; a request's reads "request: values follow the last one
// expected".
bool expectEnd(const Parcel& in, std::string* problem, bool reply) {
    if (in.expectEnd() == OK) return true;
    if (reply) {
        *problem = "values follow the last one expected";
        return false;
    }
    return malformed(problem, "request", "values follow the last one expected");
}

bool readValue(const Parcel& in, int32_t* value, std::string* problem, const char* path) {
    const status_t status = in.readInt32(value);
    return status == OK || readFailed(status, in, problem, path);
}

bool readValue(const Parcel& in, int64_t* value, std::string* problem, const char* path) {
    const status_t status = in.readInt64(value);
    return status == OK || readFailed(status, in, problem, path);
}

// A bool is an Int32 on the wire, and only 0 or 1 is accepted; 2 gives "path: is neither 0 nor 1"
// and leaves `value` as it was.
bool readValue(const Parcel& in, bool* value, std::string* problem, const char* path) {
    int32_t number = 0;
    if (!readValue(in, &number, problem, path)) return false;
    if (number != 0 && number != 1) return malformed(problem, path, "is neither 0 nor 1");
    *value = number == 1;
    return true;
}

// A bound of 0 means no limit. When the string is too long it has already been stored in `value`.
bool readValue(const Parcel& in, String16* value, uint32_t bound, std::string* problem, const char* path) {
    const status_t status = in.readString16(value);
    if (status != OK) return readFailed(status, in, problem, path);
    if (bound != 0 && value->size() > bound) return malformed(problem, path, "is too long");
    return true;
}

bool readValue(const Parcel& in, std::optional<String16>* value, uint32_t bound, std::string* problem,
               const char* path) {
    // Only an Int32 stands for null; an entry of another kind is of the
    // wrong kind, as where a plain string belongs.
    ValueKind kind{};
    // Only an Int32 of -1 means null. Any other kind goes to the plain string read, which reports
    // it.
    if (in.peekKind(&kind) && kind == ValueKind::Int32) {
        if (in.readInt32() != -1) return malformed(problem, path, "is neither a string nor null (-1)");
        value->reset();
        return true;
    }
    String16 text;
    if (!readValue(in, &text, bound, problem, path)) return false;
    *value = std::move(text);
    return true;
}

bool readCount(const Parcel& in, uint32_t bound, size_t* count, std::string* problem, const char* path) {
    int32_t number = 0;
    if (!readValue(in, &number, problem, path)) return false;
    // Checked before the cast: -1 would become 4294967295. A count equal to `bound` is accepted.
    if (number < 0) return malformed(problem, path, "has a negative count");
    if (static_cast<uint32_t>(number) > bound) return malformed(problem, path, "has too many elements");
    *count = static_cast<size_t>(number);
    return true;
}

bool readObject(const Parcel& in, sp<IBinder>* object, std::string* problem, const char* path) {
    sp<IBinder> read;
    const status_t status = in.readStrongBinder(&read);
    if (status != OK) return readFailed(status, in, problem, path);
    // A null object is refused, and `object` keeps its old value.
    if (!read) return malformed(problem, path, "is a null object");
    *object = std::move(read);
    return true;
}

status_t writeValue(Parcel* out, int32_t value) { return out->writeInt32(value); }
status_t writeValue(Parcel* out, int64_t value) { return out->writeInt64(value); }
// Written as 1 or 0, the only Int32 values the bool reader accepts.
status_t writeValue(Parcel* out, bool value) { return out->writeInt32(value ? 1 : 0); }

status_t writeValue(Parcel* out, const String16& value, uint32_t bound) {
    // Same bound rule as reading; nothing is written when the string is too long.
    if (bound != 0 && value.size() > bound) return ERR_BAD_VALUE;
    return out->writeString16(value);
}

status_t writeValue(Parcel* out, const std::optional<String16>& value, uint32_t bound) {
    // Null goes out as the Int32 -1 that the optional reader takes for null.
    return value ? writeValue(out, *value, bound) : out->writeInt32(-1);
}

status_t writeCount(Parcel* out, size_t count, uint32_t bound) {
    if (count > bound) return ERR_BAD_VALUE;
    return out->writeInt32(static_cast<int32_t>(count));
}

status_t writeObject(Parcel* out, const sp<IBinder>& object) {
    // A null object is refused here as readObject refuses it.
    if (!object) return ERR_BAD_VALUE;
    return out->writeStrongBinder(object);
}

}  // namespace quarnel::typed
