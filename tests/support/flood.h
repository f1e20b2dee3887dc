// A flood of peers that misbehave on purpose, from a thread of its own, for
// as long as it runs: random bytes, a frame stalled half-way, a frame
// trickled a byte at a time. A peer the server closes comes back with more.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace quarnel::testing
