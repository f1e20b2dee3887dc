// SPDX-License-Identifier: Apache-2.0
// quarnel-demo-services: registers echo, counter and kv with the registry and serves
// them until SIGTERM or SIGINT. SIGHUP is ignored, as registryd ignores it:
// a terminal that closes does not take the services away.
#include <csignal>

#include "demo-services/demo_services.h"
#include "platform/cli/command_line.h"
#include "platform/ipc.h"

int main(int argc, char** argv) {
    using namespace quarnel;
    if (!ensureStandardDescriptors()) return 1;
    // A log line to a standard error whose reader has gone must not end the
    // services; the sockets never raise SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    constexpr const char* kUsage =
        "Usage: quarnel-demo-services\n"
        "       quarnel-demo-services --help | --version\n";
    if (const int status = scanCommandLine(argc, argv, {"quarnel-demo-services", kUsage});
        status >= 0) {
        return status;
    }
    signal(SIGHUP, SIG_IGN);

    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status != OK) {
        aerr << "demo-services: cannot reach the registry at " << registryPath() << ": "
             << statusToString(status) << "\n";
        return 1;
    }
    const struct {
        const char* name;
        sp<LocalObject> object;
    } services[] = {
        {"echo", sp<demo::EchoService>::make()},
        {"counter", sp<demo::CounterService>::make(&host)},
        {"kv", sp<demo::KeyValueService>::make()},
    };
    for (const auto& service : services) {
        if (status = host.addService(String16(service.name), service.object); status != OK) {
            aerr << "demo-services: cannot register " << service.name << ": "
                 << statusToString(status) << "\n";
            return 1;
        }
    }
    aerr << "demo-services: serving echo, counter and kv\n";
    status = host.run();
    if (status == ERR_DEAD_OBJECT) {
        aerr << "demo-services: the registry went away\n";
        return 1;
    }
    return status == OK ? 0 : 1;
}
