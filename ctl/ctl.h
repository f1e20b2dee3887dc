// SPDX-License-Identifier: Apache-2.0
// quarnelctl: a companion to quarnel for people and scripts. One run is
// one command: the command word first, then its options and arguments.
// Each command is an entry of a table (name, synopsis, options taken,
// routine), so that new commands are added as entries; --help lists the
// table. Library code: nothing here exits the process or throws.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "platform/text_output.h"

namespace quarnel::ctl {

// Exit statuses, documented in quarnelctl(1).
inline constexpr int kExitSuccess = 0;
// The registry cannot be reached, or was lost or ended a watch; a request
// failed; standard output could not be written.
inline constexpr int kExitFailure = 1;
// A command line that does not parse.
inline constexpr int kExitUsage = 2;
// `wait`: the timeout passed before every name was registered.
inline constexpr int kExitTimedOut = 3;
// `status`, `describe`, `call`: no service of that name is registered.
inline constexpr int kExitNotFound = 4;
// `call`: the service answered with a failure, its own error or a
// platform status.
inline constexpr int kExitCallFailed = 5;
// `describe`, `call`: the service has no interface description.
inline constexpr int kExitNoDescription = 6;

// The options a command accepts.
enum Option : unsigned {
    kOptionJson = 1u << 0,
    kOptionTimeout = 1u << 1,
    kOptionArgs = 1u << 2,
    kOptionFollow = 1u << 3,
};

// One run's parsed command line and its streams.
struct Invocation {
    TextOutput& out;
    TextOutput& err;
    bool json = false;
    std::optional<std::chrono::milliseconds> timeout;
    // --args: a JSON object of arguments, or "-" for standard input.
    std::optional<std::string> args;
    // call --follow, and --count N (0 for none given).
    bool follow = false;
    uint64_t count = 0;
    std::vector<std::string> arguments;
};

struct Command {
    const char* name;
    // What follows the name in the usage line.
    const char* synopsis;
    // One line for --help.
    const char* summary;
    unsigned options;
    // The least and most arguments after the command word.
    size_t minArguments;
    size_t maxArguments;
    int (*run)(Invocation& invocation);
};

// The commands, in the order --help lists them.
std::span<const Command> commands();

// Runs quarnelctl over `argv` (argv[0] is the program's name) against the
// registry of registryPath(), writing to `out` and `err`; returns the exit
// status.
int runCtl(int argc, char** argv, TextOutput& out, TextOutput& err);

// Reads a number of seconds: digits, optionally a point and up to three
// more digits, at most kMaxTimeoutSeconds. False for anything else.
inline constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;
[[nodiscard]] bool readSeconds(const char* text, std::chrono::milliseconds* value);

// The commands on the registry's names (names.cpp).
int runList(Invocation& invocation);
int runStatus(Invocation& invocation);
int runWait(Invocation& invocation);
int runWatch(Invocation& invocation);
// The commands on a service's description (described.cpp).
int runDescribe(Invocation& invocation);
int runCall(Invocation& invocation);

// Text of a name or an interface for a terminal: every unit outside
// printable ASCII escaped as in a parcel dump.
std::string printable(const String16& text);

// Writes "quarnelctl: " and `message` on the error stream.
void complain(Invocation& invocation, const std::string& message);

}  // namespace quarnel::ctl
