// SPDX-License-Identifier: Apache-2.0
// A flood of peers that misbehave on purpose, from a thread of its own, for
// as long as it runs: random bytes, a frame stalled half-way, a frame
// trickled a byte at a time. A peer the server closes comes back with more.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/system_fixture.h"

namespace quarnel::testing {

class Flood {
public:
    // `peers` connections at once, spread over the socket paths `targets`.
    Flood(std::vector<std::string> targets, size_t peers) : targets_(std::move(targets)), peers_(peers) {}
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections opened so far, and bytes sent on them.
    size_t connections() const { return connections_; }
    size_t bytesSent() const { return bytes_; }

private:
    void run();

    std::vector<std::string> targets_;
    size_t peers_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> bytes_{0};
};

// registryd and demo-services, first with an honest client connected to
// both, then flooded on both.
class FloodTest : public SystemTest {
protected:
    static constexpr size_t kPeers = 300;

    // Starts the daemons, connects honest_ and calls echo once, notes both
    // daemons' descriptors, then starts the flood and returns once every
    // hostile peer has connected. Use under ASSERT_NO_FATAL_FAILURE.
    void startFlood();
    // Stops the flood; then whether both daemons get back to the
    // descriptors they had before it.
    bool stopFloodAndSettle();

    sp<RemoteRegistry> honest_;
    std::unique_ptr<Flood> flood_;

private:
    size_t registryFds_ = 0;
    size_t serviceFds_ = 0;
};

}  // namespace quarnel::testing
