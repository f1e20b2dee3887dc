// registryd: the registry daemon. Runs in the foreground, logs to standard
// error, and ends on SIGTERM or SIGINT, removing its socket.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>

#include "platform/internal/registry_path.h"
#include "platform/text_output.h"
#include "registryd/server.h"

namespace {

constexpr const char* kUsage = "Usage: registryd [--socket PATH]\n";

// Enough descriptors for the connection limits, as far as the hard limit
// allows.
void raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarnel;
    if (!ensureStandardDescriptors()) return 1;

    RegistryLocation location;
    bool explicitPath = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            location = explicitRegistryLocation(argv[++i]);
            explicitPath = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            aout << kUsage;
            return 0;
        } else {
            aerr << "registryd: unknown argument " << argv[i] << "\n" << kUsage;
            return 2;
        }
    }
    if (!explicitPath) location = registryLocation();

    // The signals wait for the loop, which takes them from a signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const RegistryLimits limits;
    raiseDescriptorLimit(static_cast<rlim_t>(limits.maxConnections + 64));

    if (status_t status = prepareRegistryFolder(location); status != OK) {
        aerr << "registryd: cannot use the folder " << location.folder << ": "
             << (status == ERR_PERMISSION_DENIED ? "it is not a folder of this user's alone"
                                                 : std::strerror(-status))
             << "\n";
        return 1;
    }
    RegistryServer server(&aerr, limits);
    std::string why;
    if (server.open(location.path, &why) != OK) {
        aerr << "registryd: " << why << "\n";
        return 1;
    }
    if (status_t status = server.stopOnSignals(); status != OK) {
        aerr << "registryd: cannot receive signals: " << std::strerror(-status) << "\n";
        return 1;
    }
    if (status_t status = server.run(); status != OK) {
        aerr << "registryd: " << std::strerror(-status) << "\n";
        return 1;
    }
    return 0;
}
