// SPDX-License-Identifier: Apache-2.0
// Quoting of UTF-16 text as printable ASCII, as the dump of a Parcel and
// registryd's log lines show text: nothing another process sends can reach
// a terminal or a log as a control sequence or a line of its own.
// docs/parcel.md gives the table of escapes.
//
//   aout << "registered " << quoted(name) << "\n";   // name in quotes, escaped
#pragma once

#include <cstdint>
#include <string>

#include "platform/strings.h"

namespace quarnel {

// Appends the `digits` lowest hex digits of `value`, lower case.
void appendHex(std::string* out, uint32_t value, int digits);

// Appends one code unit: `"` and `\` after a backslash; other printable
// ASCII as itself; newline, carriage return and tab as \n, \r, \t; other
// units below 0x20 and 0x7f as \xHH; 0x80 and above as \uHHHH. Hex digits
// are lower case.
void appendEscaped(std::string* out, char16_t unit);

// The text in double quotes, every unit escaped.
std::string quoted(const String16& text);

}  // namespace quarnel
