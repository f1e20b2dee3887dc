// SPDX-License-Identifier: Apache-2.0
// Descriptions of the platform's status codes.
#include "platform/status.h"

namespace quarnel {

// Each known status maps to a fixed string literal, so the caller never frees the result and it
// stays valid for the whole run.
const char* statusToString(status_t status) {
    switch (status) {
        case OK: return "ok";
        case ERR_PERMISSION_DENIED: return "permission denied";
        case ERR_NOT_FOUND: return "not found";
        case ERR_NO_MEMORY: return "no memory";
        case ERR_NAME_TAKEN: return "name taken";
        case ERR_BAD_VALUE: return "bad value";
        case ERR_DEAD_OBJECT: return "dead object";
        case ERR_NOT_ENOUGH_DATA: return "not enough data";
        case ERR_PROTOCOL: return "protocol error";
        case ERR_WRONG_KIND: return "wrong kind";
        case ERR_LIMIT: return "limit reached";
        case ERR_TOO_LARGE: return "too large";
        case ERR_UNKNOWN_CODE: return "unknown transaction code";
        case ERR_TIMED_OUT: return "timed out";
        case ERR_UNREACHABLE: return "unreachable";
    }
    // Reached only when no case above matched, so a status that isServiceError accepts prints
    // "service error" rather than "unknown status".
    if (isServiceError(status)) return "service error";
    return "unknown status";
}

}  // namespace quarnel
