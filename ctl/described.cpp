// SPDX-License-Identifier: Apache-2.0
// The commands on a service's interface description: describe prints it.
// The description comes through DESCRIPTION_CODE, within the call
// deadline and the parcel's 1 MiB, and must parse before it is used.

#include "ctl/ctl.h"
#include "ctl/values.h"
#include "idl/interface.h"
#include "platform/ipc.h"

namespace quarnel::ctl {
namespace {

// A service, looked up, with its description read and parsed.
struct Described {
    sp<IBinder> service;
    idl::Description description;
    idl::Interface interface;
};

// Looks the service up and reads its description: -1 when that worked,
// else the exit status after the message.
int describedService(Invocation& invocation, const std::string& name, Described* described) {
    const String16 name16(name.c_str());
    const sp<ServiceRegistry> manager = defaultServiceManager();
    if (!manager) {
        complain(invocation, "cannot reach the registry");
        return kExitFailure;
    }
    if (status_t status = manager->findService(name16, &described->service); status != OK) {
        if (status == ERR_NOT_FOUND) {
            complain(invocation, "no service " + printable(name16) + " is registered");
            return kExitNotFound;
        }
        complain(invocation, std::string("cannot look the service up: ") + statusToString(status));
        return kExitFailure;
    }
    const status_t status = idl::readDescription(described->service, &described->description);
    if (status == ERR_UNKNOWN_CODE) {
        complain(invocation, printable(name16) + " has no interface description");
        return kExitNoDescription;
    }
    if (status == ERR_BAD_VALUE) {
        complain(invocation, printable(name16) +
                                 " sent no valid description (not two strings, or a hash that is not its text's)");
        return kExitFailure;
    }
    if (status != OK) {
        complain(invocation, "cannot read the description of " + printable(name16) + ": " + statusToString(status));
        return kExitFailure;
    }
    idl::Diagnostic error;
    if (!idl::parse(described->description.text, &described->interface, &error)) {
        complain(invocation, "the description of " + printable(name16) + " does not parse: line " +
                                 std::to_string(error.line) + ", column " + std::to_string(error.column) + ": " +
                                 error.message);
        return kExitFailure;
    }
    return -1;
}

}  // namespace

int runDescribe(Invocation& invocation) {
    Described described;
    if (int status = describedService(invocation, invocation.arguments[0], &described); status >= 0) {
        return status;
    }
    if (invocation.json) {
        invocation.out << jsonLine(describeJson(described.interface, described.description.hash));
    } else {
        // The canonical form of what was parsed: the text a service built
        // from a description sends, and nothing but what the language
        // allows (doc comments hold no control characters).
        invocation.out << idl::canonicalText(described.interface);
    }
    return kExitSuccess;
}

}  // namespace quarnel::ctl
