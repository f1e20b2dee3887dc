// SPDX-License-Identifier: Apache-2.0
// The entry routine: option scanning, command dispatch, the usage text and
// the check command.
#include <string.h>
#include <unistd.h>

#include "tool/commands.h"

namespace quarnel {

void printUsage(TextOutput& out) {
    out << "Usage: quarnel [-h|-?]\n"
           "       quarnel list\n"
           "       quarnel check SERVICE\n"
           "       quarnel call SERVICE CODE [i32 INT | s16 STR] ...\n"
           "Options:\n"
           "   i32: Write the integer INT into the send parcel.\n"
           "   s16: Write the UTF-16 string STR into the send parcel.\n";
}

int finishOutput(int status, TextOutput& out, TextOutput& err) {
    out.flush();
    if (const int error = out.error(); error != 0) {
        err << "quarnel: cannot write to standard output: " << strerror(error) << "\n";
        return kExitOutput;
    }
    return status;
}

void reportLostManager(RunState& run, status_t why) {
    run.err << "quarnel: Lost the service manager: " << statusToString(why) << "\n";
    run.status = kExitNoManager;
}

void runCheck(RunState& run) {
    ++run.cursor;
    if (!run.hasWord()) {
        run.err << "quarnel: No service specified for check\n";
        run.status = kExitUsage;
        printUsage(run.out);
        return;
    }
    // Only the registry is asked; the service itself is not contacted.
    const char* name = run.word();
    sp<IBinder> service;
    const status_t found = findNamed(run, name, &service);
    if (found != OK && found != ERR_NOT_FOUND) {
        reportLostManager(run, found);
        return;
    }
    run.out << "Service " << name << (service ? ": found\n" : ": not found\n");
}

const char* firstLookupName(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "check") == 0) return argv[2];
    // A call without its code stops at the command line, asking nothing.
    if (argc >= 4 && strcmp(argv[1], "call") == 0) return argv[2];
    return nullptr;
}

status_t findNamed(RunState& run, const char* name, sp<IBinder>* service) {
    if (run.first != nullptr && run.first->name == name) {
        *service = run.first->service;
        const status_t found = run.first->found;
        run.first = nullptr;  // taken once
        return found;
    }
    return run.manager->findService(String16(name), service);
}

int runTool(int argc, char** argv, const sp<ServiceRegistry>& manager, TextOutput& out,
            TextOutput& err, const FirstLookup* first) {
    if (!manager) {
        err << "quarnel: Unable to get default service manager!\n";
        return kExitNoManager;
    }
    RunState run(manager, argc, argv, out, err);
    run.first = first;

    // optind = 0 makes glibc's getopt start afresh, so that every run scans
    // its own command line. The leading '+' stops the scan at the command
    // word whatever the environment says, so words after it, such as the
    // "-5" of "i32 -5", are never taken for options. 'h', '?' and every
    // unknown option (which getopt reports as '?') all ask for the usage text.
    optind = 0;
    while (getopt(argc, argv, "+h?") >= 0) run.wantsUsage = true;
    run.cursor = optind;

    if (!run.hasWord() || run.wantsUsage) {
        printUsage(out);
        return run.status;
    }
    const char* command = run.word();
    if (strcmp(command, "check") == 0) {
        runCheck(run);
    } else if (strcmp(command, "list") == 0) {
        runList(run);
    } else if (strcmp(command, "call") == 0) {
        runCall(run);
    } else {
        err << "quarnel: Unknown command " << command << "\n";
        run.status = kExitUsage;
        printUsage(out);
        return run.status;
    }
    if (run.wantsUsage) printUsage(out);
    return run.status;
}

}  // namespace quarnel
