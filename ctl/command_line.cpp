// SPDX-License-Identifier: Apache-2.0
// quarnelctl's command line: the command table, the options, --help and
// --version.
#include <cstring>

#include "ctl/ctl.h"

namespace quarnel::ctl {
namespace {

constexpr Command kCommands[] = {
    {"list", "[--json]",
     "every registered name with its interface, owner pid and uid, and whether it describes itself",
     kOptionJson, 0, 0, runList},
    {"status", "SERVICE [--json]", "one service: interface, pid, uid, handle, endpoint, description hash",
     kOptionJson, 1, 1, runStatus},
    {"wait", "[--timeout SECONDS] NAME...", "waits until every NAME is registered", kOptionTimeout, 1,
     SIZE_MAX, runWait},
    {"watch", "[--json]", "one line per registration and removal, until interrupted",
     kOptionJson, 0, 0, runWatch},
    {"describe", "SERVICE [--json]", "the interface description the service sends", kOptionJson, 1, 1,
     runDescribe},
    {"call", "SERVICE METHOD [NAME=VALUE...] [--args JSON|-] [--json] [--timeout SECONDS] [--follow [--count N]]",
     "calls a method by name, arguments checked against the description; --follow prints the calls its "
     "listeners receive",
     kOptionJson | kOptionArgs | kOptionTimeout | kOptionFollow, 2, SIZE_MAX, runCall},
};

void usage(TextOutput& out) {
    out << "usage: quarnelctl COMMAND [OPTIONS] [ARGUMENTS]\n\ncommands:\n";
    for (const Command& command : kCommands) {
        out << "  " << command.name << " " << command.synopsis << "\n      " << command.summary
            << "\n";
    }
    out << "\noptions:\n"
           "  --json               JSON output: one document, or one object per line for watch\n"
           "  --timeout SECONDS    wait at most this long (decimal, up to 3 digits after a point)\n"
           "  --args JSON|-        call: the arguments as one JSON object; - reads it from standard input\n"
           "  --follow             call: pass a listener for each object parameter and print its calls\n"
           "  --count N            call --follow: stop after N calls\n"
           "  -h, --help           this text\n"
           "  --version            the version\n"
           "\nThe registry is the one quarnel(1) uses (QUARNEL_REGISTRY, else the default).\n";
}

int usageError(TextOutput& err, const std::string& message) {
    err << "quarnelctl: " << message << "\n";
    err << "Try 'quarnelctl --help'.\n";
    return kExitUsage;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Flushes `out` and turns a failed write into kExitFailure.
int finish(int status, TextOutput& out, TextOutput& err) {
    out.flush();
    if (const int error = out.error(); error != 0) {
        err << "quarnelctl: cannot write to standard output: " << strerror(error) << "\n";
        return kExitFailure;
    }
    return status;
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

void complain(Invocation& invocation, const std::string& message) {
    invocation.err << "quarnelctl: " << message << "\n";
}

// Worked example: "2.5" reads whole 2, then one fraction digit 5, which is scaled to 500, giving
// 2500 ms. "3." fails because no digit follows the point, and ".5" fails because it does not start
// with a digit. "1.2345" stops after three fraction digits, leaves '5' unread and fails. `*value`
// is written only on success.
bool readSeconds(const char* text, std::chrono::milliseconds* value) {
    int64_t whole = 0;
    const char* p = text;
    if (!isDigit(*p)) return false;
    for (; isDigit(*p); ++p) {
        whole = whole * 10 + (*p - '0');
        // Checked after every digit, so whole never exceeds kMaxTimeoutSeconds (about 3.2e9). That
        // keeps both whole * 10 and whole * 1000 + millis well inside int64_t.
        if (whole > kMaxTimeoutSeconds) return false;
    }
    int64_t millis = 0;
    if (*p == '.') {
        ++p;
        int digits = 0;
        for (; isDigit(*p) && digits < 3; ++p, ++digits) millis = millis * 10 + (*p - '0');
        if (digits == 0) return false;
        for (; digits < 3; ++digits) millis *= 10;
    }
    if (*p != '\0') return false;
    *value = std::chrono::milliseconds(whole * 1000 + millis);
    return true;
}

int runCtl(int argc, char** argv, TextOutput& out, TextOutput& err) {
    // Positional initialisation in member order: out, err, no --json, no timeout, no --args, no
    // --follow, count 0 (none given), no arguments.
    Invocation invocation{out, err, false, std::nullopt, std::nullopt, false, 0, {}};
    const Command* command = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // A word is positional after "--", when it is empty, when it does not start with '-', or
        // when it is exactly "-". The first positional word picks the command, so options may come
        // before it, as in "quarnelctl --json list".
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            if (command == nullptr) {
                for (const Command& known : kCommands) {
                    // No break is needed: command names are distinct, so at most one entry
                    // matches.
                    if (word == known.name) command = &known;
                }
                // An unknown command word fails at once, before any later words are looked at.
                if (command == nullptr) return usageError(err, "unknown command " + word);
            } else {
                invocation.arguments.push_back(word);
            }
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
        } else if (word == "-h" || word == "--help") {
            // --help and --version end parsing where they stand: later words are never checked,
            // while any error in an earlier word has already returned.
            usage(out);
            return finish(kExitSuccess, out, err);
        } else if (word == "--version") {
            // Adjacent string literals concatenate, so QUARNEL_VERSION must expand to a string
            // literal.
            out << "quarnelctl (quarnel) " QUARNEL_VERSION "\n";
            return finish(kExitSuccess, out, err);
        } else if (word == "--json") {
            invocation.json = true;
        } else if (word == "--timeout" || word.starts_with("--timeout=")) {
            const char* value = nullptr;
            if (word == "--timeout") {
                if (i + 1 >= argc) return usageError(err, "--timeout needs a value");
                value = argv[++i];
            } else {
                // "--timeout=" with nothing after it leaves an empty value, which readSeconds
                // rejects because it does not start with a digit.
                value = argv[i] + std::strlen("--timeout=");
            }
            std::chrono::milliseconds timeout{};
            if (!readSeconds(value, &timeout)) {
                return usageError(err, std::string("invalid --timeout ") + value);
            }
            invocation.timeout = timeout;
        } else if (word == "--args" || word.starts_with("--args=")) {
            if (word == "--args") {
                if (i + 1 >= argc) return usageError(err, "--args needs a value");
                invocation.args = argv[++i];
            } else {
                // The text is stored as given. "-" is only later taken as standard input by the
                // command, and "--args=" stores an empty string that still counts as given.
                invocation.args = word.substr(std::strlen("--args="));
            }
        } else if (word == "--follow") {
            invocation.follow = true;
        } else if (word == "--count" || word.starts_with("--count=")) {
            std::string value;
            if (word == "--count") {
                if (i + 1 >= argc) return usageError(err, "--count needs a value");
                value = argv[++i];
            } else {
                value = word.substr(std::strlen("--count="));
            }
            uint64_t count = 0;
            // The limit of nine digits keeps count below 1e9, so the accumulation cannot overflow.
            // Validity is tracked through the loop and judged afterwards, so "12a" is rejected.
            bool valid = !value.empty() && value.size() <= 9;
            for (const char c : value) {
                valid = valid && isDigit(c);
                count = count * 10 + static_cast<uint64_t>(c - '0');
            }
            // Zero is refused because Invocation uses 0 to mean no --count was given.
            if (!valid || count == 0) return usageError(err, "invalid --count " + value);
            invocation.count = count;
        } else {
            return usageError(err, "unknown option " + word);
        }
    }
    if (command == nullptr) return usageError(err, "no command given");
    // The checks against the command's option mask wait until the whole line is read, because
    // options may precede the command word. For example, "--json wait X" fails here because wait
    // lacks kOptionJson.
    if (invocation.json && (command->options & kOptionJson) == 0) {
        return usageError(err, std::string(command->name) + " takes no --json");
    }
    if (invocation.timeout && (command->options & kOptionTimeout) == 0) {
        return usageError(err, std::string(command->name) + " takes no --timeout");
    }
    if (invocation.args && (command->options & kOptionArgs) == 0) {
        return usageError(err, std::string(command->name) + " takes no --args");
    }
    if (invocation.follow && (command->options & kOptionFollow) == 0) {
        return usageError(err, std::string(command->name) + " takes no --follow");
    }
    // Since 0 is never accepted as a value, a nonzero count here always means --count was given.
    if (invocation.count != 0 && !invocation.follow) return usageError(err, "--count needs --follow");
    const size_t count = invocation.arguments.size();
    // Example: "status" with no service fails with "status needs SERVICE [--json]".
    if (count < command->minArguments) {
        return usageError(err, std::string(command->name) + " needs " + command->synopsis);
    }
    if (count > command->maxArguments) {
        // The word at index maxArguments is the first one too many. For example, "list foo"
        // reports "unexpected argument foo", since list allows 0 arguments.
        return usageError(err, "unexpected argument " + invocation.arguments[command->maxArguments]);
    }
    // Even a successful command becomes kExitFailure here if flushing standard output fails.
    return finish(command->run(invocation), out, err);
}

}  // namespace quarnel::ctl
