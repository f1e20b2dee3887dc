// SPDX-License-Identifier: Apache-2.0
// quarnel-names: prints the names registered with the service registry, one
// per line, for the shell completion scripts. It asks the registry for its
// list and nothing else: unlike `quarnel list` it sends no transaction to a
// service, so a hung service cannot slow a Tab. Names that a shell could not
// take back as one plain word are left out. With no registry, or one that
// cannot give its list, it prints nothing and exits 1, as it does when its
// output cannot be written. Run as the completion runs it, without
// arguments, it never writes to standard error.
#include "names/completable.h"
#include "platform/cli/command_line.h"
#include "platform/registry.h"
#include "platform/text_output.h"

int main(int argc, char** argv) {
    using namespace quarnel;
    if (!ensureStandardDescriptors()) return 1;
    constexpr const char* kUsage =
        "Usage: quarnel-names\n"
        "       quarnel-names --help | --version\n";
    if (const int status = scanCommandLine(argc, argv, {"quarnel-names", kUsage}); status >= 0) {
        return status;
    }
    const sp<ServiceRegistry> manager = defaultServiceManager();
    if (!manager) return 1;
    Vector<String16> names;
    if (manager->fetchServiceNames(&names) != OK) return 1;
    for (const String16& name : names) {
        if (isCompletableName(name)) aout << name.toUtf8() << "\n";
    }
    aout.flush();
    return aout.error() == 0 ? 0 : 1;
}
