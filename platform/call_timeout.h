// SPDX-License-Identifier: Apache-2.0
// How long the platform library waits for a transaction and for each
// registry request.
#pragma once

#include <chrono>

namespace quarnel {

// The default deadline of a transaction, and the bound on every registry
// request, when neither setCallTimeout() nor QUARNEL_CALL_TIMEOUT_MS says
// otherwise.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};
// The largest deadline accepted, from the setter or the environment.
inline constexpr std::chrono::milliseconds kMaxCallTimeout{24 * 60 * 60 * 1000};

// The deadline of each transaction sent from this process: after it passes,
// invoke() returns ERR_TIMED_OUT and the reply is dropped when it comes; the
// connection to that service, and the objects passed over it, stay.
// Initially QUARNEL_CALL_TIMEOUT_MS when it holds a whole number of
// milliseconds from 1 to kMaxCallTimeout (decimal digits only), else
// kDefaultCallTimeout.
std::chrono::milliseconds callTimeout();

// Sets the deadline for transactions started after the call; values are
// clamped to 1 ms .. kMaxCallTimeout. Thread-safe.
void setCallTimeout(std::chrono::milliseconds timeout);

}  // namespace quarnel
