// Status codes of the platform library. Every operation that can fail
// returns a status_t: OK (0) on success, a negative code otherwise.
//
// The numbers are fixed: they travel in REPLY frames, so they are part of
// the wire protocol (docs/protocol.md lists them) and never depend on the
// host. Codes from -1000 down are left to services for errors of their own.
#pragma once

#include <cstdint>

namespace quarnel {

using status_t = int32_t;

enum StatusCode : status_t {
    OK = 0,
    // The caller may not do this (for example register a name).
    ERR_PERMISSION_DENIED = -1,
    // No such name, object or entry.
    ERR_NOT_FOUND = -2,
    // Memory could not be had for the operation.
    ERR_NO_MEMORY = -12,
    // The name is owned by a live service already.
    ERR_NAME_TAKEN = -17,
    // An argument or a value read from a peer is not acceptable.
    ERR_BAD_VALUE = -22,
    // The remote object's process is gone, or its connection broke.
    ERR_DEAD_OBJECT = -32,
    // A read ran past the end of the data.
    ERR_NOT_ENOUGH_DATA = -61,
    // The peer broke the wire protocol.
    ERR_PROTOCOL = -71,
    // A read found a value of another kind than the one asked for.
    ERR_WRONG_KIND = -74,
    // A documented limit (connections, names, descriptors) is reached.
    ERR_LIMIT = -87,
    // A parcel or frame would exceed its documented maximum size.
    ERR_TOO_LARGE = -90,
    // The object does not know the transaction code.
    ERR_UNKNOWN_CODE = -95,
    // The deadline passed before the answer came.
    ERR_TIMED_OUT = -110,
    // The registry or service could not be reached.
    ERR_UNREACHABLE = -111,
};

// A short lower-case description of a status ("timed out", "dead object"),
// or "unknown status" for a code that is none of the above.
const char* statusToString(status_t status);

}  // namespace quarnel
