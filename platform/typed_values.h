// SPDX-License-Identifier: Apache-2.0
// The wire rules of typed values (docs/idl.md, "Types on the wire and in
// C++"): reading and writing the values of described interfaces, strictly.
// The code quarnel-idl generates calls these, and so does every tool that
// reads values by a description, so that both refuse alike, with the same
// words.
//
// A reader fails by returning false with `*problem` set to "PATH: WHAT",
// where PATH names the value (a parameter, `outer.inner`, `grid[]`) and
// WHAT is one of the phrases docs/idl.md lists ("missing", "of the wrong
// kind", "is too long", ...). A writer refuses a value its reader would
// refuse (a string or list past its bound, a null object) with
// ERR_BAD_VALUE, before writing anything of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/binder.h"
#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel::typed {

// Sets `*problem` to "PATH: WHAT" and returns false.
bool malformed(std::string* problem, const char* path, const char* what);
// What a read that failed with `status` means: "missing" at the end of
// the data, else "of the wrong kind" or "malformed".
bool readFailed(status_t status, const Parcel& in, std::string* problem, const char* path);

// The interface header of a request, naming `interfaceName`: "interface
// header: missing" or "interface header: names another interface".
bool readHeader(const Parcel& in, const char* interfaceName, std::string* problem);
// Nothing after the last value: "request: values follow the last one
// expected" after a request's parameters; for a reply (where the caller
// puts "reply: " before the problem) the words alone.
bool expectEnd(const Parcel& in, std::string* problem, bool reply);

bool readValue(const Parcel& in, int32_t* value, std::string* problem, const char* path);
bool readValue(const Parcel& in, int64_t* value, std::string* problem, const char* path);
// An Int32 of 0 or 1.
bool readValue(const Parcel& in, bool* value, std::string* problem, const char* path);
// `bound` is the most code units, 0 for none.
bool readValue(const Parcel& in, String16* value, uint32_t bound, std::string* problem, const char* path);
// A string, or an Int32 -1 in its place for null.
bool readValue(const Parcel& in, std::optional<String16>* value, uint32_t bound, std::string* problem,
               const char* path);
// A list's count, 0 to `bound`.
bool readCount(const Parcel& in, uint32_t bound, size_t* count, std::string* problem, const char* path);
// An object<I>: an Object entry, never null.
bool readObject(const Parcel& in, sp<IBinder>* object, std::string* problem, const char* path);

[[nodiscard]] status_t writeValue(Parcel* out, int32_t value);
[[nodiscard]] status_t writeValue(Parcel* out, int64_t value);
[[nodiscard]] status_t writeValue(Parcel* out, bool value);
[[nodiscard]] status_t writeValue(Parcel* out, const String16& value, uint32_t bound);
[[nodiscard]] status_t writeValue(Parcel* out, const std::optional<String16>& value, uint32_t bound);
[[nodiscard]] status_t writeCount(Parcel* out, size_t count, uint32_t bound);
[[nodiscard]] status_t writeObject(Parcel* out, const sp<IBinder>& object);

}  // namespace quarnel::typed
