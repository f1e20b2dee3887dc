// SPDX-License-Identifier: Apache-2.0
// The C++ code generator. For an interface a.b.IName it writes, in the
// namespace a::b::IName:
//   - the interface name, the transaction codes and the service errors;
//   - the enums and records;
//   - Service, the typed base class of the service (one virtual per method;
//     its dispatch checks the header and reads strictly);
//   - Client, the typed proxy (synchronous and asynchronous methods);
//   - the description the service answers DESCRIPTION_CODE with;
//   - for each callback interface, a namespace of its last name with its
//     own Service (what a program implements to receive the calls) and
//     Client (the typed proxy the service calls it through).
// The wire form of every type is the one docs/idl.md gives.
#include "idl/generator.h"

#include <set>

namespace quarnel::idl {
namespace {

// The platform's names the generated code uses, declared in its namespace.
constexpr const char* kPlatformNames[] = {"CallOptions", "CallerInfo", "ERR_BAD_VALUE", "ERR_UNKNOWN_CODE", "ERR_WRONG_KIND", "IBinder", "InterfaceDescription", "LocalObject", "OK", "Parcel", "PendingReply", "ServiceHost", "String16", "ValueKind", "serviceError", "sp", "status_t"};

std::string capitalized(const std::string& name) {
    std::string out = name;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// A C++ string literal of `text`, ASCII only: other bytes as octal escapes
// (which, unlike hex ones, never run into the next character), and every
// '?' escaped, so that no two of them start a trigraph where trigraphs are
// read.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            static const char kDigits[] = "01234567";
            out += '\\';
            out += kDigits[(byte >> 6) & 7];
            out += kDigits[(byte >> 3) & 7];
            out += kDigits[byte & 7];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Breaks lines longer than 100 columns after a ", ", continuing 8 columns
// deeper than the line's indentation. Comments and lines with string
// literals are left as they are.
std::string wrapLongLines(const std::string& code) {
    constexpr size_t kWidth = 100;
    std::string out;
    size_t start = 0;
    while (start < code.size()) {
        size_t end = code.find('\n', start);
        if (end == std::string::npos) end = code.size();
        std::string line = code.substr(start, end - start);
        start = end + 1;
        const size_t indent = line.find_first_not_of(' ');
        const bool skip = indent == std::string::npos || line.compare(indent, 2, "//") == 0 ||
                          line.find('"') != std::string::npos;
        const std::string continuation(skip ? 0 : indent + 8, ' ');
        while (!skip && line.size() > kWidth) {
            const size_t cut = line.rfind(", ", kWidth - 1);
            if (cut == std::string::npos || cut <= continuation.size()) break;
            out += line.substr(0, cut + 1) + "\n";
            line = continuation + line.substr(cut + 2);
        }
        out += line + "\n";
    }
    return out;
}

class Generator {
public:
    Generator(const Interface& interface, std::string sourceName, std::string headerName)
        : in_(interface), sourceName_(std::move(sourceName)), headerName_(std::move(headerName)) {
        std::string rest = interface.name;
        for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1)) {
            namespace_ += rest.substr(0, dot) + "::";
        }
        namespace_ += rest;
    }

    bool run(GeneratedCode* code, Diagnostic* error) {
        if (!check(error)) return false;
        header();
        source();
        code->header = wrapLongLines(h_);
        code->source = wrapLongLines(s_);
        return true;
    }

private:
    // Refuses what the generated code could not express, or a service
    // could not send.
    bool check(Diagnostic* error) {
        auto at = [&](int line, int column, const std::string& message) {
            *error = Diagnostic{"", line, column, message};
            return false;
        };
        // A reader of descriptions parses at most kMaxSourceSize bytes of
        // text, so a longer canonical text would be refused by every tool.
        if (const size_t size = canonicalText(in_).size(); size > kMaxSourceSize) {
            return at(1, 1, "the canonical form of this description is " + std::to_string(size) +
                                " bytes, more than the " + std::to_string(kMaxSourceSize) +
                                " a reader of descriptions takes; a service could not send it");
        }
        // Every name the generated namespace and classes declare, so that
        // the interface's own names cannot collide with the generated ones.
        std::set<std::string> names(std::begin(kPlatformNames), std::end(kPlatformNames));
        names.insert({"kName", "kDescription", "Service", "Client", "Call",
                                       "readValue", "writeValue", "readCount", "writeCount",
                                       "malformed", "readFailed", "readHeader", "expectEnd",
                                       "isValid", "errorName", "readObject", "writeObject"});
        // The integer types the generated declarations name unqualified: a
        // field of that name would hide the type from the fields after it.
        names.insert({"int32_t", "int64_t", "uint32_t", "size_t"});
        std::set<std::string> members = {"onTransact", "onMalformedRequest", "onInterfaceQuery",
                                         "interfaceName", "dispatch", "invoke", "deferReply",
                                         "binder", "service_"};
        auto claim = [&](std::set<std::string>& set, const std::string& name, int line, int column) {
            if (!set.insert(name).second) {
                return at(line, column, "the name " + name + " would be declared twice in the generated code");
            }
            return true;
        };
        for (const Error& item : in_.errors) {
            if (!claim(names, item.name, item.line, item.column)) return false;
        }
        for (const Enum& item : in_.enums) {
            if (!claim(names, item.name, item.line, item.column)) return false;
        }
        for (const Record& item : in_.records) {
            if (!claim(names, item.name, item.line, item.column)) return false;
        }
        // Each callback interface is a namespace of its last name.
        for (const Callback& item : in_.callbacks) {
            if (!claim(names, lastName(item.name), item.line, item.column)) return false;
        }
        // A parameter, result, field or method named as a type would hide
        // it where the generated code uses both.
        auto hides = [&](const std::string& name, const std::string& what, int line, int column) {
            if (names.count(name) == 0) return false;
            at(line, column, what + name + " has the name of a type or constant of the generated code");
            return true;
        };
        for (const Record& record : in_.records) {
            for (const Field& field : record.fields) {
                if (hides(field.name, "field " + record.name + ".", field.line, field.column)) return false;
            }
        }
        // The methods of the interface and of each callback interface, each
        // set in a namespace of its own.
        auto checkMethods = [&](const std::vector<Method>& methods, std::set<std::string> scope,
                                std::set<std::string> classMembers) {
            for (const Method& method : methods) {
                if (hides(method.name, "method ", method.line, method.column)) return false;
                for (const Field& field : method.params) {
                    if (hides(field.name, "parameter " + method.name + ".", field.line, field.column)) return false;
                }
                for (const Field& field : method.results) {
                    if (hides(field.name, "result " + method.name + ".", field.line, field.column)) return false;
                }
            }
            for (const Method& method : methods) {
                const std::string name = capitalized(method.name);
                const int line = method.line;
                const int column = method.column;
                if (!claim(scope, "k" + name, line, column) || !claim(scope, "writeRequestOf" + name, line, column) ||
                    !claim(scope, "readRequestOf" + name, line, column) ||
                    !claim(scope, "readResultsOf" + name, line, column) ||
                    !claim(scope, "writeResultsOf" + name, line, column) ||
                    !claim(classMembers, method.name, line, column) ||
                    !claim(classMembers, method.name + "Async", line, column) ||
                    !claim(classMembers, "complete" + name, line, column)) {
                    return false;
                }
            }
            return true;
        };
        for (const Callback& item : in_.callbacks) {
            if (!checkMethods(item.methods, names, members)) return false;
        }
        if (!checkMethods(in_.methods, names, members)) return false;
        return true;
    }

    // --- C++ types -----------------------------------------------------

    static std::string lastName(const std::string& qualified) {
        const size_t dot = qualified.rfind('.');
        return dot == std::string::npos ? qualified : qualified.substr(dot + 1);
    }

    // The typed proxy of an object<NAME>: the interface's own Client, or
    // the callback interface's.
    std::string objectType(const std::string& name) const {
        if (name == in_.name) return "::" + namespace_ + "::Client";
        return "::" + namespace_ + "::" + lastName(name) + "::Client";
    }

    std::string cppType(const Type& type) const {
        switch (type.kind) {
            case TypeKind::Int32: return "int32_t";
            case TypeKind::Int64: return "int64_t";
            case TypeKind::Bool: return "bool";
            case TypeKind::String: return type.nullable ? "std::optional<String16>" : "String16";
            case TypeKind::Enum:
            case TypeKind::Record: return type.name;
            case TypeKind::List: return "std::vector<" + cppType(type.element[0]) + ">";
            case TypeKind::Object: return objectType(type.name);
        }
        return "void";
    }

    static bool byValue(const Type& type) {
        return type.kind == TypeKind::Int32 || type.kind == TypeKind::Int64 || type.kind == TypeKind::Bool ||
               type.kind == TypeKind::Enum;
    }

    std::string paramType(const Type& type) const {
        return byValue(type) ? cppType(type) : "const " + cppType(type) + "&";
    }

    // The initializer of a value of `type` before anything is read into it.
    std::string initializer(const Type& type) const {
        if (type.kind == TypeKind::Enum) {
            return "{" + type.name + "::" + in_.findEnum(type.name)->values.front().name + "}";
        }
        return "{}";
    }

    // A name for a generated argument that none of `fields` has.
    static std::string freeName(std::string name, const Method& method) {
        auto taken = [&](const std::string& candidate) {
            for (const Field& field : method.params) {
                if (field.name == candidate) return true;
            }
            for (const Field& field : method.results) {
                if (field.name == candidate) return true;
            }
            return false;
        };
        while (taken(name)) name += '_';
        return name;
    }

    // --- reading and writing values --------------------------------------

    static std::string bound(const Type& type) { return std::to_string(type.bound) + "u"; }

    // Statements that read one value of `type` from `in` into `target`, or
    // return false with `*problem` naming the value: `path` is a C++
    // expression of the value's name (a const char*).
    void emitRead(std::string* out, const Type& type, const std::string& target, const std::string& path,
                  const std::string& indent, int depth) const {
        if (type.kind == TypeKind::List) {
            const std::string count = "count" + std::to_string(depth);
            const std::string index = "i" + std::to_string(depth);
            const std::string elementPath = "elementPath" + std::to_string(depth);
            *out += indent + "{\n";
            *out += indent + "    size_t " + count + " = 0;\n";
            *out += indent + "    if (!readCount(in, " + bound(type) + ", &" + count + ", problem, " + path +
                    ")) return false;\n";
            *out += indent + "    const std::string " + elementPath + " = std::string(" + path + ") + \"[]\";\n";
            *out += indent + "    " + target + ".clear();\n";
            *out += indent + "    for (size_t " + index + " = 0; " + index + " < " + count + "; ++" + index +
                    ") {\n";
            // Read into a value of its own, then moved in: an element of a
            // std::vector<bool> has no address.
            const std::string element = "element" + std::to_string(depth);
            *out += indent + "        " + cppType(type.element[0]) + " " + element +
                    initializer(type.element[0]) + ";\n";
            emitRead(out, type.element[0], element, elementPath + ".c_str()", indent + "        ", depth + 1);
            *out += indent + "        " + target + ".push_back(std::move(" + element + "));\n";
            *out += indent + "    }\n";
            *out += indent + "}\n";
            return;
        }
        std::string extra;
        if (type.kind == TypeKind::String) extra = ", " + bound(type);
        *out += indent + "if (!readValue(in, &" + target + extra + ", problem, " + path + ")) return false;\n";
    }

    // Statements that append `source` of `type` to `*out` parcel, or
    // return the failing status.
    void emitWrite(std::string* out, const Type& type, const std::string& source, const std::string& indent,
                   int depth) const {
        if (type.kind == TypeKind::List) {
            const std::string element = "element" + std::to_string(depth);
            *out += indent + "if (status_t status = writeCount(out, " + source + ".size(), " + bound(type) +
                    "); status != OK) return status;\n";
            *out += indent + "for (const auto& " + element + " : " + source + ") {\n";
            emitWrite(out, type.element[0], element, indent + "    ", depth + 1);
            *out += indent + "}\n";
            return;
        }
        std::string extra;
        if (type.kind == TypeKind::String) extra = ", " + bound(type);
        *out += indent + "if (status_t status = writeValue(out, " + source + extra +
                "); status != OK) return status;\n";
    }

    // --- comments --------------------------------------------------------

    // Doc lines as `//` comments. A line ending in a backslash (or in the
    // trigraph of one, "??/") would carry the comment on to the next line
    // of code, so such a line gets " //" after it.
    static void docs(std::string* out, const std::vector<std::string>& lines, const std::string& indent) {
        for (const std::string& line : lines) {
            const bool continues = (!line.empty() && line.back() == '\\') ||
                                   (line.size() >= 3 && line.compare(line.size() - 3, 3, "?\?/") == 0);
            *out += indent + (line.empty() ? "//" : "// " + line) + (continues ? " //" : "") + "\n";
        }
    }

    // "(a: i32, b: string) -> (c: i32)", for comments.
    static std::string signature(const Method& method) {
        auto list = [](const std::vector<Field>& fields) {
            std::string text = "(";
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) text += ", ";
                text += fields[i].name + ": " + typeName(fields[i].type);
            }
            return text + ")";
        };
        std::string text = std::to_string(method.code) + ": " + method.name + list(method.params);
        if (!method.results.empty()) text += " -> " + list(method.results);
        if (!method.errors.empty()) {
            text += " raises (";
            for (size_t i = 0; i < method.errors.size(); ++i) text += (i > 0 ? ", " : "") + method.errors[i];
            text += ")";
        }
        return text;
    }

    // --- the header ------------------------------------------------------

    void header() {
        std::string& h = h_;
        h += "// Generated by quarnel-idl from " + sourceName_ + ": edit that file, not this one.\n";
        h += "//\n";
        h += "// The interface " + in_.name + ".\n";
        if (!in_.doc.empty()) {
            h += "//\n";
            docs(&h, in_.doc, "");
        }
        h += "#pragma once\n\n";
        h += "#include <cstdint>\n#include <functional>\n#include <optional>\n#include <utility>\n#include <vector>\n\n";
        h += "#include \"platform/object.h\"\n#include \"platform/parcel.h\"\n";
        h += "#include \"platform/service_host.h\"\n#include \"platform/status.h\"\n";
        h += "#include \"platform/strings.h\"\n\n";
        h += "namespace " + namespace_ + " {\n\n";
        h += "// The platform's names this code uses.\n";
        for (const char* name : kPlatformNames) h += std::string("using ::quarnel::") + name + ";\n";
        h += "\n// The interface name the service reports and every request carries.\n";
        h += "inline constexpr const char* kName = " + literal(in_.name) + ";\n\n";
        h += "// The transaction codes.\n";
        for (const Method& method : in_.methods) {
            h += "inline constexpr uint32_t k" + capitalized(method.name) + " = " + std::to_string(method.code) +
                 ";\n";
        }
        if (!in_.errors.empty()) {
            h += "\n// The service's own errors.\n";
            for (const Error& error : in_.errors) {
                docs(&h, error.doc, "");
                h += "inline constexpr status_t " + error.name + " = serviceError(" + std::to_string(error.number) +
                     ");\n";
            }
        }
        h += "\n// The name of the error `status` is, as the description declares it\n";
        h += "// (\"NOT_FOUND\"); null for a status the description does not declare.\n";
        h += "const char* errorName(status_t status);\n";
        for (const Enum& declared : in_.enums) {
            h += "\n";
            docs(&h, declared.doc, "");
            h += "enum class " + declared.name + " : int32_t {\n";
            for (const EnumValue& value : declared.values) {
                docs(&h, value.doc, "    ");
                h += "    " + value.name + " = " + std::to_string(value.value) + ",\n";
            }
            h += "};\n";
        }
        for (const Record& declared : in_.records) {
            h += "\n";
            docs(&h, declared.doc, "");
            h += "struct " + declared.name + " {\n";
            for (const Field& field : declared.fields) {
                docs(&h, field.doc, "    ");
                h += "    " + cppType(field.type) + " " + field.name + initializer(field.type) + ";\n";
            }
            h += "\n    friend bool operator==(const " + declared.name + "&, const " + declared.name +
                 "&) = default;\n";
            h += "};\n";
        }
        h += "\n// The text and hash the service answers DESCRIPTION_CODE with.\n";
        h += "extern const InterfaceDescription kDescription;\n";
        h += R"CPP(
// What a method of Service knows of its transaction besides its arguments.
class Call {
public:
    Call(const CallerInfo& caller, Parcel* reply) : caller_(caller), reply_(reply) {}

    // Who sent the transaction.
    const CallerInfo& caller() const { return caller_; }
    // Returns `status`, which the caller gets with `message` (at most
    // Parcel::kMaxErrorMessageLength units):
    //   return call.fail(NOT_FOUND_ERROR, String16("no such entry"));
    [[nodiscard]] status_t fail(status_t status, const String16& message) {
        return reply_->setError(status, message);
    }

private:
    const CallerInfo& caller_;
    Parcel* reply_;
};

)CPP";
        h += "// The typed proxy of this interface, defined below.\nclass Client;\n";
        for (const Callback& callback : in_.callbacks) {
            h += "\n// The callback interface " + callback.name + ": Service is what a program\n";
            h += "// implements to receive its calls, Client what calls it.\n";
            if (!callback.doc.empty()) {
                h += "//\n";
                docs(&h, callback.doc, "");
            }
            h += "namespace " + lastName(callback.name) + " {\n\n";
            h += "inline constexpr const char* kName = " + literal(callback.name) + ";\n\n";
            h += "// The transaction codes.\n";
            for (const Method& method : callback.methods) {
                h += "inline constexpr uint32_t k" + capitalized(method.name) + " = " + std::to_string(method.code) + ";\n";
            }
            h += "\n";
            if (!callback.methods.empty()) {
                h += "// The request of each method, as its Client sends it: what a service\n";
                h += "// passes to SubscriberSet::send() to make the call to every subscriber.\n";
            }
            for (const Method& method : callback.methods) {
                h += "[[nodiscard]] status_t writeRequestOf" + capitalized(method.name) + "(Parcel* out" +
                     inParams(method) + ");\n";
            }
            if (!callback.methods.empty()) h += "\n";
            serviceAndClient(callback.methods);
            h += "\n}  // namespace " + lastName(callback.name) + "\n";
        }
        h += "\n";
        serviceAndClient(in_.methods);
        h += "}  // namespace " + namespace_ + "\n";
    }

    // The declarations of Service and Client for `methods`, in the
    // namespace of their interface.
    void serviceAndClient(const std::vector<Method>& methods) {
        std::string& h = h_;
        h += R"CPP(// The base of the service: implement one method per transaction. Each gets
// the request's values, read and checked, and fills its results; OK sends
// them, any other status goes to the caller instead. A method may defer
// its reply (deferReply()) and complete it later with complete...().
class Service : public LocalObject {
public:
)CPP";
        for (const Method& method : methods) {
            h += "    // Completes a deferred reply of " + method.name +
                 " with these results; true when they reached the caller.\n";
            h += "    static bool complete" + capitalized(method.name) + "(const sp<PendingReply>& pending";
            for (const Field& field : method.results) h += ", " + paramType(field.type) + " " + field.name;
            h += ");\n";
        }
        h += R"CPP(
protected:
    Service();

)CPP";
        for (const Method& method : methods) {
            h += "    // " + signature(method) + "\n";
            if (!method.doc.empty()) {
                h += "    //\n";
                docs(&h, method.doc, "    ");
            }
            for (const Field& field : method.params) {
                if (field.doc.empty()) continue;
                h += "    // " + field.name + ":\n";
                docs(&h, field.doc, "    //   ");
            }
            for (const Field& field : method.results) {
                if (field.doc.empty()) continue;
                h += "    // " + field.name + " (result):\n";
                docs(&h, field.doc, "    //   ");
            }
            h += "    [[nodiscard]] virtual status_t " + method.name + "(Call& " + freeName("call", method);
            for (const Field& field : method.params) h += ", " + paramType(field.type) + " " + field.name;
            for (const Field& field : method.results) h += ", " + cppType(field.type) + "* " + field.name;
            h += ") = 0;\n\n";
        }
        h += R"CPP(    // Answers a request that is not this interface's, or whose values do
    // not read as the method's parameters. By default ERR_BAD_VALUE, with
    // `message` (naming the parameter) for the caller.
    [[nodiscard]] virtual status_t onMalformedRequest(uint32_t code, const String16& message, Parcel* reply);

    // Checks the interface header, reads the parameters strictly and calls
    // the method of `code`; ERR_UNKNOWN_CODE for a code of no method.
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                      const CallerInfo& caller) override;
};

// The typed proxy of an object of this interface. Every method returns the
// call's status: OK with the results, else the object's status (and its
// message in `*message`, when given) or the transport's. A reply that does
// not read as the method's results is ERR_BAD_VALUE; so is any call of a
// Client made without an object. The variant that takes CallOptions waits
// at most options.timeout for the reply instead of callTimeout().
//
// Each ...Async() variant sends without waiting: `done` runs later, once, on
// `host`'s loop, with the status, the results and the service's message.
// It fails at once (and `done` is never called) as
// ServiceHost::invokeAsync() does.
class Client {
public:
    Client() = default;
    explicit Client(sp<IBinder> service) : service_(std::move(service)) {}
    const sp<IBinder>& binder() const { return service_; }

)CPP";
        for (const Method& method : methods) {
            h += "    // " + signature(method) + "\n";
            docs(&h, method.doc, "    ");
            const std::string message = freeName("message", method);
            std::string arguments;
            for (const Field& field : method.params) arguments += paramType(field.type) + " " + field.name + ", ";
            for (const Field& field : method.results) arguments += cppType(field.type) + "* " + field.name + ", ";
            arguments += "String16* " + message + " = nullptr) const;\n";
            h += "    [[nodiscard]] status_t " + method.name + "(" + arguments;
            h += "    [[nodiscard]] status_t " + method.name + "(const CallOptions& " + freeName("options", method) +
                 ", " + arguments;
            std::string asyncArguments;
            for (const Field& field : method.params) asyncArguments += ", " + paramType(field.type) + " " + field.name;
            asyncArguments += ",\n        std::function<void(status_t";
            for (const Field& field : method.results) asyncArguments += ", " + paramType(field.type);
            asyncArguments += ", const String16&)> " + freeName("done", method) + ") const;\n";
            h += "    [[nodiscard]] status_t " + method.name + "Async(ServiceHost& " + freeName("host", method) +
                 asyncArguments;
            h += "    [[nodiscard]] status_t " + method.name + "Async(ServiceHost& " + freeName("host", method) +
                 ", const CallOptions& " + freeName("options", method) + asyncArguments + "\n";
        }
        h += "private:\n    sp<IBinder> service_;\n};\n";
    }

    // --- the source ------------------------------------------------------

    void source() {
        std::string& s = s_;
        s += "// Generated by quarnel-idl from " + sourceName_ + ": edit that file, not this one.\n";
        s += "#include \"" + headerName_ + "\"\n\n";
        s += "#include <string>\n\n#include \"platform/typed_values.h\"\n\n";
        s += "namespace " + namespace_ + " {\n\n";
        const std::string text = canonicalText(in_);
        s += "// The canonical text of " + sourceName_ + " and its hash.\n";
        s += "const InterfaceDescription kDescription = {\n";
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            s += "    " + literal(text.substr(start, end - start + 1)) + "\n";
            start = end + 1;
        }
        s += "    ,\n    " + literal(descriptionHash(text)) + "};\n\n";
        s += "namespace {\n";
        s += kHelpers;
        for (const Enum& declared : in_.enums) enumHelpers(declared);
        for (const Record& declared : in_.records) recordHelpers(declared);
        // The readers and writers of the object types the methods use.
        std::set<std::string> objects;
        auto collect = [&objects](const std::vector<Method>& methods) {
            for (const Method& method : methods) {
                for (const auto* fields : {&method.params, &method.results}) {
                    for (const Field& field : *fields) {
                        if (field.type.kind == TypeKind::Object) objects.insert(field.type.name);
                    }
                }
            }
        };
        collect(in_.methods);
        for (const Callback& callback : in_.callbacks) collect(callback.methods);
        for (const std::string& name : objects) objectHelpers(name);
        for (const Method& method : in_.methods) methodHelpers(method);
        s += "}  // namespace\n\n";
        s += "const char* errorName(status_t status) {\n";
        for (const Error& error : in_.errors) {
            s += "    if (status == " + error.name + ") return " + literal(error.name) + ";\n";
        }
        if (in_.errors.empty()) s += "    (void)status;\n";
        s += "    return nullptr;\n}\n\n";
        for (const Callback& callback : in_.callbacks) {
            s += "namespace " + lastName(callback.name) + " {\n";
            for (const Method& method : callback.methods) {
                s += "\n";
                writeRequestHelper(method);
            }
            s += "\nnamespace {\n";
            for (const Method& method : callback.methods) methodHelpers(method, true);
            s += "}  // namespace\n\n";
            s += "Service::Service() : LocalObject(String16(kName)) {}\n\n";
            serviceAndClientDefinitions(callback.methods);
            s += "}  // namespace " + lastName(callback.name) + "\n\n";
        }
        s += "Service::Service() : LocalObject(String16(kName), &kDescription) {}\n\n";
        serviceAndClientDefinitions(in_.methods);
        s += "}  // namespace " + namespace_ + "\n";
    }

    // A typed proxy read from and written as an Object entry, never null.
    void objectHelpers(const std::string& name) {
        std::string& s = s_;
        const std::string type = objectType(name);
        s += "\nbool readValue(const Parcel& in, " + type +
             "* value, std::string* problem, const char* path) {\n";
        s += "    sp<IBinder> object;\n";
        s += "    if (!readObject(in, &object, problem, path)) return false;\n";
        s += "    *value = " + type + "(std::move(object));\n";
        s += "    return true;\n}\n\n";
        s += "status_t writeValue(Parcel* out, const " + type + "& value) {\n";
        s += "    return writeObject(out, value.binder());\n}\n";
    }

    // The definitions of Service's and Client's members for `methods`.
    void serviceAndClientDefinitions(const std::vector<Method>& methods) {
        std::string& s = s_;
        for (const Method& method : methods) {
            s += "bool Service::complete" + capitalized(method.name) + "(const sp<PendingReply>& pending" +
                 outParams(method, false) + ") {\n    Parcel reply;\n";
            s += "    const status_t status = writeResultsOf" + capitalized(method.name) + "(&reply" +
                 args(method.results, "out_", "") + ");\n    return status == OK ? pending->complete(OK, reply) : pending->fail(status);\n}\n\n";
        }
        s += R"CPP(status_t Service::onMalformedRequest(uint32_t /*code*/, const String16& message, Parcel* reply) {
    return reply->setError(ERR_BAD_VALUE, message);
}

status_t Service::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                             const CallerInfo& caller) {
    // The header comes first, whatever the code: another interface's codes
    // mean something else.
    std::string problem;
    if (!readHeader(request, kName, &problem)) return onMalformedRequest(code, String16(problem.c_str()), reply);
    Call call(caller, reply);
    switch (code) {
)CPP";
        for (const Method& method : methods) dispatchCase(method);
        s += R"CPP(        default:
            return ERR_UNKNOWN_CODE;
    }
}

)CPP";
        for (const Method& method : methods) clientMethods(method);
    }

    void enumHelpers(const Enum& declared) {
        std::string& s = s_;
        s += "\nbool isValid(" + declared.name + " value) {\n    switch (value) {\n";
        for (const EnumValue& value : declared.values) s += "        case " + declared.name + "::" + value.name + ":\n";
        s += "            return true;\n    }\n    return false;\n}\n\n";
        s += "bool readValue(const Parcel& in, " + declared.name +
             "* value, std::string* problem, const char* path) {\n";
        s += "    int32_t number = 0;\n";
        s += "    if (!readValue(in, &number, problem, path)) return false;\n";
        s += "    *value = static_cast<" + declared.name + ">(number);\n";
        s += "    if (!isValid(*value)) return malformed(problem, path, \"is no value of " + declared.name +
             "\");\n";
        s += "    return true;\n}\n\n";
        s += "status_t writeValue(Parcel* out, " + declared.name + " value) {\n";
        s += "    if (!isValid(value)) return ERR_BAD_VALUE;\n";
        s += "    return out->writeInt32(static_cast<int32_t>(value));\n}\n";
    }

    void recordHelpers(const Record& declared) {
        std::string& s = s_;
        s += "\nbool readValue(const Parcel& in, " + declared.name +
             "* value, std::string* problem, const char* path) {\n";
        s += "    // The fields' own names complete the path of what failed.\n";
        s += "    const std::string prefix = std::string(path) + \".\";\n";
        for (const Field& field : declared.fields) {
            s += "    {\n        const std::string where = prefix + " + literal(field.name) + ";\n";
            emitRead(&s, field.type, "value->" + field.name, "where.c_str()", "        ", 0);
            s += "    }\n";
        }
        s += "    return true;\n}\n\n";
        s += "status_t writeValue(Parcel* out, const " + declared.name + "& value) {\n";
        for (const Field& field : declared.fields) emitWrite(&s, field.type, "value." + field.name, "    ", 0);
        s += "    return OK;\n}\n";
    }

    // In definitions the interface's names get a prefix (in_ for
    // parameters, out_ for results), so that they never meet the generated
    // code's own names.
    static std::string inName(const Field& field) { return "in_" + field.name; }
    static std::string outName(const Field& field) { return "out_" + field.name; }

    std::string inParams(const Method& method) const {
        std::string text;
        for (const Field& field : method.params) text += ", " + paramType(field.type) + " " + inName(field);
        return text;
    }
    std::string outParams(const Method& method, bool pointers) const {
        std::string text;
        for (const Field& field : method.results) {
            text += ", " + (pointers ? cppType(field.type) + "* " : paramType(field.type) + " ") + outName(field);
        }
        return text;
    }
    static std::string args(const std::vector<Field>& fields, const std::string& prefix, const std::string& before) {
        std::string text;
        for (const Field& field : fields) text += ", " + before + prefix + field.name;
        return text;
    }

    // The request of `method`, header and parameters. Public for a callback
    // method (declared in the header), so that a service fanning a call out
    // to many subscribers writes it once, typed.
    void writeRequestHelper(const Method& method) {
        std::string& s = s_;
        s += "status_t writeRequestOf" + capitalized(method.name) + "(Parcel* out" + inParams(method) + ") {\n";
        s += "    if (status_t status = out->writeInterfaceToken(String16(kName)); status != OK) return status;\n";
        for (const Field& field : method.params) emitWrite(&s, field.type, inName(field), "    ", 0);
        s += "    return OK;\n}\n";
    }

    void methodHelpers(const Method& method, bool publicRequest = false) {
        std::string& s = s_;
        const std::string name = capitalized(method.name);
        s += "\n// " + signature(method) + "\n";
        if (!publicRequest) {
            writeRequestHelper(method);
            s += "\n";
        }
        s += "bool readRequestOf" + name + "(const Parcel& in";
        for (const Field& field : method.params) s += ", " + cppType(field.type) + "* " + inName(field);
        s += ", std::string* problem) {\n";
        for (const Field& field : method.params) {
            emitRead(&s, field.type, "(*" + inName(field) + ")", literal(field.name), "    ", 0);
        }
        s += "    return expectEnd(in, problem, false);\n}\n\n";
        s += "status_t writeResultsOf" + name + "(Parcel* " + (method.results.empty() ? "/*out*/" : "out") +
             outParams(method, false) + ") {\n";
        for (const Field& field : method.results) emitWrite(&s, field.type, outName(field), "    ", 0);
        s += "    return OK;\n}\n\n";
        s += "bool readResultsOf" + name + "(const Parcel& in" + outParams(method, true) + ", std::string* problem) {\n";
        for (const Field& field : method.results) {
            emitRead(&s, field.type, "(*" + outName(field) + ")", literal(field.name), "    ", 0);
        }
        s += "    return expectEnd(in, problem, true);\n}\n";
    }

    void dispatchCase(const Method& method) {
        std::string& s = s_;
        const std::string name = capitalized(method.name);
        const std::string indent = "            ";
        s += "        case k" + name + ": {\n";
        for (const Field& field : method.params) {
            s += indent + cppType(field.type) + " " + inName(field) + initializer(field.type) + ";\n";
        }
        s += indent + "if (!readRequestOf" + name + "(request" + args(method.params, "in_", "&") + ", &problem)) {\n";
        s += indent + "    return onMalformedRequest(code, String16(problem.c_str()), reply);\n";
        s += indent + "}\n";
        for (const Field& field : method.results) {
            s += indent + cppType(field.type) + " " + outName(field) + initializer(field.type) + ";\n";
        }
        s += indent + "const status_t status = " + method.name + "(call" + args(method.params, "in_", "") +
             args(method.results, "out_", "&") + ");\n";
        s += indent + "// After deferReply() the reply written here is dropped.\n";
        s += indent + "if (status != OK) return status;\n";
        s += indent + "return writeResultsOf" + name + "(reply" + args(method.results, "out_", "") + ");\n";
        s += "        }\n";
    }

    void clientMethods(const Method& method) {
        std::string& s = s_;
        const std::string name = capitalized(method.name);
        std::string params = inParams(method) + outParams(method, true) + ", String16* message";
        s += "status_t Client::" + method.name + "(" + params.substr(2) + ") const {\n";
        s += "    return " + method.name + "(CallOptions{}" + args(method.params, "in_", "") +
             args(method.results, "out_", "") + ", message);\n}\n\n";
        s += "status_t Client::" + method.name + "(const CallOptions& options" + params + ") const {\n";
        s += "    Parcel request;\n    Parcel reply;\n";
        s += "    status_t status = service_ ? writeRequestOf" + name + "(&request" + args(method.params, "in_", "") +
             ") : ERR_BAD_VALUE;\n";
        s += "    if (status == OK) status = service_->invoke(k" + name + ", request, &reply, options);\n";
        s += "    String16 said = reply.errorMessage();\n";
        if (!method.results.empty()) {
            s += "    // The results reach the caller only when all of them were read.\n";
        }
        for (const Field& field : method.results) {
            s += "    " + cppType(field.type) + " read_" + field.name + initializer(field.type) + ";\n";
        }
        s += "    std::string problem;\n";
        s += "    if (status == OK && !readResultsOf" + name + "(reply" + args(method.results, "read_", "&") +
             ", &problem)) {\n";
        s += "        status = ERR_BAD_VALUE;\n";
        s += "        said = String16((\"reply: \" + problem).c_str());\n";
        s += "    }\n";
        if (!method.results.empty()) {
            s += "    if (status == OK) {\n";
            for (const Field& field : method.results) {
                s += "        if (" + outName(field) + " != nullptr) *" + outName(field) + " = std::move(read_" +
                     field.name + ");\n";
            }
            s += "    }\n";
        }
        s += "    if (message != nullptr) *message = status == OK ? String16() : said;\n";
        s += "    return status;\n}\n\n";

        std::string doneType = "std::function<void(status_t";
        for (const Field& field : method.results) doneType += ", " + paramType(field.type);
        doneType += ", const String16&)>";
        s += "status_t Client::" + method.name + "Async(ServiceHost& host" + inParams(method) + ",\n";
        s += "        " + doneType + " done) const {\n";
        s += "    return " + method.name + "Async(host, CallOptions{}" + args(method.params, "in_", "") +
             ", std::move(done));\n}\n\n";
        s += "status_t Client::" + method.name + "Async(ServiceHost& host, const CallOptions& options" +
             inParams(method) + ",\n";
        s += "        " + doneType + " done) const {\n";
        s += "    if (!service_) return ERR_BAD_VALUE;\n";
        s += "    Parcel request;\n";
        s += "    if (status_t status = writeRequestOf" + name + "(&request" + args(method.params, "in_", "") +
             "); status != OK) {\n        return status;\n    }\n";
        s += "    return host.invokeAsync(service_, k" + name + ", request, options,\n";
        s += "        [done = std::move(done)](status_t status, const Parcel& reply) {\n";
        for (const Field& field : method.results) {
            s += "            " + cppType(field.type) + " read_" + field.name + initializer(field.type) + ";\n";
        }
        s += "            String16 said = reply.errorMessage();\n";
        s += "            std::string problem;\n";
        s += "            if (status == OK && !readResultsOf" + name + "(reply" + args(method.results, "read_", "&") +
             ", &problem)) {\n";
        s += "                status = ERR_BAD_VALUE;\n";
        s += "                said = String16((\"reply: \" + problem).c_str());\n";
        for (const Field& field : method.results) {
            s += "                read_" + field.name + " = " + cppType(field.type) + initializer(field.type) + ";\n";
        }
        s += "            }\n";
        s += "            done(status" + args(method.results, "read_", "") + ", said);\n";
        s += "        });\n}\n\n";
    }

    // The platform's readers and writers of typed values, which the
    // generated readers of enums, records and objects overload.
    static constexpr const char* kHelpers = R"CPP(
using ::quarnel::typed::expectEnd;
using ::quarnel::typed::malformed;
using ::quarnel::typed::readCount;
using ::quarnel::typed::readFailed;
using ::quarnel::typed::readHeader;
using ::quarnel::typed::readObject;
using ::quarnel::typed::readValue;
using ::quarnel::typed::writeCount;
using ::quarnel::typed::writeObject;
using ::quarnel::typed::writeValue;
)CPP";

    const Interface& in_;
    std::string sourceName_;
    std::string headerName_;
    std::string namespace_;
    std::string h_;
    std::string s_;
};

}  // namespace

bool generate(const Interface& interface, const std::string& sourceName, const std::string& headerName,
              GeneratedCode* code, Diagnostic* error) {
    return Generator(interface, sourceName, headerName).run(code, error);
}

}  // namespace quarnel::idl
