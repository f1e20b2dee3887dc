// SPDX-License-Identifier: Apache-2.0
// quarnel-bridge [PATH]: serves the registry at PATH (or the default
// registry path) and its services on standard input and output, for a
// client that reaches this machine through ssh or a container's exec.
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bridge/bridge.h"
#include "platform/rendezvous/registry_address.h"
#include "platform/rendezvous/registry_path.h"
#include "platform/text_output.h"

int main(int argc, char** argv) {
    using namespace quarnel;
    if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '\0'))) {
        aerr << "Usage: quarnel-bridge [PATH]\n";
        return 2;
    }
    RegistryLocation location;
    if (argc == 2) {
        location.path = argv[1];
    } else {
        location = registryLocation();
    }
    // A bridge reaches a registry on this machine only; it does not chain.
    if (isBridgeAddress(location.path)) {
        aerr << "quarnel-bridge: " << location.path.c_str() << " is not a socket path\n";
        return 2;
    }
    if (status_t status = checkRegistryFolder(location); status != OK) {
        // A default folder not made yet holds no registry: that is all.
        if (status == ERR_PERMISSION_DENIED) {
            aerr << "quarnel-bridge: the folder of " << location.path.c_str()
                 << " is not the user's own\n";
        } else {
            aerr << "quarnel-bridge: cannot reach the registry at " << location.path.c_str() << ": "
                 << statusToString(status) << "\n";
        }
        return 1;
    }
    // A client that goes away shows as a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
    bridge::Bridge bridge(location.path, STDIN_FILENO, STDOUT_FILENO);
    return bridge.run();
}
