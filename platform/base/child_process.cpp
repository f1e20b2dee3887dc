// SPDX-License-Identifier: Apache-2.0
#include "platform/base/child_process.h"

#include <algorithm>
#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace quarnel {

int stopChild(pid_t pid, Clock::duration grace, int firstSignal) {
    if (firstSignal != 0) kill(pid, firstSignal);
    // Poll with a growing pause: a child that is asked to end normally
    // does so within a few milliseconds.
    const Deadline deadline = Clock::now() + grace;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;  // not ours to reap
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, 0);
        if (done == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace quarnel
