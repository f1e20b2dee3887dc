// SPDX-License-Identifier: Apache-2.0
// The quarnel command-line tool: the run-wide state and the command routines.
//
// A run is one pass over the command line: runTool() scans the options,
// picks a command by its word and runs it. The commands read the command
// line through one shared cursor in RunState, print results to `out` and
// diagnostics to `err`, and leave their outcome in RunState::status and
// RunState::wantsUsage. Nothing here exits the process or throws.
#pragma once

#include <cstdint>

#include "platform/ipc.h"
#include "platform/text.h"

namespace quarnel {

// Exit statuses of the tool.
inline constexpr int kExitSuccess = 0;
// Misuse of the command line, or a called service that does not exist.
inline constexpr int kExitUsage = 10;
// The service manager cannot be obtained, or was lost during the run.
inline constexpr int kExitNoManager = 20;
// Standard output could not be written; overrides the other statuses.
inline constexpr int kExitOutput = 30;

// A lookup made with the manager, before the run (see firstLookupName()):
// the name's word in argv, and what findService() gave for it.
struct FirstLookup {
    const char* name = nullptr;
    sp<IBinder> service;
    status_t found = OK;
};

// The state of one run, handed to every command routine.
struct RunState {
    RunState(const sp<ServiceRegistry>& registry, int count, char** words, TextOutput& output,
             TextOutput& errors)
        : manager(registry), argc(count), argv(words), out(output), err(errors) {}

    // Whether a word stands under the cursor.
    bool hasWord() const { return cursor < argc; }
    // The word under the cursor. Requires hasWord().
    const char* word() const { return argv[cursor]; }

    const sp<ServiceRegistry>& manager;  // never null once a command runs
    int argc;
    char** argv;       // the caller's; read, never modified
    int cursor = 0;    // index of the next unread word; only ever moves forward
    int status = kExitSuccess;
    bool wantsUsage = false;  // print the usage text when the command returns
    TextOutput& out;
    TextOutput& err;
    const FirstLookup* first = nullptr;  // taken by the command that looks its name up
};

// Runs the tool over `argv` (argv[0] is the program's name) against
// `manager`, writing results to `out` and diagnostics to `err`, and returns
// the exit status. A null manager gives one line on `err` and
// kExitNoManager. Options are scanned with getopt, which is reset first, so
// runTool may be called many times in one process; scanning stops at the
// first word that is not an option, and getopt writes its own diagnostic for
// an unknown option to the process's standard error.
// `first`, when given, is the lookup of the name that the command line
// starts with (firstLookupName()), made with the manager.
int runTool(int argc, char** argv, const sp<ServiceRegistry>& manager, TextOutput& out,
            TextOutput& err, const FirstLookup* first = nullptr);

// The name a run looks up first, when the command line is plainly `check
// NAME` or `call NAME CODE ...` (no option before the command): the word in
// argv, which the run's check or call will look up before anything else.
// Null otherwise. It prints nothing, so the run's own scan says everything.
const char* firstLookupName(int argc, char** argv);

// findService() of the word `name` (in argv), or the lookup made before
// the run when it was of that word.
status_t findNamed(RunState& run, const char* name, sp<IBinder>* service);

// Ends a run whose status is `status`: flushes `out` and, when anything
// written to it was lost, says why on `err` and returns kExitOutput.
int finishOutput(int status, TextOutput& out, TextOutput& err);

// Reports a registry that stopped answering during the run (`why` is the
// failed request's status) and sets the status to kExitNoManager.
void reportLostManager(RunState& run, status_t why);

// Writes the seven-line usage text.
void printUsage(TextOutput& out);

// The commands. Each requires the cursor on its command word and a non-null
// manager, and leaves the cursor after the last word it consumed.
void runCheck(RunState& run);
void runList(RunState& run);
void runCall(RunState& run);

// Asks `object` for its interface name with the interface query
// transaction. Returns the empty string when `object` is null (nothing is
// sent) or the query fails; the failing status is not reported.
String16 queryInterfaceName(sp<IBinder> object);
// queryInterfaceName() of each of `objects`, asked of all at once (see
// invokeEach()), in order.
Vector<String16> queryInterfaceNames(const Vector<sp<IBinder>>& objects);
// The most names `list` looks up and asks about at once.
inline constexpr size_t kListWindow = 128;

// Turns UTF-16 text into printable 8-bit text, one byte per code unit:
// printable ASCII (32..126) is kept, a NUL code unit is dropped, and every
// other code unit (controls 1..31 and 127, everything from 128 up, each half
// of a surrogate pair) becomes '?'. Text from a service can therefore never
// reach the terminal as a control sequence or break a line in two.
String8 narrowToAscii(const String16& text);

// Encodes the `intent` argument group: requires the cursor on the word
// "intent", consumes the key=value words after it (stopping before a word
// with no key), and appends the seven-value intent record to `request`,
// whole or not at all. Returns OK, or the status of the write that failed
// (ERR_TOO_LARGE when the record does not fit), `request` then unchanged.
[[nodiscard]] status_t encodeIntent(RunState& run, Parcel& request);

// Appends `text` as a string when present, or the integer -1 when `text` is
// null. Returns the write's status.
[[nodiscard]] status_t writeNullableString(Parcel& parcel, const char* text);

// Reads a decimal number the way atoi does: leading white space, an optional
// sign, then digits up to the first non-digit; text that holds no number
// gives 0. Unlike atoi it is defined for every input: a value below
// INT32_MIN gives INT32_MIN and one above INT32_MAX gives INT32_MAX.
// Requires non-null `text`.
int32_t readNumber(const char* text);
// Reads a transaction code as readNumber() reads a number, but as an
// unsigned 32-bit value: 0 to UINT32_MAX as they are, larger values as
// UINT32_MAX, and a negative number (read by readNumber()) modulo 2^32.
uint32_t readCode(const char* text);

}  // namespace quarnel
