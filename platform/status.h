// Status codes of the platform library. Every operation that can fail
// returns a status_t: OK (0) on success, a negative code otherwise. The codes
// are negated errno values so that they stay distinct and stable on the wire.
#pragma once

#include <cerrno>
#include <cstdint>

namespace quarnel {

using status_t = int32_t;

inline constexpr status_t OK = 0;
// An argument or a value read from a peer is not acceptable.
inline constexpr status_t ERR_BAD_VALUE = -EINVAL;
// A read ran past the end of the data.
inline constexpr status_t ERR_NOT_ENOUGH_DATA = -ENODATA;
// A read found a value of another kind than the one asked for.
inline constexpr status_t ERR_WRONG_KIND = -EBADMSG;
// A parcel or frame would exceed its documented maximum size.
inline constexpr status_t ERR_TOO_LARGE = -EMSGSIZE;
// Memory could not be had for the operation.
inline constexpr status_t ERR_NO_MEMORY = -ENOMEM;
// The remote object's process is gone, or its connection broke.
inline constexpr status_t ERR_DEAD_OBJECT = -EPIPE;
// The transaction's deadline passed before the reply came.
inline constexpr status_t ERR_TIMED_OUT = -ETIMEDOUT;
// The object does not know the transaction code.
inline constexpr status_t ERR_UNKNOWN_CODE = -EOPNOTSUPP;
// The caller may not do this (for example register a name).
inline constexpr status_t ERR_PERMISSION_DENIED = -EPERM;
// The name is owned by a live service already.
inline constexpr status_t ERR_NAME_TAKEN = -EEXIST;
// No such name.
inline constexpr status_t ERR_NOT_FOUND = -ENOENT;
// A documented limit (connections, names, pending transactions) is reached.
inline constexpr status_t ERR_LIMIT = -EUSERS;
// The peer broke the wire protocol.
inline constexpr status_t ERR_PROTOCOL = -EPROTO;
// The registry or service could not be reached.
inline constexpr status_t ERR_UNREACHABLE = -ECONNREFUSED;

// A short lower-case description of a status ("timed out", "dead object"),
// or "unknown status" for a code that is none of the above.
const char* statusToString(status_t status);

}  // namespace quarnel
