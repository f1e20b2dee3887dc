// SPDX-License-Identifier: Apache-2.0
// Helpers the in-process benchmarks share: whole reads and writes on a
// blocking socket, and child processes that die with the benchmark.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/base/child_process.h"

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

}  // namespace quarnel::bench
