// SPDX-License-Identifier: Apache-2.0
// The call command: one transaction built from typed argument words.
#include <string.h>

#include "tool/commands.h"

namespace quarnel {

namespace {

// Reports an argument error that ends the argument loop; the transaction is
// still sent with the values written before it.
void argumentError(RunState& run, const char* message, const char* word, bool usage) {
    run.err << "quarnel: " << message << word << "\n";
    run.status = kExitUsage;
    if (usage) run.wantsUsage = true;
}

// Fills `request` from the argument words under the cursor, stopping at the
// first error.
void writeArguments(RunState& run, Parcel& request) {
    while (run.hasWord()) {
        const char* kind = run.word();
        status_t written = OK;
        if (strcmp(kind, "i32") == 0) {
            ++run.cursor;
            if (!run.hasWord()) {
                argumentError(run, "no integer supplied for 'i32'", "", true);
                return;
            }
            written = request.writeInt32(readNumber(run.word()));
            ++run.cursor;
        } else if (strcmp(kind, "s16") == 0) {
            ++run.cursor;
            if (!run.hasWord()) {
                argumentError(run, "no string supplied for 's16'", "", true);
                return;
            }
            written = request.writeString16(String16(run.word()));
            ++run.cursor;
        } else if (strcmp(kind, "null") == 0) {
            ++run.cursor;
            written = request.writeStrongBinder(nullptr);
        } else if (strcmp(kind, "intent") == 0) {
            written = encodeIntent(run, request);
        } else {
            argumentError(run, "unknown option ", kind, true);
            return;
        }
        // The request has a size limit; a value that does not fit is
        // reported rather than silently left out of what is sent.
        if (written != OK) {
            run.err << "quarnel: no room in the request for '" << kind << "'\n";
            run.status = kExitUsage;
            return;
        }
    }
}

}  // namespace

void runCall(RunState& run) {
    ++run.cursor;
    if (!run.hasWord()) {
        run.err << "quarnel: No service specified for call\n";
        run.status = kExitUsage;
        printUsage(run.out);
        return;
    }
    if (run.cursor + 1 >= run.argc) {
        run.err << "quarnel: No code specified for call\n";
        run.status = kExitUsage;
        printUsage(run.out);
        return;
    }

    const char* serviceName = run.word();
    sp<IBinder> service;
    const status_t found = findNamed(run, serviceName, &service);
    if (found != OK && found != ERR_NOT_FOUND) {
        reportLostManager(run, found);
        return;
    }
    ++run.cursor;
    // The interface query reaches the service before the call itself, and a
    // service that cannot name its interface is treated as absent.
    const String16 interfaceName = queryInterfaceName(service);
    const uint32_t code = readCode(run.word());
    ++run.cursor;
    if (!service || interfaceName.empty()) {
        run.err << "quarnel: Service " << serviceName << " does not exist\n";
        run.status = kExitUsage;
        return;
    }

    Parcel request;
    Parcel reply;
    if (request.writeInterfaceToken(interfaceName) != OK) {
        // Only a service with an absurdly long interface name gets here; a
        // request without its header must not be sent.
        run.err << "quarnel: no room in the request for the interface name of " << serviceName
                << "\n";
        run.status = kExitUsage;
        return;
    }
    writeArguments(run, request);
    // A failed transaction is not the tool's failure: its status is not
    // examined, and the reply is shown whatever it holds.
    (void)service->invoke(code, request, &reply, 0);
    run.out << "Result: ";
    reply.print(run.out, 0);
    run.out << "\n";
}

}  // namespace quarnel
