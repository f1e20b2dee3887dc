// SPDX-License-Identifier: Apache-2.0
// The clock every timeout of the platform is measured on, and a deadline on
// it. Monotonic, so that a change of the wall clock moves no deadline.
#pragma once

#include <chrono>

namespace quarnel {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

}  // namespace quarnel
