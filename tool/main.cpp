// SPDX-License-Identifier: Apache-2.0
// quarnel: look into the service registry and talk to services.
#include <cstdio>

#include "platform/ipc.h"
#include "tool/commands.h"

int main(int argc, char** argv) {
    using namespace quarnel;
    // First of all: with standard output closed, the registry's socket
    // would take descriptor 1 and receive the tool's text.
    if (!ensureStandardDescriptors()) return kExitOutput;
    int status = kExitSuccess;
    {
        // The manager is held for the whole run and released before exit.
        // A check or call has its name looked up as the manager is made:
        // the lookup goes to the registry with its first request.
        FirstLookup first;
        first.name = firstLookupName(argc, argv);
        const sp<ServiceRegistry> manager =
            first.name ? defaultServiceManager(String16(first.name), &first.service, &first.found)
                       : defaultServiceManager();
        // Anything the start-up left in the C library's buffer goes out
        // before the tool's own output.
        fflush(stdout);
        status = runTool(argc, argv, manager, aout, aerr, first.name ? &first : nullptr);
    }
    return finishOutput(status, aout, aerr);
}
