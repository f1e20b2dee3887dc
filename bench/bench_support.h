// SPDX-License-Identifier: Apache-2.0
// Helpers the in-process benchmarks share: whole reads and writes on a
// blocking socket, and child processes that die with the benchmark.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/base/child_process.h"
#include "platform/ipc.h"
#include "registryd/server.h"

namespace quarnel::bench {

// Reads exactly `size` bytes; false at the end of input or on an error.
inline bool readFully(int fd, void* buffer, size_t size) {
    auto* data = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Writes all `size` bytes; false on an error.
inline bool writeFully(int fd, const void* buffer, size_t size) {
    const auto* data = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t sent = write(fd, data, size);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Runs `body` in a child process that dies with this one and exits with
// what `body` returns; -1 if fork fails.
template <typename Body>
pid_t forkChild(Body body) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    _exit(body());
}

// Stops a child of forkChild(): SIGTERM, then SIGKILL after a second.
inline void stopChild(pid_t pid) {
    if (pid > 0) (void)quarnel::stopChild(pid, std::chrono::seconds(1));
}

// Starts a registry listening at `path` in a child of forkChild(), its log
// lines dropped; SIGTERM or SIGINT stop it. `program` names the benchmark
// in a failure's message. -1 if fork fails.
inline pid_t forkRegistry(const std::string& path, const char* program) {
    return forkChild([&path, program] {
        // SIGTERM and SIGINT wait for the registry's signal descriptor.
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        StringTextOutput text;
        TextEventLog log(&text);
        RegistryServer registry(&log);
        std::string why;
        if (registry.open(path, &why) != OK || registry.stopOnSignals() != OK) {
            std::fprintf(stderr, "%s: registry: %s\n", program, why.c_str());
            return 1;
        }
        return registry.run() == OK ? 0 : 1;
    });
}

// Waits up to about a second for the registry that QUARNEL_REGISTRY names
// to answer; null when it does not.
inline sp<ServiceRegistry> awaitRegistry() {
    sp<ServiceRegistry> manager;
    for (int i = 0; i < 500 && !manager; ++i) {
        manager = defaultServiceManager();
        if (!manager) usleep(2000);
    }
    return manager;
}

}  // namespace quarnel::bench
