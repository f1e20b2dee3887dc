// SPDX-License-Identifier: Apache-2.0
// The canonical text of an interface and its hash (docs/idl.md,
// "Canonical form"). The text depends on the interface alone, not on how
// its file was laid out, so two files that mean the same describe a
// service alike.
#include <cstdio>

#include "idl/interface.h"

namespace quarnel::idl {
namespace {

// Each level of depth adds these four spaces: depth 1 holds the interface's members, and depth 2
// holds enum values, record fields and the methods of a callback.
constexpr const char* kIndent = "    ";

// Each doc line gets depth indents and then "/// ", but an empty line becomes a bare "///" so it
// has no trailing space; at depth 2 the line "Hi" becomes eight spaces then "/// Hi".
void writeDocs(std::string* out, const std::vector<std::string>& lines, int depth) {
    for (const std::string& line : lines) {
        for (int i = 0; i < depth; ++i) *out += kIndent;
        *out += line.empty() ? "///" : "/// " + line;
        *out += '\n';
    }
}

// A list of parameters or results of a method written at `depth`.
void writeFields(std::string* out, const std::vector<Field>& fields, int depth) {
    // If even one field has a doc, every field of the list goes on its own line, not only the
    // documented one.
    bool documented = false;
    for (const Field& field : fields) documented = documented || !field.doc.empty();
    *out += '(';
    // Undocumented fields stay on one line, as "(a: i32, b: string)", and an empty list gives
    // "()".
    if (!documented) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) *out += ", ";
            *out += fields[i].name + ": " + typeName(fields[i].type);
        }
    } else {
        // One per line, each after its doc comment, inside the method's
        // indentation.
        *out += '\n';
        for (size_t i = 0; i < fields.size(); ++i) {
            writeDocs(out, fields[i].doc, depth + 1);
            // A field sits one level deeper than its method, because the loop runs to depth
            // inclusive and so writes depth + 1 indents, matching its doc lines.
            for (int level = 0; level <= depth; ++level) *out += kIndent;
            *out += fields[i].name + ": " + typeName(fields[i].type);
            *out += i + 1 < fields.size() ? ",\n" : "\n";
        }
        // The closing parenthesis lines up with the method's own line.
        for (int level = 0; level < depth; ++level) *out += kIndent;
    }
    *out += ')';
}

// Writes "code: name(params) -> (results) raises (E1, E2);", where each part after the parameters
// appears only if its list is non-empty; code 3 named get with one string parameter and one i32
// result gives "3: get(key: string) -> (v: i32);".
void writeMethod(std::string* out, const Method& method, int depth) {
    writeDocs(out, method.doc, depth);
    for (int level = 0; level < depth; ++level) *out += kIndent;
    *out += std::to_string(method.code) + ": " + method.name;
    writeFields(out, method.params, depth);
    if (!method.results.empty()) {
        *out += " -> ";
        writeFields(out, method.results, depth);
    }
    if (!method.errors.empty()) {
        *out += " raises (";
        for (size_t i = 0; i < method.errors.size(); ++i) {
            if (i > 0) *out += ", ";
            *out += method.errors[i];
        }
        *out += ')';
    }
    *out += ";\n";
}

}  // namespace

// For strings a bound of 0 means none and prints no "<n>", and nullability adds "?", so bound 64
// and nullable gives "string<64>?".
std::string typeName(const Type& type) {
    switch (type.kind) {
        case TypeKind::Int32: return "i32";
        case TypeKind::Int64: return "i64";
        case TypeKind::Bool: return "bool";
        case TypeKind::String: {
            std::string name = "string";
            if (type.bound != 0) name += "<" + std::to_string(type.bound) + ">";
            if (type.nullable) name += "?";
            return name;
        }
        case TypeKind::Enum:
        case TypeKind::Record: return type.name;
        case TypeKind::List: {
            // A list with no element type prints "?" in its place, and its bound prints only when
            // it differs from kDefaultListBound; a bound of 8 on i32 gives "list<i32, 8>".
            std::string name = "list<" + (type.element.empty() ? std::string("?") : typeName(type.element[0]));
            if (type.bound != kDefaultListBound) name += ", " + std::to_string(type.bound);
            return name + ">";
        }
        case TypeKind::Object: return "object<" + type.name + ">";
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return "?";
}

std::string canonicalText(const Interface& interface) {
    std::string out;
    writeDocs(&out, interface.doc, 0);
    out += "interface " + interface.name + " {\n";
    // Members come in groups: errors, enums, records, methods. A blank line
    // parts the groups and every enum, record and method from the next;
    // errors stand on consecutive lines.
    bool first = true;
    // Puts a blank line before every group or member except the first, so no blank line follows
    // the opening brace.
    auto separate = [&] {
        if (!first) out += '\n';
        first = false;
    };
    // All errors share one separate() call, which keeps them on consecutive lines.
    if (!interface.errors.empty()) {
        separate();
        for (const Error& error : interface.errors) {
            writeDocs(&out, error.doc, 1);
            out += std::string(kIndent) + "error " + error.name + " = " + std::to_string(error.number) + ";\n";
        }
    }
    for (const Enum& declared : interface.enums) {
        separate();
        writeDocs(&out, declared.doc, 1);
        out += std::string(kIndent) + "enum " + declared.name + " {\n";
        for (const EnumValue& value : declared.values) {
            writeDocs(&out, value.doc, 2);
            out += std::string(kIndent) + kIndent + value.name + " = " + std::to_string(value.value) + ";\n";
        }
        out += std::string(kIndent) + "}\n";
    }
    for (const Record& declared : interface.records) {
        separate();
        writeDocs(&out, declared.doc, 1);
        out += std::string(kIndent) + "record " + declared.name + " {\n";
        for (const Field& field : declared.fields) {
            writeDocs(&out, field.doc, 2);
            out += std::string(kIndent) + kIndent + field.name + ": " + typeName(field.type) + ";\n";
        }
        out += std::string(kIndent) + "}\n";
    }
    // A callback interface's methods are parted by blank lines too.
    for (const Callback& declared : interface.callbacks) {
        separate();
        writeDocs(&out, declared.doc, 1);
        out += std::string(kIndent) + "callback " + declared.name + " {\n";
        // Only the methods after the first are preceded by a blank line.
        for (size_t i = 0; i < declared.methods.size(); ++i) {
            if (i > 0) out += '\n';
            writeMethod(&out, declared.methods[i], 2);
        }
        out += std::string(kIndent) + "}\n";
    }
    for (const Method& method : interface.methods) {
        separate();
        writeMethod(&out, method, 1);
    }
    out += "}\n";
    return out;
}

// This is 64-bit FNV-1a: each byte is xored in and then multiplied by the prime. Casting to
// unsigned char keeps high bytes from sign-extending, and empty input returns the starting value
// unchanged.
uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// Sixteen hex digits plus the NUL fill the 17 chars, and zero padding gives every hash the same
// length after "fnv1a64:".
std::string descriptionHash(std::string_view canonical) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fnv1a64(canonical)));
    return std::string("fnv1a64:") + digits;
}

}  // namespace quarnel::idl
