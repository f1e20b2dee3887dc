// SPDX-License-Identifier: Apache-2.0
// quarnel-names: prints the names registered with the service registry, one
// per line, for the shell completion scripts. It asks the registry for its
// list and nothing else: unlike `quarnel list` it sends no transaction to a
// service, so a hung service cannot slow a Tab. Names that a shell could not
// take back as one plain word are left out. With no registry, or one that
// cannot give its list, it prints nothing and exits 1, as it does when its
// output cannot be written. Run as the completion runs it, without
// arguments, it never writes to standard error.
//
// With --service NAME it prints instead the method names of that
// service's interface description, and with --method METHOD too, that
// method's parameter names, and "--follow" last for a method with object
// parameters, which are never given as words (quarnelctl passes its own
// listeners for them): the one service named is asked for its
// description (DESCRIPTION_CODE), which the completion of `quarnelctl call`
// needs. Names of a description are plain words by the language's rules.
// Nothing is printed, and the status is 1, when the service has no
// description that parses or no such method.
#include <optional>
#include <string>

#include "idl/interface.h"
#include "names/completable.h"
#include "platform/cli/command_line.h"
#include "platform/registry.h"
#include "platform/text_output.h"

namespace {

using namespace quarnel;

constexpr int kService = 0x200;
constexpr int kMethod = 0x201;

// The lines for --service (and --method): false when there are none.
bool describedNames(const sp<ServiceRegistry>& manager, const std::string& service,
                    const std::optional<std::string>& methodName, std::vector<std::string>* lines) {
    sp<IBinder> object;
    if (manager->findService(String16(service.c_str()), &object) != OK) return false;
    idl::Description description;
    if (idl::readDescription(object, &description) != OK) return false;
    idl::Interface interface;
    idl::Diagnostic error;
    if (!idl::parse(description.text, &interface, &error)) return false;
    if (!methodName) {
        for (const idl::Method& method : interface.methods) lines->push_back(method.name);
        return true;
    }
    const idl::Method* method = interface.findMethod(*methodName);
    if (method == nullptr) return false;
    bool objects = false;
    for (const idl::Field& param : method->params) {
        if (param.type.kind == idl::TypeKind::Object) {
            objects = true;
        } else {
            lines->push_back(param.name);
        }
    }
    if (objects) lines->push_back("--follow");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ensureStandardDescriptors()) return 1;
    constexpr const char* kUsage =
        "Usage: quarnel-names\n"
        "       quarnel-names --service SERVICE [--method METHOD]\n"
        "       quarnel-names --help | --version\n";
    static const option kOptions[] = {
        {"service", required_argument, nullptr, kService},
        {"method", required_argument, nullptr, kMethod},
    };
    std::optional<std::string> service;
    std::optional<std::string> method;
    if (const int status = scanCommandLine(argc, argv, {"quarnel-names", kUsage, kOptions},
                                           [&](int which, const char* value) {
                                               (which == kService ? service : method) = value;
                                           });
        status >= 0) {
        return status;
    }
    if (method && !service) {
        aerr << "quarnel-names: --method needs --service\n" << kUsage;
        return 2;
    }
    const sp<ServiceRegistry> manager = defaultServiceManager();
    if (!manager) return 1;
    if (service) {
        std::vector<std::string> lines;
        if (!describedNames(manager, *service, method, &lines)) return 1;
        for (const std::string& line : lines) aout << line << "\n";
    } else {
        Vector<String16> names;
        if (manager->fetchServiceNames(&names) != OK) return 1;
        for (const String16& name : names) {
            if (isCompletableName(name)) aout << name.toUtf8() << "\n";
        }
    }
    aout.flush();
    return aout.error() == 0 ? 0 : 1;
}
