// SPDX-License-Identifier: Apache-2.0
// The one way this tree starts a child process, and the one way it stops it.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/unique_fd.h"
#include "platform/status.h"

namespace quarnel {

// What spawnProcess() starts, and how.
struct SpawnOptions {
    // The program and its arguments. A program without '/' is looked up in
    // the folders of `searchPath` before the fork; argv[0] is passed as it is.
    std::vector<std::string> argv;
    // Folders separated by ':' (an empty one is the current folder). When
    // unset: $PATH, or "/bin:/usr/bin" without one.
    std::optional<std::string> searchPath;
    // The child's whole environment, "NAME=value" entries; when unset, this
    // process's (see environmentWith()).
    std::optional<std::vector<std::string>> environment;
    // What the child's standard input, output and error are: a descriptor
    // of this process (any number, also one of 0 to 2), kInherit to leave the
    // stream as it is here, or kPipe for a new pipe whose other end
    // SpawnedProcess holds.
    static constexpr int kInherit = -1;
    static constexpr int kPipe = -2;
    int stdinFd = kInherit;
    int stdoutFd = kInherit;
    int stderrFd = kInherit;
    // The user and group it runs as, each unchanged when left as it is.
    // With a group set by root, its supplementary groups are that group
    // alone. Takes root, or CAP_SETUID and CAP_SETGID.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // The child gets SIGKILL when the thread that started it ends, and so
    // when this process does, even by a crash.
    bool dieWithParent = false;
    // Closes every descriptor above 2 that the child would inherit (those
    // without close-on-exec), so that it holds none of this process's
    // sockets or pipes open.
    bool closeOtherDescriptors = false;
};

// A child spawnProcess() started, and this process's ends of its kPipe
// streams (each closed on exec in later children).
struct SpawnedProcess {
    pid_t pid = -1;
    UniqueFd stdinPipe;   // written to reach the child's standard input
    UniqueFd stdoutPipe;  // read for what it writes on its standard output
    UniqueFd stderrPipe;
};

// Starts `options.argv` as a child process. The child starts with an empty
// signal mask and SIGPIPE at its default, whatever this process chose for
// itself; other signals this process ignores stay ignored. No handler of
// this process runs in the child, and between fork and exec it makes only
// async-signal-safe calls, so any thread may call this.
// OK once the program runs; a child that fails before its program runs
// reports why, is reaped, and the call returns:
//   ERR_BAD_VALUE          an empty argv;
//   ERR_NOT_FOUND          no such program on the search path, or it is
//                          missing, not executable or not a program;
//   ERR_PERMISSION_DENIED  the user or group was refused;
//   ERR_LIMIT, ERR_NO_MEMORY  no pipe or process to be had;
//   statusFromErrno(error, ERR_BAD_VALUE) for any other failure.
[[nodiscard]] status_t spawnProcess(const SpawnOptions& options, SpawnedProcess* spawned);

// This process's environment with each "NAME=value" of `entries` in place
// of the variable of that name (appended in their order).
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

// `name` itself when it holds a '/', else the first executable file of that
// name in the folders of `searchPath` (as SpawnOptions::searchPath); empty
// when there is none.
std::string findProgram(const std::string& name, const std::string& searchPath);

// Waits up to `grace` for the child `pid` to end, after sending it
// `firstSignal` (0: none, for a child that ends by itself, say once its
// input closes), then kills it with SIGKILL. The child is reaped either
// way. Returns its wait status, or -1 when it is not a child of this
// process to reap.
int stopChild(pid_t pid, Clock::duration grace, int firstSignal = SIGTERM);

}  // namespace quarnel
