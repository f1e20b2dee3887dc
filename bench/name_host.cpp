// SPDX-License-Identifier: Apache-2.0
// name_host: a service process for the benchmarks. Registers COUNT names,
// PREFIX followed by a five-digit number from FIRST on, each for an object
// of its own that answers the interface query, writes "ready" and a newline
// to standard output once all are registered, and serves them until SIGTERM
// or SIGINT.
//
//   name_host PREFIX FIRST COUNT
//
// The benchmark starts several of these so that a listing of thousands of
// names reaches many service processes, as it would on a real system.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ipc.h"

namespace {

class NamedService final : public quarnel::LocalObject {
public:
    NamedService() : LocalObject(quarnel::String16("quarnel.bench.INamed")) {}
};

// A whole number from 0 to 99999, or -1.
long parseCount(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 99999) return -1;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarnel;
    if (!ensureStandardDescriptors()) return 1;
    const long first = argc == 4 ? parseCount(argv[2]) : -1;
    const long count = argc == 4 ? parseCount(argv[3]) : -1;
    if (first < 0 || count < 0 || first + count > 100000) {
        aerr << "usage: name_host PREFIX FIRST COUNT (FIRST + COUNT at most 100000)\n";
        return 2;
    }
    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status != OK) {
        aerr << "name_host: cannot reach the registry: " << statusToString(status) << "\n";
        return 1;
    }
    for (long i = first; i < first + count; ++i) {
        char number[24];
        std::snprintf(number, sizeof(number), "%05ld", i);
        const std::string name = std::string(argv[1]) + number;
        if (status = host.addService(String16(name.c_str()), sp<NamedService>::make());
            status != OK) {
            aerr << "name_host: cannot register " << name << ": " << statusToString(status) << "\n";
            return 1;
        }
    }
    aout << "ready\n";
    aout.flush();
    return host.run() == OK ? 0 : 1;
}
