// SPDX-License-Identifier: Apache-2.0
// The values of a described interface, for `describe` and `call`: a
// method's arguments from NAME=VALUE words or JSON into a request parcel,
// checked against their types; a reply read back by the same rules the
// generated clients follow; results as text or JSON. docs/quarnelctl.md
// gives the forms. Nothing here throws, whatever the input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/json.h"
#include "idl/interface.h"
#include "platform/parcel.h"

namespace quarnel::ctl {

using Json = nlohmann::ordered_json;

// A value read from a reply; its type says which members count: `number`
// for i32, i64, bool (0 or 1) and enums; `text` for strings (none for a
// null one); `items` for a record's fields in order and a list's elements.
struct Value {
    int64_t number = 0;
    std::optional<String16> text;
    std::vector<Value> items;
};

// The most arrays and objects JSON arguments nest, the outermost counted:
// more than any value of a description needs (its types nest at most 8
// deep), few enough that no reader of the document runs out of stack.
inline constexpr int kMaxJsonDepth = 16;

// JSON text as quarnelctl takes it: nested at most kMaxJsonDepth deep, and
// no object holding one key twice (a parameter or field given twice). On
// failure `*problem` says which of these it broke, or is empty when the
// text is no JSON at all.
[[nodiscard]] bool parseJson(std::string_view text, Json* value, std::string* problem);

// A method's arguments as one JSON object, from NAME=VALUE words: each
// VALUE read by its parameter's type (docs/quarnelctl.md, "call"). Fails
// with a message for an unknown or repeated name or a VALUE that does not
// read; `*arguments` may hold names already (from --args).
[[nodiscard]] bool argumentsFromWords(const idl::Method& method, const std::vector<std::string>& words,
                                      Json* arguments, std::string* error);

// The request of `method`: the interface header, then each parameter of
// `arguments` (a JSON object holding every parameter and nothing else),
// checked against its type. Fails with "PATH: WHAT". An object<I>
// parameter is not in `arguments`: it is the object of its name in
// `objects`.
[[nodiscard]] bool encodeRequest(const idl::Interface& interface, const idl::Method& method,
                                 const Json& arguments, Parcel* request, std::string* error);
[[nodiscard]] bool encodeRequest(const idl::Interface& interface, const idl::Method& method,
                                 const Json& arguments, const std::map<std::string, sp<IBinder>>& objects,
                                 Parcel* request, std::string* error);

// A call received by an object of the interface `objectName` (a callback
// interface of `interface`, or the interface itself): its interface header,
// the method of `code` (null when there is none, which is no failure) and
// its parameters, read as the generated dispatch reads them.
[[nodiscard]] bool decodeCall(const idl::Interface& interface, const std::string& objectName, uint32_t code,
                              const Parcel& request, const idl::Method** method, std::vector<Value>* arguments,
                              std::string* error);

// The results of `method` from its reply, in order, refused as a generated
// client refuses them: "PATH: WHAT", or values after the last result.
[[nodiscard]] bool decodeResults(const idl::Interface& interface, const idl::Method& method,
                                 const Parcel& reply, std::vector<Value>* results, std::string* error);

// A value as text: printable ASCII on one line.
std::string valueText(const idl::Interface& interface, const idl::Type& type, const Value& value);
// A value as JSON.
Json valueJson(const idl::Interface& interface, const idl::Type& type, const Value& value);

// The structured description for `describe --json`.
Json describeJson(const idl::Interface& interface, const std::string& hash);

}  // namespace quarnel::ctl
