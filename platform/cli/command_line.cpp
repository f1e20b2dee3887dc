// SPDX-License-Identifier: Apache-2.0
#include "platform/cli/command_line.h"

#include <vector>

#include "platform/text_output.h"

namespace quarnel {
namespace {

// 'h' is also the short option in getopt's option string, so -h and --help take the same branch;
// 0x100 lies above any option letter and below the 0x200 that programs' own values start at.
constexpr int kHelp = 'h';
constexpr int kVersion = 0x100;

}  // namespace

int scanCommandLine(int argc, char** argv, const CommandLine& line,
                    const std::function<void(int, const char*)>& onOption) {
    // getopt_long needs a table ending in an all-zero entry, so the program's options are copied
    // and --help, --version and that terminator are appended.
    std::vector<option> options(line.options.begin(), line.options.end());
    options.push_back({"help", no_argument, nullptr, kHelp});
    options.push_back({"version", no_argument, nullptr, kVersion});
    options.push_back({nullptr, 0, nullptr, 0});
    // opterr = 0 stops getopt from printing its own messages so the ones below are the only ones;
    // resetting optind makes a repeated scan start again at argv[1].
    opterr = 0;
    optind = 1;
    // The leading '+' stops scanning at the first non-option word, which the check after the loop
    // then rejects.
    for (int c; (c = getopt_long(argc, argv, "+h", options.data(), nullptr)) != -1;) {
        if (c == kHelp) {
            aout << line.usage;
            return 0;
        }
        if (c == kVersion) {
            aout << line.name << " (quarnel) " QUARNEL_VERSION "\n";
            return 0;
        }
        if (c != '?') {
            if (onOption) onOption(c, optarg);
            continue;
        }
        // When an option lacks its value, getopt puts that option's val in optopt; for an unknown
        // long option optopt is 0, so nothing is matched.
        const char* missing = nullptr;
        for (const option& known : line.options) {
            if (optopt != 0 && known.val == optopt) missing = known.name;
        }
        if (missing != nullptr) {
            aerr << line.name << ": --" << missing << " needs a value\n" << line.usage;
        } else {
            aerr << line.name << ": unknown option " << argv[optind - 1] << "\n" << line.usage;
        }
        return 2;
    }
    // Any word left over is an argument, and these programs take none.
    if (optind < argc) {
        aerr << line.name << ": unexpected argument " << argv[optind] << "\n" << line.usage;
        return 2;
    }
    return -1;
}

}  // namespace quarnel
