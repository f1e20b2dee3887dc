// SPDX-License-Identifier: Apache-2.0
// The command lines of this tree's daemons and helpers (quarnel's own are
// its own business): each program's options, and --help and --version,
// scanned with getopt_long.
#pragma once

#include <functional>
#include <getopt.h>
#include <span>

namespace quarnel {

struct CommandLine {
    // The program's name in messages and in the --version line.
    const char* name;
    // The usage text, ending in a newline.
    const char* usage;
    // The program's own options, long only, each with a `val` of 0x200 or
    // more (apart from the letters and codes getopt returns); the callback
    // gets that `val`.
    std::span<const option> options = {};
};

// Scans `argv`, calling onOption(val, optarg) for each of the program's
// own options. Returns -1 when the program goes on, else the status to exit
// with: 0 after --help (the usage) or --version ("NAME (quarnel) VERSION"),
// both on standard output; 2 after an unknown option, an option without its
// value, or an argument (these programs take none), each reported in one
// line followed by the usage on standard error.
int scanCommandLine(int argc, char** argv, const CommandLine& line,
                    const std::function<void(int, const char*)>& onOption = {});

}  // namespace quarnel
