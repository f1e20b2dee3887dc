// SPDX-License-Identifier: Apache-2.0
// hello-service: registers the service "hello" (interface example.IHello)
// and serves it until SIGTERM or SIGINT.
//
// Transaction 1 (SAY_HELLO): the request holds the interface header and a
// name (s16); the reply holds s16 "hello, " followed by the name.
//
//   $ quarnel call hello 1 s16 world
//   Result: Parcel(32 bytes) { s16 "hello, world" }
#include <platform/ipc.h>
#include <platform/service_host.h>

using namespace quarnel;

class Hello final : public LocalObject {
public:
    static constexpr uint32_t SAY_HELLO = 1;

    Hello() : LocalObject(String16("example.IHello")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& /*caller*/) override {
        if (code != SAY_HELLO) return ERR_UNKNOWN_CODE;
        String16 token;
        String16 name;
        if (request.readInterfaceToken(&token) != OK || token != interfaceName() ||
            request.readString16(&name) != OK || request.expectEnd() != OK) {
            return ERR_BAD_VALUE;
        }
        return reply->writeString16(String16(u"hello, " + name.units()));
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
