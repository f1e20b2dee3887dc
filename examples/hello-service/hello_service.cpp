// SPDX-License-Identifier: Apache-2.0
// hello-service: registers the service "hello" (interface example.IHello,
// described in hello.qidl) and serves it until SIGTERM or SIGINT.
//
//   $ quarnel call hello 1 s16 world
//   Result: Parcel(32 bytes) { s16 "hello, world" }
#include <platform/ipc.h>
#include <platform/service_host.h>

#include "hello.qidl.h"

using namespace quarnel;

class Hello final : public example::IHello::Service {
protected:
    status_t sayHello(example::IHello::Call& /*call*/, const String16& name,
                      String16* greeting) override {
        *greeting = String16(u"hello, " + name.units());
        return OK;
    }

    // A request that does not read as sayHello's gets ERR_BAD_VALUE and a
    // message naming the parameter; this service's first callers were
    // promised the status alone.
    status_t onMalformedRequest(uint32_t /*code*/, const String16& /*message*/,
                                Parcel* /*reply*/) override {
        return ERR_BAD_VALUE;
    }
};

int main() {
    // Descriptors 0 to 2 stay taken, so no socket becomes "standard output".
    if (!ensureStandardDescriptors()) return 1;
    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status == OK) status = host.addService(String16("hello"), sp<Hello>::make());
    if (status == OK) status = host.run();
    if (status != OK) {
        aerr << "hello-service: " << statusToString(status) << "\n";
        return 1;
    }
    return 0;
}
