// quarnel-names: prints the names registered with the service registry, one
// per line, for the shell completion scripts. It asks the registry for its
// list and nothing else: unlike `quarnel list` it sends no transaction to a
// service, so a hung service cannot slow a Tab. Names that a shell could not
// take back as one plain word are left out. With no registry it prints
// nothing and exits 1; it never writes to standard error.
#include "names/completable.h"
#include "platform/registry.h"
#include "platform/text_output.h"

int main() {
    using namespace quarnel;
    const sp<ServiceRegistry> manager = defaultServiceManager();
    if (!manager) return 1;
    for (const String16& name : manager->listServiceNames()) {
        if (isCompletableName(name)) aout << name.toUtf8() << "\n";
    }
    aout.flush();
    return 0;
}
