// SPDX-License-Identifier: Apache-2.0
// The C++ code generator: a header and a source file for one interface
// (docs/idl.md, "Generated C++").
#pragma once

#include <string>

#include "idl/interface.h"

namespace quarnel::idl {

struct GeneratedCode {
    std::string header;
    std::string source;
};

// Generates the code for `interface`, read from a file named `sourceName`
// (for the comments), whose header the source includes as `headerName`.
// False with `*error` set, placed in the text parsed, when the interface
// uses names that would collide in C++, or when its canonical text is
// longer than a reader of descriptions takes.
[[nodiscard]] bool generate(const Interface& interface, const std::string& sourceName,
                            const std::string& headerName, GeneratedCode* code, Diagnostic* error);

}  // namespace quarnel::idl
