// SPDX-License-Identifier: Apache-2.0
#include "ctl/values.h"

#include <charconv>
#include <limits>
#include <set>

#include "platform/quoting.h"
#include "platform/typed_values.h"

namespace quarnel::ctl {
namespace {

using idl::Interface;
using idl::Type;
using idl::TypeKind;

// Sets the error to the path, a colon and the reason, then returns false so that a caller can end
// with `return fail(...)`; for example path "count" and reason "missing" give "count: missing".
bool fail(std::string* error, const std::string& path, const std::string& what) {
    *error = path + ": " + what;
    return false;
}

// Reads a whole decimal integer: an optional '-', then digits only.
// std::from_chars reports a value past int64_t as out of range, without
// undefined behaviour; '+', blanks and anything after the digits are
// refused here.
enum class Decimal { Ok, NotANumber, OutOfRange };
Decimal readDecimal(const std::string& text, int64_t* value) {
    const char* first = text.data();
    const char* last = first + text.size();
    // `digits` skips one leading '-', so "", "-" and "-x" are refused at the next line before
    // std::from_chars runs. "+5" and " 5" are refused there too, since their first character is
    // not a digit.
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    if (digits == last || *digits < '0' || *digits > '9') return Decimal::NotANumber;
    // On an error std::from_chars leaves *value as it was, so the caller's value counts only when
    // Ok is returned.
    const auto [end, problem] = std::from_chars(first, last, *value);
    if (problem == std::errc::result_out_of_range) {
        // Only digits may follow for this to be a number too large.
        for (const char* p = digits; p != last; ++p) {
            if (*p < '0' || *p > '9') return Decimal::NotANumber;
        }
        return Decimal::OutOfRange;
    }
    // `end != last` refuses text that has a valid number at its start, such as "12abc": from_chars
    // reads 12 there and stops at 'a'.
    if (problem != std::errc() || end != last) return Decimal::NotANumber;
    return Decimal::Ok;
}

// The range of an integer type.
int64_t lowest(TypeKind kind) {
    // Every kind other than Int64 gets the int32 limits; the callers in this file pass only Int32
    // or Int64.
    return kind == TypeKind::Int64 ? std::numeric_limits<int64_t>::min()
                                   : std::numeric_limits<int32_t>::min();
}
int64_t highest(TypeKind kind) {
    return kind == TypeKind::Int64 ? std::numeric_limits<int64_t>::max()
                                   : std::numeric_limits<int32_t>::max();
}
// The short type name used in messages.
const char* intName(TypeKind kind) { return kind == TypeKind::Int64 ? "i64" : "i32"; }

// For example "3000000000" with Int32 gives "3000000000 is out of the range of i32 (-2147483648 to
// 2147483647)".
std::string outOfRange(const std::string& shown, TypeKind kind) {
    return shown + " is out of the range of " + intName(kind) + " (" + std::to_string(lowest(kind)) +
           " to " + std::to_string(highest(kind)) + ")";
}

// An integer of JSON, checked against the range of `kind`. JSON integers
// arrive as int64_t, or uint64_t when not negative; an i64 may also come
// as a string of decimal digits (docs/quarnelctl.md).
bool jsonInteger(const Json& value, TypeKind kind, const std::string& path, int64_t* number,
                 std::string* error) {
    // The unsigned case is compared before any cast, because a value above INT64_MAX would turn
    // negative when cast to int64_t. For example 9223372036854775808 for an i64 is refused here
    // rather than wrapping.
    if (value.is_number_unsigned()) {
        const uint64_t magnitude = value.get<uint64_t>();
        if (magnitude > static_cast<uint64_t>(highest(kind))) {
            return fail(error, path, outOfRange(std::to_string(magnitude), kind));
        }
        *number = static_cast<int64_t>(magnitude);
    } else if (value.is_number_integer()) {
        *number = value.get<int64_t>();
    } else if (value.is_string() && kind == TypeKind::Int64) {
        const std::string& text = value.get_ref<const std::string&>();
        switch (readDecimal(text, number)) {
            case Decimal::Ok: break;
            case Decimal::OutOfRange: return fail(error, path, outOfRange(text, kind));
            case Decimal::NotANumber: return fail(error, path, "is not a decimal integer");
        }
    } else if (value.is_number_float()) {
        return fail(error, path, "is not an integer");
    } else {
        return fail(error, path, std::string("is not a number (") + intName(kind) + ")");
    }
    // This final check covers the signed and string cases. For example -3000000000 given for an
    // i32 is refused here.
    if (*number < lowest(kind) || *number > highest(kind)) {
        return fail(error, path, outOfRange(std::to_string(*number), kind));
    }
    return true;
}

// UTF-8 text as UTF-16, refused unless it is valid UTF-8: a malformed
// byte would otherwise become U+FFFD and send another string than given.
bool utf16(const std::string& utf8, String16* text) {
    *text = String16(utf8.data(), utf8.size());
    // The text is converted and then converted back. If the round trip differs from the input, the
    // input was not valid UTF-8; a lone byte 0xff, for example, does not come back as the same
    // single byte.
    return text->toUtf8() == utf8;
}

// Declared ahead because encodeRecord and encodeValue call each other for nested records.
bool encodeValue(const Interface& interface, const Type& type, const Json& value, const std::string& path,
                 Parcel* out, std::string* error);

// Turns a Parcel write status into the error. ERR_TOO_LARGE gets a size message; any other failure
// gets the text of statusToString.
bool written(status_t status, const std::string& path, std::string* error) {
    if (status == OK) return true;
    return fail(error, path, status == ERR_TOO_LARGE ? "makes the request larger than 1 MiB"
                                                     : statusToString(status));
}

// The objects of a request's object<I> parameters, by name.
using Objects = std::map<std::string, sp<IBinder>>;

// Works in two passes. The first pass refuses any JSON key that names no field, before any field
// is written. The second pass writes the fields in the order of `fields`, not in the order of the
// JSON keys, which is the order decodeValue reads them back. `prefix` is "" for method parameters
// and "parent." for record fields.
bool encodeRecord(const Interface& interface, const std::vector<idl::Field>& fields, const Json& value,
                  const std::string& prefix, const char* what, Parcel* out, std::string* error,
                  const Objects* objects = nullptr) {
    for (const auto& [key, ignored] : value.items()) {
        bool known = false;
        for (const idl::Field& field : fields) known = known || field.name == key;
        if (!known) {
            // The error path drops the prefix's trailing dot: an unknown key "x" under prefix
            // "config." reports at "config". Top-level keys report at "arguments". Dumping with
            // ensure_ascii and the replace handler keeps the key printable even when it holds
            // invalid UTF-8.
            return fail(error, prefix.empty() ? "arguments" : prefix.substr(0, prefix.size() - 1),
                        std::string("no ") + what + " is named " + Json(key).dump(-1, ' ', true, Json::error_handler_t::replace));
        }
    }
    for (const idl::Field& field : fields) {
        const auto found = value.find(field.name);
        // Values for object fields come from the `objects` map and never from the JSON. The record
        // case of encodeValue passes no map, so an object field inside a record is always refused.
        if (field.type.kind == TypeKind::Object) {
            // Only quarnelctl's own listeners can be passed (--follow).
            if (found != value.end()) {
                return fail(error, field.name, "is an object (" + idl::typeName(field.type) +
                                                   "), which cannot be given; --follow passes one of quarnelctl's own");
            }
            // A default iterator stands in when there is no map. The next line tests `objects ==
            // nullptr` first, so that iterator is never compared.
            const auto object = objects != nullptr ? objects->find(field.name) : Objects::const_iterator();
            if (objects == nullptr || object == objects->end()) {
                return fail(error, field.name, "is an object (" + idl::typeName(field.type) +
                                                   "): give --follow to pass one of quarnelctl's own");
            }
            if (!written(typed::writeObject(out, object->second), field.name, error)) return false;
            continue;
        }
        // Every other field is required, and there are no defaults: a nullable string has to be
        // given as an explicit null.
        if (found == value.end()) return fail(error, prefix + field.name, "missing");
        if (!encodeValue(interface, field.type, *found, prefix + field.name, out, error)) return false;
    }
    return true;
}

bool encodeValue(const Interface& interface, const Type& type, const Json& value, const std::string& path,
                 Parcel* out, std::string* error) {
    switch (type.kind) {
        case TypeKind::Int32:
        case TypeKind::Int64: {
            int64_t number = 0;
            if (!jsonInteger(value, type.kind, path, &number, error)) return false;
            // jsonInteger has already checked the i32 range, so the narrowing cast to int32_t is
            // exact.
            return written(type.kind == TypeKind::Int32 ? out->writeInt32(static_cast<int32_t>(number))
                                                        : out->writeInt64(number),
                           path, error);
        }
        case TypeKind::Bool:
            // A boolean is written as the int32 value 1 or 0. JSON 0 and 1 are refused here.
            if (!value.is_boolean()) return fail(error, path, "is not true or false");
            return written(out->writeInt32(value.get<bool>() ? 1 : 0), path, error);
        case TypeKind::String: {
            // A null is written as the int32 -1 in place of a length. It is accepted only for a
            // nullable string.
            if (value.is_null() && type.nullable) return written(out->writeInt32(-1), path, error);
            if (!value.is_string()) {
                return fail(error, path, type.nullable ? "is neither a string nor null" : "is not a string");
            }
            String16 text;
            if (!utf16(value.get_ref<const std::string&>(), &text)) return fail(error, path, "is not UTF-8");
            // A bound of 0 means no limit. The length is counted in UTF-16 code units, so a
            // character outside the Basic Multilingual Plane counts as 2: with a bound of 3, "a😀"
            // takes 3 units and is accepted.
            if (type.bound != 0 && text.size() > type.bound) {
                return fail(error, path, "is too long (" + std::to_string(text.size()) + " code units, at most " +
                                             std::to_string(type.bound) + ")");
            }
            return written(out->writeString16(text), path, error);
        }
        case TypeKind::Enum: {
            const idl::Enum* declared = interface.findEnum(type.name);
            if (declared == nullptr) return fail(error, path, "has an undeclared type");
            // The value is accepted by name or by number, but only when it matches a declared
            // value, so an undeclared number is refused. A non-negative JSON integer is stored as
            // unsigned, so the `positive` test handles it, and its `known.value >= 0` test keeps
            // -1 from matching 2^64-1 after the cast.
            for (const idl::EnumValue& known : declared->values) {
                const bool named = value.is_string() && value.get_ref<const std::string&>() == known.name;
                const bool numbered = value.is_number_integer() && !value.is_number_unsigned() &&
                                      value.get<int64_t>() == known.value;
                const bool positive = value.is_number_unsigned() && known.value >= 0 &&
                                      value.get<uint64_t>() == static_cast<uint64_t>(known.value);
                if (named || numbered || positive) return written(out->writeInt32(known.value), path, error);
            }
            return fail(error, path, "is no value of " + type.name);
        }
        case TypeKind::Record: {
            const idl::Record* declared = interface.findRecord(type.name);
            if (declared == nullptr) return fail(error, path, "has an undeclared type");
            if (!value.is_object()) return fail(error, path, "is not an object (" + type.name + ")");
            // The path gains a dot before each field name, so the error for a nested field reads
            // like "outer.inner".
            return encodeRecord(interface, declared->fields, value, path + ".", "field", out, error);
        }
        case TypeKind::List: {
            if (!value.is_array()) return fail(error, path, "is not an array");
            // The element count is checked against the bound before anything is written for the
            // list.
            if (value.size() > type.bound) {
                return fail(error, path, "has too many elements (" + std::to_string(value.size()) +
                                             ", at most " + std::to_string(type.bound) + ")");
            }
            // The count is written as an int32, then each element in turn. Element paths end in
            // "[]" without an index.
            if (!written(out->writeInt32(static_cast<int32_t>(value.size())), path, error)) return false;
            for (const Json& element : value) {
                if (!encodeValue(interface, type.element[0], element, path + "[]", out, error)) return false;
            }
            return true;
        }
        // An object value reached here, such as a list element or a record field, is refused.
        // encodeRecord handles object parameters before they get this far.
        case TypeKind::Object:
            return fail(error, path, "is an interface-typed value (" + idl::typeName(type) +
                                         "), which cannot be sent yet");
    }
    // Reached only for a kind value outside the enumerators handled above.
    return fail(error, path, "has an unknown type");
}

// Reading by the platform's rules of typed values, which the generated
// readers follow too (docs/idl.md): the same refusals, in the same words.
bool decodeValue(const Interface& interface, const Type& type, const Parcel& in, const std::string& path,
                 Value* value, std::string* error) {
    // `where` points into `path`, which lives for the whole call, including the recursive calls
    // below.
    const char* where = path.c_str();
    switch (type.kind) {
        case TypeKind::Int32: {
            int32_t number = 0;
            if (!typed::readValue(in, &number, error, where)) return false;
            value->number = number;
            return true;
        }
        case TypeKind::Bool: {
            bool flag = false;
            if (!typed::readValue(in, &flag, error, where)) return false;
            // A flag is kept in `number` as 0 or 1; appendText and valueJson read it as number !=
            // 0.
            value->number = flag ? 1 : 0;
            return true;
        }
        case TypeKind::Enum: {
            int32_t number = 0;
            if (!typed::readValue(in, &number, error, where)) return false;
            value->number = number;
            const idl::Enum* declared = interface.findEnum(type.name);
            bool known = false;
            // If the enum type is undeclared, the list is empty, so every number is reported as no
            // value of the type.
            for (const idl::EnumValue& each : declared ? declared->values : std::vector<idl::EnumValue>()) {
                known = known || each.value == number;
            }
            // Uses the same wording as encodeValue's refusal of an unknown enum value.
            if (!known) return typed::malformed(error, where, ("is no value of " + type.name).c_str());
            return true;
        }
        case TypeKind::Int64:
            return typed::readValue(in, &value->number, error, where);
        case TypeKind::String:
            // A nullable string reads into the optional, which stays empty for null. A
            // non-nullable string first gets an empty string to read into, so `text` always holds
            // a value afterwards.
            if (type.nullable) return typed::readValue(in, &value->text, type.bound, error, where);
            value->text.emplace();
            return typed::readValue(in, &*value->text, type.bound, error, where);
        case TypeKind::Record: {
            const idl::Record* declared = interface.findRecord(type.name);
            if (declared == nullptr) return fail(error, path, "has an undeclared type");
            // Fields are decoded in declaration order, so items[i] belongs to fields[i].
            // appendText and valueJson rely on that pairing.
            for (const idl::Field& field : declared->fields) {
                value->items.emplace_back();
                if (!decodeValue(interface, field.type, in, path + "." + field.name, &value->items.back(), error)) {
                    return false;
                }
            }
            return true;
        }
        case TypeKind::List: {
            size_t count = 0;
            // readCount checks the count against the list's bound before any element is read.
            if (!typed::readCount(in, type.bound, &count, error, where)) return false;
            // Every element takes at least one entry, so a count past the
            // data fails at the first missing one, before memory follows it.
            for (size_t i = 0; i < count; ++i) {
                value->items.emplace_back();
                if (!decodeValue(interface, type.element[0], in, path + "[]", &value->items.back(), error)) {
                    return false;
                }
            }
            return true;
        }
        case TypeKind::Object: {
            // Shown by its reference in the parcel, as a dump shows it
            // ("object #n"); the object itself is let go with the parcel.
            const size_t at = in.dataPosition();
            sp<IBinder> object;
            if (!typed::readObject(in, &object, error, where)) return false;
            // Takes the four bytes that start four bytes past that position as a little-endian
            // 32-bit number. For example, the bytes 05 00 00 00 are shown as "object #5".
            const uint8_t* reference = in.data() + at + 4;
            value->number = static_cast<int64_t>(uint32_t{reference[0]} | uint32_t{reference[1]} << 8 |
                                                 uint32_t{reference[2]} << 16 | uint32_t{reference[3]} << 24);
            return true;
        }
    }
    return fail(error, path, "has an unknown type");
}

// A string as a JSON string literal in printable ASCII: every code unit
// outside it escaped on its own, so that an unpaired surrogate shows as
// exactly what was sent (\ud800) and nothing reaches a terminal as a
// control sequence.
void appendStringText(std::string* out, const String16& text) {
    *out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == '"' || unit == '\\') {
            *out += '\\';
            *out += static_cast<char>(unit);
        } else if (unit == '\n') {
            *out += "\\n";
        } else if (unit == '\r') {
            *out += "\\r";
        } else if (unit == '\t') {
            *out += "\\t";
        } else if (unit >= 0x20 && unit < 0x7f) {
            *out += static_cast<char>(unit);
        } else {
            *out += "\\u";
            appendHex(out, unit, 4);
        }
    }
    *out += '"';
}

// A number that matches no declared value, or a type that is undeclared, yields kNone. kNone is
// static because the function returns a reference, which must outlive the call.
const std::string& enumName(const Interface& interface, const Type& type, int64_t number) {
    static const std::string kNone;
    if (const idl::Enum* declared = interface.findEnum(type.name)) {
        for (const idl::EnumValue& each : declared->values) {
            if (each.value == number) return each.name;
        }
    }
    return kNone;
}

// Writes JSON-like text for a decoded value. Unlike valueJson, it prints an i64 as a bare number
// and an enum name without quotes.
void appendText(std::string* out, const Interface& interface, const Type& type, const Value& value) {
    switch (type.kind) {
        case TypeKind::Int32:
        case TypeKind::Int64: *out += std::to_string(value.number); return;
        case TypeKind::Bool: *out += value.number != 0 ? "true" : "false"; return;
        case TypeKind::Enum: *out += enumName(interface, type, value.number); return;
        case TypeKind::String:
            if (value.text) {
                appendStringText(out, *value.text);
            } else {
                *out += "null";
            }
            return;
        case TypeKind::Record: {
            const idl::Record* declared = interface.findRecord(type.name);
            *out += '{';
            // Stops at the shorter of the declared fields and the decoded items, and prints no
            // fields when the record type is undeclared.
            for (size_t i = 0; declared != nullptr && i < declared->fields.size() && i < value.items.size(); ++i) {
                *out += (i == 0 ? "\"" : ", \"") + declared->fields[i].name + "\": ";
                appendText(out, interface, declared->fields[i].type, value.items[i]);
            }
            *out += '}';
            return;
        }
        case TypeKind::List:
            *out += '[';
            for (size_t i = 0; i < value.items.size(); ++i) {
                if (i != 0) *out += ", ";
                appendText(out, interface, type.element[0], value.items[i]);
            }
            *out += ']';
            return;
        // Prints the reference number that decodeValue stored for the object.
        case TypeKind::Object: *out += "object #" + std::to_string(value.number); return;
    }
}

// Reads JSON as events, without building it, and stops at the first
// nesting too deep or key given twice. The parser behind it keeps its own
// stack of levels on the heap, so depth costs it no call stack.
class JsonChecker {
public:
    // `problem` receives the reason when a check fails. It is left untouched on a syntax error.
    explicit JsonChecker(std::string* problem) : problem_(problem) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    // Each object gets a fresh set of keys before the depth check, so duplicate keys are detected
    // per object and not across sibling or nested objects.
    bool start_object(std::size_t) {
        keys_.emplace_back();
        return enter();
    }
    bool key(Json::string_t& key) {
        // set::insert reports false in `.second` when the key is already present. That ends the
        // parse at the second occurrence.
        if (keys_.back().insert(key).second) return true;
        *problem_ = "the key " + Json(key).dump(-1, ' ', true, Json::error_handler_t::replace) +
                    " is given twice in one object";
        return false;
    }
    // Drops the set of the object that just closed, so that its keys do not clash with those of
    // the enclosing object.
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() {
        --depth_;
        return true;
    }
    // Returning false makes sax_parse fail while `problem` stays empty. parseJson's callers read
    // that as a syntax error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool enter() {
        // Arrays and objects count together. With kMaxJsonDepth levels open the text is accepted;
        // one more level is refused.
        if (++depth_ <= kMaxJsonDepth) return true;
        *problem_ = "the JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects";
        return false;
    }

    std::string* problem_;
    // The number of arrays and objects currently open.
    int depth_ = 0;
    // The keys of each object open, innermost last.
    std::vector<std::set<std::string>> keys_;
};

// A field list of the description: name, type, doc.
Json jsonFields(const std::vector<idl::Field>& fields) {
    // Gives one entry per field, in declaration order.
    Json list = Json::array();
    for (const idl::Field& field : fields) {
        list.push_back({{"name", field.name}, {"type", idl::typeName(field.type)}, {"doc", field.doc}});
    }
    return list;
}

}  // namespace

bool parseJson(std::string_view text, Json* value, std::string* problem) {
    // An empty problem after a false return then means a syntax error, not a failed check.
    problem->clear();
    JsonChecker checker(problem);
    // The tree is built only after the checker has accepted the text. A duplicate key therefore
    // never reaches Json::parse, where one of the two values would be silently kept.
    if (!Json::sax_parse(text.begin(), text.end(), &checker)) return false;
    *value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    return !value->is_discarded();
}

// Turns NAME=VALUE words into JSON arguments that encodeRequest then checks against the types in
// full. Entries already in `arguments` count as given, so a word that names one of them again is
// refused.
bool argumentsFromWords(const idl::Method& method, const std::vector<std::string>& words, Json* arguments, std::string* error) {
    for (const std::string& word : words) {
        // The split happens at the first '=', so the value may itself hold '=': "filter=a=b" gives
        // the name "filter" and the value "a=b".
        const size_t equals = word.find('=');
        if (equals == std::string::npos) return fail(error, word, "is not NAME=VALUE");
        const std::string name = word.substr(0, equals);
        const std::string text = word.substr(equals + 1);
        const idl::Field* param = nullptr;
        for (const idl::Field& each : method.params) {
            if (each.name == name) param = &each;
        }
        if (param == nullptr) {
            std::string known;
            // Builds the list of the method's parameter names for the message, in declaration
            // order.
            for (const idl::Field& each : method.params) known += (known.empty() ? "" : ", ") + each.name;
            *error = "no parameter is named " + Json(name).dump(-1, ' ', true, Json::error_handler_t::replace) +
                     (known.empty() ? " (it takes none)" : " (its parameters: " + known + ")");
            return false;
        }
        if (arguments->contains(name)) return fail(error, name, "is given twice");
        Json value;
        switch (param->type.kind) {
            case TypeKind::Int32:
            case TypeKind::Int64: {
                int64_t number = 0;
                // Here only the int64 range is checked. "3000000000" for an i32 passes this step
                // and is refused later by jsonInteger.
                switch (readDecimal(text, &number)) {
                    case Decimal::Ok: value = number; break;
                    case Decimal::OutOfRange: return fail(error, name, outOfRange(text, param->type.kind));
                    case Decimal::NotANumber: return fail(error, name, "is not a decimal integer");
                }
                break;
            }
            case TypeKind::Bool:
                // Only the exact lower-case words are accepted; "1" and "True" are refused.
                if (text != "true" && text != "false") return fail(error, name, "is not true or false");
                value = text == "true";
                break;
            case TypeKind::Enum: {
                int64_t number = 0;
                // Decimal text becomes a number and anything else becomes a name, so "2" gives 2
                // and "RED" gives "RED". encodeValue decides later whether either one is declared.
                if (readDecimal(text, &number) == Decimal::Ok) {
                    value = number;
                } else {
                    value = text;
                }
                break;
            }
            // The text is taken as it is, without quotes. A nullable string cannot be given as
            // null in this form.
            case TypeKind::String: value = text; break;
            case TypeKind::Record:
            case TypeKind::List:
            // An object parameter given this way parses as JSON but is then refused by
            // encodeRecord, which takes objects only from the map that --follow supplies.
            case TypeKind::Object:
                // No plain form: the value is JSON text.
                if (std::string problem; !parseJson(text, &value, &problem)) {
                    return fail(error, name, problem.empty() ? "is not JSON text" : problem);
                }
                break;
        }
        (*arguments)[name] = std::move(value);
    }
    return true;
}

// Passes an empty map, so a method that has an object<I> parameter always fails here.
bool encodeRequest(const Interface& interface, const idl::Method& method, const Json& arguments,
                   Parcel* request, std::string* error) {
    return encodeRequest(interface, method, arguments, Objects(), request, error);
}

bool encodeRequest(const Interface& interface, const idl::Method& method, const Json& arguments,
                   const Objects& objects, Parcel* request, std::string* error) {
    if (!arguments.is_object()) return fail(error, "arguments", "are not a JSON object");
    // The interface token is written before the parameters are checked. When encoding fails later,
    // the parcel is left partly written.
    if (!written(request->writeInterfaceToken(String16(interface.name.c_str())), "request", error)) return false;
    // The empty prefix makes parameter paths bare names, and "parameter" sets the wording for an
    // unknown key.
    return encodeRecord(interface, method.params, arguments, "", "parameter", request, error, &objects);
}

bool decodeCall(const Interface& interface, const std::string& objectName, uint32_t code, const Parcel& request,
                const idl::Method** method, std::vector<Value>* arguments, std::string* error) {
    *method = nullptr;
    // readHeader comes first, so the method lookup and the argument reads start after the header.
    if (!typed::readHeader(request, objectName.c_str(), error)) return false;
    if (const std::vector<idl::Method>* methods = interface.objectMethods(objectName)) {
        for (const idl::Method& each : *methods) {
            // If several methods share a code, the last one wins.
            if (each.code == code) *method = &each;
        }
    }
    // An unknown code still returns true, with `*method` left null and no arguments read. A caller
    // must test `*method` before it uses `arguments`.
    if (*method == nullptr) return true;
    for (const idl::Field& param : (*method)->params) {
        arguments->emplace_back();
        if (!decodeValue(interface, param.type, request, param.name, &arguments->back(), error)) return false;
    }
    return typed::expectEnd(request, error, false);
}

bool decodeResults(const Interface& interface, const idl::Method& method, const Parcel& reply,
                   std::vector<Value>* results, std::string* error) {
    // Results are read in declaration order, one Value for each.
    for (const idl::Field& result : method.results) {
        results->emplace_back();
        if (!decodeValue(interface, result.type, reply, result.name, &results->back(), error)) return false;
    }
    // Any data left after the last expected result makes the reply count as failed.
    if (reply.expectEnd() != OK) return fail(error, "reply", "values follow the last one expected");
    return true;
}

// The text form of a decoded value; see appendText for how each kind is written.
std::string valueText(const Interface& interface, const Type& type, const Value& value) {
    std::string out;
    appendText(&out, interface, type, value);
    return out;
}

Json valueJson(const Interface& interface, const Type& type, const Value& value) {
    switch (type.kind) {
        case TypeKind::Int32: return value.number;
        // Decimal text: exact in every reader, beyond 2^53 too.
        case TypeKind::Int64: return std::to_string(value.number);
        case TypeKind::Bool: return value.number != 0;
        case TypeKind::Enum: return enumName(interface, type, value.number);
        case TypeKind::String: return value.text ? jsonString(*value.text) : Json(nullptr);
        case TypeKind::Record: {
            Json object = Json::object();
            const idl::Record* declared = interface.findRecord(type.name);
            // Pairs fields with items by index and stops at the shorter of the two, as appendText
            // does.
            for (size_t i = 0; declared != nullptr && i < declared->fields.size() && i < value.items.size(); ++i) {
                object[declared->fields[i].name] = valueJson(interface, declared->fields[i].type, value.items[i]);
            }
            return object;
        }
        case TypeKind::List: {
            Json list = Json::array();
            for (const Value& item : value.items) list.push_back(valueJson(interface, type.element[0], item));
            return list;
        }
        // An object becomes a string, not a number, so that it reads the same as in appendText.
        case TypeKind::Object: return "object #" + std::to_string(value.number);
    }
    // Reached only for a kind value outside the enumerators handled above.
    return nullptr;
}

Json describeJson(const Interface& interface, const std::string& hash) {
    Json errors = Json::array();
    // Next to each declared error number, its status is the value returned by serviceError.
    for (const idl::Error& each : interface.errors) {
        errors.push_back({{"name", each.name},
                          {"number", each.number},
                          {"status", serviceError(each.number)},
                          {"doc", each.doc}});
    }
    Json enums = Json::array();
    for (const idl::Enum& each : interface.enums) {
        Json values = Json::array();
        for (const idl::EnumValue& value : each.values) {
            values.push_back({{"name", value.name}, {"value", value.value}, {"doc", value.doc}});
        }
        enums.push_back({{"name", each.name}, {"values", std::move(values)}, {"doc", each.doc}});
    }
    Json records = Json::array();
    for (const idl::Record& each : interface.records) {
        records.push_back({{"name", each.name}, {"fields", jsonFields(each.fields)}, {"doc", each.doc}});
    }
    // Methods and callback methods share this one form: name, code, parameters, results, errors
    // and doc.
    auto jsonMethods = [](const std::vector<idl::Method>& list) {
        Json methods = Json::array();
        for (const idl::Method& each : list) {
            methods.push_back({{"name", each.name},
                               {"code", each.code},
                               {"parameters", jsonFields(each.params)},
                               {"results", jsonFields(each.results)},
                               {"errors", each.errors},
                               {"doc", each.doc}});
        }
        return methods;
    };
    Json callbacks = Json::array();
    for (const idl::Callback& each : interface.callbacks) {
        callbacks.push_back({{"name", each.name}, {"methods", jsonMethods(each.methods)}, {"doc", each.doc}});
    }
    Json methods = jsonMethods(interface.methods);
    return {{"interface", interface.name},
            {"hash", hash},
            {"doc", interface.doc},
            {"errors", std::move(errors)},
            {"enums", std::move(enums)},
            {"records", std::move(records)},
            {"callbacks", std::move(callbacks)},
            {"methods", std::move(methods)}};
}

}  // namespace quarnel::ctl
