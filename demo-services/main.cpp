// demo-services: registers echo, counter and kv with the registry and serves
// them until SIGTERM or SIGINT.
#include "demo-services/demo_services.h"
#include "platform/ipc.h"

int main() {
    using namespace quarnel;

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
        {"counter", sp<demo::CounterService>::make()},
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
