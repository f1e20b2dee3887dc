// SPDX-License-Identifier: Apache-2.0
// Interface descriptions: the parsed form of a .qidl file, its canonical
// text and hash, the compatibility checker, and reading a service's
// description over the wire. docs/idl.md defines the language, the
// canonical form and the wire form of every type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/object.h"
#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"

namespace quarnel::idl {

// The bound of a list whose type gives none, in elements.
inline constexpr uint32_t kDefaultListBound = 1024;
// The largest bound a list or a string may be given: a parcel holds no
// more entries than this.
inline constexpr uint32_t kMaxBound = 1 << 20;
// The largest .qidl text parse() reads, in bytes.
inline constexpr size_t kMaxSourceSize = 256 * 1024;

enum class TypeKind { Int32, Int64, Bool, String, Enum, Record, List, Object };

struct Type {
    TypeKind kind = TypeKind::Int32;
    // String: true for `string?`.
    bool nullable = false;
    // String: the most code units, 0 for no bound. List: the most elements
    // (kDefaultListBound when the type gives none).
    uint32_t bound = 0;
    // Enum and Record: the type's name. Object: the interface name.
    std::string name;
    // List: the element type, the only entry.
    std::vector<Type> element;

    friend bool operator==(const Type&, const Type&) = default;
};

// A parameter, a result or a record's field. `doc` holds the lines of the
// doc comments before it, without their "///" (see docs/idl.md).
struct Field {
    std::string name;
    Type type;
    std::vector<std::string> doc;
    // Where the type is written in the text parsed, for messages about it.
    int line = 0;
    int column = 0;
};

struct EnumValue {
    std::string name;
    int32_t value = 0;
    std::vector<std::string> doc;
};

struct Enum {
    std::string name;
    std::vector<EnumValue> values;
    std::vector<std::string> doc;
    // Where the declaration starts in the text parsed.
    int line = 0;
    int column = 0;
};

struct Record {
    std::string name;
    std::vector<Field> fields;
    std::vector<std::string> doc;
    // Where the declaration starts in the text parsed.
    int line = 0;
    int column = 0;
};

// A service error: the status serviceError(number).
struct Error {
    std::string name;
    uint32_t number = 0;
    std::vector<std::string> doc;
    // Where the declaration starts in the text parsed.
    int line = 0;
    int column = 0;
};

struct Method {
    uint32_t code = 0;
    std::string name;
    std::vector<Field> params;
    std::vector<Field> results;
    // Names of the interface's errors the method may return.
    std::vector<std::string> errors;
    std::vector<std::string> doc;
    // Where the declaration starts in the text parsed.
    int line = 0;
    int column = 0;
};

// A callback interface: what an object passed as `object<NAME>` answers.
// Its methods raise no errors of their own.
struct Callback {
    // The interface name the object reports, e.g.
    // "quarnel.demo.ICounterSubscriber".
    std::string name;
    std::vector<std::string> doc;
    std::vector<Method> methods;
    // Where the declaration starts in the text parsed.
    int line = 0;
    int column = 0;
};

struct Interface {
    // The interface name a service reports, e.g. "quarnel.demo.ICounter".
    std::string name;
    std::vector<std::string> doc;
    // In the order of the file, each kind apart; what a file imports comes
    // before its own declarations, as if written there.
    std::vector<Error> errors;
    std::vector<Enum> enums;
    std::vector<Record> records;
    std::vector<Callback> callbacks;
    std::vector<Method> methods;

    const Method* findMethod(std::string_view methodName) const;
    const Method* findMethod(uint32_t code) const;
    const Enum* findEnum(std::string_view enumName) const;
    const Record* findRecord(std::string_view recordName) const;
    const Error* findError(std::string_view errorName) const;
    const Callback* findCallback(std::string_view callbackName) const;
    // The methods an object<NAME> answers: a callback's, or this
    // interface's own for its own name; null for any other name.
    const std::vector<Method>* objectMethods(std::string_view interfaceName) const;
};

// Where and why a text is no valid description. Lines and columns count
// from 1.
struct Diagnostic {
    // The file the place is in when it is an imported one, as the import
    // named it (relative to the folder of the file that imports); empty
    // for the text parsed itself.
    std::string file;
    int line = 0;
    int column = 0;
    std::string message;
};

// Parses one .qidl text. On failure `*error` says where and why, and
// `*result` is unspecified. Never reads past `text`, whatever it holds.
// A text with an `import` is refused: a description a service sends holds
// what it imported already.
[[nodiscard]] bool parse(std::string_view text, Interface* result, Diagnostic* error);

// Reads the file an `import` names, as the import writes it, into `*text`
// (at most kMaxSourceSize + 1 bytes, so that a larger one is refused);
// false with `*problem` when it cannot.
using ImportReader = std::function<bool(const std::string& path, std::string* text, std::string* problem)>;
// The most files one description may import, directly or not, and the
// most imports deep a chain may go.
inline constexpr int kMaxImports = 64;
inline constexpr int kMaxImportDepth = 8;
// Parses a .qidl text whose imports `reader` reads.
[[nodiscard]] bool parse(std::string_view text, const ImportReader& reader, Interface* result, Diagnostic* error);

// The canonical text of an interface (docs/idl.md, "Canonical form"): what
// `quarnel-idl format` prints and what a described service sends.
std::string canonicalText(const Interface& interface);

// FNV-1a, 64 bits, of `bytes`.
uint64_t fnv1a64(std::string_view bytes);
// The hash of a canonical text as a description carries it:
// "fnv1a64:" and 16 lower-case hex digits.
std::string descriptionHash(std::string_view canonical);

// The name of a type as the language writes it, e.g. "list<string<64>>".
std::string typeName(const Type& type);

// One difference the checker found between two versions of an interface.
struct Change {
    bool breaking = false;
    std::string message;
};
// Every difference between `before` and `after` that matters to callers,
// breaking ones first (docs/idl.md, "Versioning").
std::vector<Change> compare(const Interface& before, const Interface& after);

// A service's description as read over the wire.
struct Description {
    std::string text;
    std::string hash;
};
// Asks `service` for its description (DESCRIPTION_CODE). OK with the text
// and hash; ERR_UNKNOWN_CODE when the service has no description (not a
// failure of the service); ERR_BAD_VALUE when the reply is not two strings
// or the hash does not match the text; any other status of the call.
[[nodiscard]] status_t readDescription(const sp<IBinder>& service, Description* description);
// The same for a reply to DESCRIPTION_CODE received already (from
// invokeEach(), say): its error state, or the reading above.
[[nodiscard]] status_t readDescriptionReply(const Parcel& reply, Description* description);

}  // namespace quarnel::idl
