// SPDX-License-Identifier: Apache-2.0
#include "tests/support/flood.h"

#include <cerrno>
#include <chrono>
#include <random>
#include <sys/socket.h>


namespace quarnel::testing {

void Flood::run() {
    std::mt19937 random(20261208);
    std::vector<RawPeer> peers(peers_);
    std::vector<Bytes> pending(peers_);
    auto reopen = [&](size_t i) {
        RawPeer& peer = peers[i];
        if (!peer.connect(targets_[i % targets_.size()])) return;
        ++connections_;
        Bytes& bytes = pending[i];
        bytes.clear();
        switch (i % 3) {
            case 0:  // random bytes, then reconnect when closed
                bytes.resize(1 + random() % 2048);
                for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
                break;
            case 1: {  // a lookup frame cut off half-way through its body
                Bytes whole = frame(wire::FrameType::Lookup, 1, nameBody("a-name-never-finished"));
                bytes.assign(whole.begin(), whole.begin() + 24);
                break;
            }
            default:  // a whole frame, one byte per round
                bytes = frame(wire::FrameType::Ping, 1, {});
                break;
        }
    };
    for (size_t i = 0; i < peers_; ++i) reopen(i);
    while (!stopping_) {
        for (size_t i = 0; i < peers_ && !stopping_; ++i) {
            RawPeer& peer = peers[i];
            if (peer.fd() < 0) {
                reopen(i);
                continue;
            }
            // A peer the server closed comes back with more.
            uint8_t sink[4096];
            if (recv(peer.fd(), sink, sizeof(sink), MSG_DONTWAIT) == 0) {
                peer.close();
                continue;
            }
            Bytes& bytes = pending[i];
            if (bytes.empty()) continue;
            const size_t chunk = i % 3 == 2 ? 1 : bytes.size();
            const ssize_t sent = ::send(peer.fd(), bytes.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                bytes_ += static_cast<size_t>(sent);
                bytes.erase(bytes.begin(), bytes.begin() + sent);
            } else if (sent < 0 && errno != EAGAIN) {
                peer.close();
            }
        }
        // The flood's own pace, one round a millisecond: it shapes the load
        // and decides nothing a test asserts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FloodTest::startFlood() {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    honest_ = client();
    ASSERT_EQ(honest_->connect(), OK);
    // The honest client's connections are open before the baseline.
    const sp<IBinder> echo = honest_->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel reply;
    ASSERT_EQ(echo->invoke(1, Parcel(), &reply, 0), OK);
    registryFds_ = openDescriptors(registryPid());
    serviceFds_ = openDescriptors(demo_.pid());

    flood_ = std::make_unique<Flood>(std::vector<std::string>{registryPath(), endpointOf("echo").address},
                                     kPeers);
    flood_->start();
    ASSERT_TRUE(eventually([&] { return flood_->connections() >= kPeers; }));
}

bool FloodTest::stopFloodAndSettle() {
    flood_->stop();
    // Every hostile connection is closed once its peer is gone.
    const bool registryBack = waitForDescriptors(registryPid(), registryFds_);
    return waitForDescriptors(demo_.pid(), serviceFds_) && registryBack;
}

}  // namespace quarnel::testing
