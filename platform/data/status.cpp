// Descriptions of the platform's status codes.
#include "platform/status.h"

namespace quarnel {

const char* statusToString(status_t status) {
    // A chain of comparisons rather than a switch: the codes are errno values
    // whose numbers differ between systems, and two of them could coincide.
    if (status == OK) return "ok";
    if (status == ERR_BAD_VALUE) return "bad value";
    if (status == ERR_NOT_ENOUGH_DATA) return "not enough data";
    if (status == ERR_WRONG_KIND) return "wrong kind";
    if (status == ERR_TOO_LARGE) return "too large";
    if (status == ERR_NO_MEMORY) return "no memory";
    if (status == ERR_DEAD_OBJECT) return "dead object";
    if (status == ERR_TIMED_OUT) return "timed out";
    if (status == ERR_UNKNOWN_CODE) return "unknown transaction code";
    if (status == ERR_PERMISSION_DENIED) return "permission denied";
    if (status == ERR_NAME_TAKEN) return "name taken";
    if (status == ERR_NOT_FOUND) return "not found";
    if (status == ERR_LIMIT) return "limit reached";
    if (status == ERR_PROTOCOL) return "protocol error";
    if (status == ERR_UNREACHABLE) return "unreachable";
    return "unknown status";
}

}  // namespace quarnel
