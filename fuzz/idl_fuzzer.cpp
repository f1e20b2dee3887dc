// SPDX-License-Identifier: Apache-2.0
// Fuzzes the interface description parser with arbitrary text, as
// quarnel-idl reads a file and a tool reads a description from a service.
//
// Properties:
//   - parsing never crashes, reads out of bounds or recurses without end;
//   - a description that parses has a canonical text that parses again to
//     the same canonical text, holds no control characters but newlines,
//     and hashes as descriptionHash() of that text;
//   - comparing an interface with itself finds no change at all;
//   - generating code from it either works or says why, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "idl/generator.h"
#include "idl/interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarnel::idl;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Interface interface;
    Diagnostic error;
    if (!parse(text, &interface, &error)) {
        FUZZ_CHECK(error.line >= 1 && error.column >= 1 && !error.message.empty());
        return 0;
    }
    const std::string canonical = canonicalText(interface);
    Interface again;
    FUZZ_CHECK(parse(canonical, &again, &error));
    FUZZ_CHECK(canonicalText(again) == canonical);
    for (const char c : canonical) FUZZ_CHECK(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
    FUZZ_CHECK(descriptionHash(canonical).size() == 8 + 16);
    FUZZ_CHECK(compare(interface, again).empty());
    GeneratedCode code;
    Diagnostic why;
    if (!generate(interface, "fuzz.qidl", "fuzz.qidl.h", &code, &why)) {
        FUZZ_CHECK(why.line >= 1 && why.column >= 1 && !why.message.empty());
    } else {
        FUZZ_CHECK(code.header.find("namespace ") != std::string::npos && !code.source.empty());
    }
    return 0;
}
