// SPDX-License-Identifier: Apache-2.0
// quarnel-registryd: the registry daemon. Runs in the foreground, logs to standard
// error, and ends on SIGTERM or SIGINT, removing its socket. Under an init
// system it takes its socket from the init system and reports readiness.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/cli/command_line.h"
#include "platform/rendezvous/registry_path.h"
#include "platform/text_output.h"
#include "registryd/log.h"
#include "registryd/server.h"
#include "registryd/init_system.h"

namespace {

constexpr const char* kUsage =
    "Usage: quarnel-registryd [--socket PATH]\n"
    "       quarnel-registryd --help | --version\n";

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

    std::string explicitPath;
    constexpr int kSocket = 0x200;
    static constexpr option kOptions[] = {{"socket", required_argument, nullptr, kSocket}};
    if (const int status = scanCommandLine(argc, argv, {"quarnel-registryd", kUsage, kOptions},
                                           [&](int, const char* value) { explicitPath = value; });
        status >= 0) {
        return status;
    }

    // The signals wait for the loop, which takes them from a signalfd.
    // SIGHUP is ignored: there is no configuration to reload, and the log
    // is the standard error the registry was started with, so a terminal
    // that closes does not take the registry and its services' names along.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    DaemonLog log(STDERR_FILENO, isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
    InitSystemNotifier initSystem;
    UniqueFd activated;
    std::string why;
    if (takeActivationSocket(&activated, &why) != OK) {
        log.line(LogKind::Error, why);
        return 1;
    }

    const RegistryLimits limits;
    raiseDescriptorLimit(static_cast<rlim_t>(limits.maxConnections + 64));

    RegistryServer server(&log, limits);
    if (activated) {
        // The init system made the socket and its folder, and removes them.
        if (server.adopt(std::move(activated), &why) != OK) {
            log.line(LogKind::Error, why);
            return 1;
        }
    } else {
        const RegistryLocation location =
            explicitPath.empty() ? registryLocation() : explicitRegistryLocation(explicitPath);
        if (status_t status = prepareRegistryFolder(location); status != OK) {
            log.line(LogKind::Error,
                     "cannot use the folder " + location.folder + ": " +
                         (status == ERR_PERMISSION_DENIED ? "it is not a folder of this user's alone"
                                                          : statusToString(status)));
            return 1;
        }
        if (server.open(location.path, &why) != OK) {
            log.line(LogKind::Error, why);
            return 1;
        }
    }
    if (status_t status = server.stopOnSignals(); status != OK) {
        log.line(LogKind::Error, std::string("cannot receive signals: ") + statusToString(status));
        return 1;
    }
    log.attach(server.loop());
    initSystem.notify("READY=1");
    const status_t status = server.run();
    initSystem.notify("STOPPING=1");
    log.attach(nullptr);
    if (status != OK) {
        log.line(LogKind::Error, statusToString(status));
        return 1;
    }
    return 0;
}
