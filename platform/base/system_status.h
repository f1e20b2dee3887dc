// SPDX-License-Identifier: Apache-2.0
// The status of a failed system call. The platform's statuses are numbers
// of their own, not errno values, so each failure is named where it
// happens: the errno values with an obvious meaning map to it, and every
// other one to `otherwise`, the status that fits the failing call.
#pragma once

#include <cerrno>

#include "platform/status.h"

namespace quarnel {

[[nodiscard]] inline status_t statusFromErrno(int error, status_t otherwise) {
    switch (error) {
        case EACCES:
        case EPERM:
            return ERR_PERMISSION_DENIED;
        case ENOENT:
            return ERR_NOT_FOUND;
        case ENOMEM:
        case ENOBUFS:
            return ERR_NO_MEMORY;
        case EEXIST:
        case EADDRINUSE:
            return ERR_NAME_TAKEN;
        case EMFILE:
        case ENFILE:
        case ENOSPC:
            return ERR_LIMIT;
        case ECONNREFUSED:
            return ERR_UNREACHABLE;
        case EPIPE:
        case ECONNRESET:
            return ERR_DEAD_OBJECT;
        default:
            return otherwise;
    }
}

// The status of a failed connect() to a Unix socket: a full backlog is a
// timeout, a refused permission says so, and every other failure means
// nobody serves there.
[[nodiscard]] inline status_t statusFromConnectErrno(int error) {
    switch (error) {
        case EAGAIN:
        case EINPROGRESS:
            return ERR_TIMED_OUT;
        case EACCES:
        case EPERM:
            return ERR_PERMISSION_DENIED;
        default:
            return ERR_UNREACHABLE;
    }
}

}  // namespace quarnel
