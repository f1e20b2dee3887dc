// SPDX-License-Identifier: Apache-2.0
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

// Services' own errors. The statuses from FIRST_SERVICE_ERROR down belong to
// services, for what the platform's statuses do not name ("no such note"):
// the platform never uses them, so a caller can tell the service's answer
// from the transport's. A service numbers its errors from 0:
//   constexpr status_t NOTE_NOT_FOUND = serviceError(0);   // -1000
//   constexpr status_t QUOTA_REACHED = serviceError(1);    // -1001
inline constexpr status_t FIRST_SERVICE_ERROR = -1000;
// The largest n of serviceError(n): the one that gives INT32_MIN.
inline constexpr uint32_t kMaxServiceError = 2147482648u;

// The status of a service's error number `n` (at most kMaxServiceError;
// larger numbers give the last one).
constexpr status_t serviceError(uint32_t n) {
    return static_cast<status_t>(int64_t{FIRST_SERVICE_ERROR} -
                                 int64_t{n > kMaxServiceError ? kMaxServiceError : n});
}
constexpr bool isServiceError(status_t status) { return status <= FIRST_SERVICE_ERROR; }
// The service's error number of a status for which isServiceError() holds.
constexpr uint32_t serviceErrorNumber(status_t status) {
    return static_cast<uint32_t>(int64_t{FIRST_SERVICE_ERROR} - int64_t{status});
}

// A short lower-case description of a status ("timed out", "dead object"),
// "service error" for a service's own, or "unknown status" for a code that
// is none of these.
const char* statusToString(status_t status);

}  // namespace quarnel
