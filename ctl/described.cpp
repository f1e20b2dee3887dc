// SPDX-License-Identifier: Apache-2.0
// The commands on a service's interface description: describe prints it,
// call calls a method by name with arguments checked and encoded by it.
// The description comes through DESCRIPTION_CODE, within the call
// deadline and the parcel's 1 MiB, and must parse before anything is sent.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "ctl/ctl.h"
#include "ctl/values.h"
#include "idl/interface.h"
#include "platform/ipc.h"

namespace quarnel::ctl {
namespace {

// The largest --args document read from standard input: a request holds
// no more than a parcel does.
constexpr size_t kMaxArgumentsSize = Parcel::kMaxDataSize;

// A service, looked up, with its description read and parsed.
struct Described {
    sp<IBinder> service;
    idl::Description description;
    idl::Interface interface;
};

// Looks the service up and reads its description: -1 when that worked,
// else the exit status after the message.
// `hint` follows the message when the service has no description.
int describedService(Invocation& invocation, const std::string& name, Described* described,
                     const std::string& hint = "") {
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
        complain(invocation, printable(name16) + " has no interface description" + hint);
        return kExitNoDescription;
    }
    if (status == ERR_BAD_VALUE) {
        complain(invocation, printable(name16) +
                                 " sent no valid description (not two strings, a text with an unpaired "
                                 "surrogate, or a hash that is not its text's)");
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

// The whole of standard input, at most `limit` bytes.
bool readInput(size_t limit, std::string* text, std::string* problem) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0) return true;
        if (count < 0) {
            if (errno == EINTR) continue;
            *problem = std::string("cannot read standard input: ") + strerror(errno);
            return false;
        }
        if (text->size() + static_cast<size_t>(count) > limit) {
            *problem = "the arguments on standard input are larger than 1 MiB";
            return false;
        }
        text->append(buffer, static_cast<size_t>(count));
    }
}

// What a failed call says: the error's name from the description for a
// service error, the platform's words for a platform status.
std::string failureText(const idl::Interface& interface, status_t status) {
    if (isServiceError(status)) {
        const uint32_t number = serviceErrorNumber(status);
        for (const idl::Error& each : interface.errors) {
            if (each.number == number) return each.name + " (service error " + std::to_string(number) + ")";
        }
        return "service error " + std::to_string(number);
    }
    return std::string(statusToString(status)) + " (" + std::to_string(status) + ")";
}

// Statuses that mean no answer came from the service.
bool isTransportFailure(status_t status) {
    return status == ERR_DEAD_OBJECT || status == ERR_TIMED_OUT || status == ERR_UNREACHABLE ||
           status == ERR_PROTOCOL;
}

std::string methodNames(const idl::Interface& interface) {
    std::string names;
    for (const idl::Method& method : interface.methods) names += (names.empty() ? "" : ", ") + method.name;
    return names.empty() ? "none" : names;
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

int runCall(Invocation& invocation) {
    const std::string& name = invocation.arguments[0];
    const std::string& methodName = invocation.arguments[1];
    Described described;
    const int found = describedService(
        invocation, name, &described,
        "; call it by transaction code: quarnel call " + printable(String16(name.c_str())) + " CODE [ARGUMENTS]");
    if (found >= 0) return found;
    const idl::Interface& interface = described.interface;
    const idl::Method* method = interface.findMethod(methodName);
    if (method == nullptr) {
        complain(invocation, printable(String16(name.c_str())) + " has no method " +
                                 printable(String16(methodName.c_str())) + " (its methods: " +
                                 methodNames(interface) + ")");
        return kExitUsage;
    }

    // A reply holding an object could not be read back: the method would
    // run, and its results be lost behind an error.
    for (const idl::Field& result : method->results) {
        if (holdsObject(interface, result.type)) {
            complain(invocation, method->name + ": result " + result.name + " (" + idl::typeName(result.type) +
                                     ") holds an interface-typed value, which cannot be read yet; nothing was sent");
            return kExitUsage;
        }
    }

    Json arguments = Json::object();
    std::string problem;
    if (invocation.args) {
        std::string text = *invocation.args;
        if (text == "-") {
            text.clear();
            if (!readInput(kMaxArgumentsSize, &text, &problem)) {
                complain(invocation, problem);
                return kExitUsage;
            }
        }
        if (!parseJson(text, &arguments, &problem)) {
            complain(invocation, problem.empty() ? "--args: not JSON text (UTF-8, no unpaired surrogate escapes)"
                                                 : "--args: " + problem);
            return kExitUsage;
        }
        if (!arguments.is_object()) {
            complain(invocation, "--args: not a JSON object");
            return kExitUsage;
        }
    }
    const std::vector<std::string> words(invocation.arguments.begin() + 2, invocation.arguments.end());
    Parcel request;
    if (!argumentsFromWords(*method, words, &arguments, &problem) ||
        !encodeRequest(interface, *method, arguments, &request, &problem)) {
        complain(invocation, method->name + ": " + problem);
        return kExitUsage;
    }

    Parcel reply;
    const status_t status = described.service->invoke(method->code, request, &reply, 0);
    if (status != OK) {
        std::string message = method->name + ": " + failureText(interface, status);
        if (!reply.errorMessage().empty()) message += ": " + printable(reply.errorMessage());
        complain(invocation, message);
        return isTransportFailure(status) ? kExitFailure : kExitCallFailed;
    }
    std::vector<Value> results;
    if (!decodeResults(interface, *method, reply, &results, &problem)) {
        complain(invocation, "the reply of " + method->name + " does not read: " + problem);
        return kExitFailure;
    }
    if (invocation.json) {
        Json object = Json::object();
        for (size_t i = 0; i < results.size(); ++i) {
            object[method->results[i].name] = valueJson(interface, method->results[i].type, results[i]);
        }
        invocation.out << jsonLine(object);
    } else {
        for (size_t i = 0; i < results.size(); ++i) {
            invocation.out << method->results[i].name << "="
                           << valueText(interface, method->results[i].type, results[i]) << "\n";
        }
    }
    return kExitSuccess;
}

}  // namespace quarnel::ctl
