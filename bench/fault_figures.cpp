// SPDX-License-Identifier: Apache-2.0
// fault_figures: the times of the fault and load scenarios, measured against
// real processes with the system tests' fixture. The system tests assert
// what each scenario must come to (every status, every name, every
// descriptor); this program measures how long it takes and prints
// "FIGURE <name> <value> <unit>" lines, which bench/faults tabulates. It
// asserts nothing about time and is no part of ctest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "platform/wire/name_events.h"
#include "tests/support/flood.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

// The p-th percentile (0..100) of `values`, nearest rank; 0 when empty.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

void reportSpread(const std::string& name, const std::vector<double>& ms) {
    reportFigure(name + "_p50", percentile(ms, 50), "ms");
    reportFigure(name + "_p99", percentile(ms, 99), "ms");
    reportFigure(name + "_max", percentile(ms, 100), "ms");
}

bool listed(const Vector<String16>& names, const char* name) {
    return std::find(names.begin(), names.end(), String16(name)) != names.end();
}

using Figures = SystemTest;

// Callers in flight when their service is killed: how soon each gets its
// dead status, and how soon the listing no longer shows the name.
TEST_F(Figures, Death) {
    ASSERT_TRUE(startRegistry());
    const sp<RemoteRegistry> registry = client();
    ASSERT_EQ(registry->connect(), OK);
    constexpr int kCycles = 200;
    constexpr size_t kCallers = 8;
    std::vector<double> toStatus;
    std::vector<double> toGone;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ChildProcess* victim = nullptr;
        ASSERT_TRUE(startServices({"victim=hangs"}, &victim));
        ParallelCallers callers(endpointOf("victim"), 1, kCallers);
        ASSERT_TRUE(waitForOutput(victim, "received 1"));
        std::this_thread::sleep_for(10ms);  // the other requests on their way
        const auto killedAt = Clock::now();
        victim->signal(SIGKILL);
        while (listed(registry->listServiceNames(), "victim") && Clock::now() - killedAt < 5s) {
        }
        toGone.push_back(Millis(Clock::now() - killedAt).count());
        callers.join();
        for (size_t i = 0; i < kCallers; ++i) {
            EXPECT_EQ(callers.statuses()[i], ERR_DEAD_OBJECT);
            toStatus.push_back(Millis(callers.returned()[i] - killedAt).count());
        }
        stopServices();
    }
    reportFigure("death_callers_in_flight", kCycles * kCallers, "calls");
    reportSpread("death_to_dead_status", toStatus);
    reportSpread("death_to_name_gone", toGone);
}

// How far past its deadline a call to a service that never answers returns.
TEST_F(Figures, DeadlineOvershoot) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"hung=hangs"}));
    const sp<IBinder> hung = client()->lookupService(String16("hung"));
    ASSERT_NE(hung, nullptr);
    constexpr auto kDeadline = 200ms;
    setCallTimeout(kDeadline);
    std::vector<double> overshoot;
    for (int i = 0; i < 5; ++i) {
        Parcel reply;
        const auto start = Clock::now();
        EXPECT_EQ(hung->invoke(1, Parcel(), &reply, 0), ERR_TIMED_OUT);
        overshoot.push_back(Millis(Clock::now() - start - kDeadline).count());
    }
    setCallTimeout(kDefaultCallTimeout);
    reportFigure("deadline_overshoot_max", percentile(overshoot, 100), "ms");
}

// How soon another process may register a name once its owner is killed.
TEST_F(Figures, NameFreeAfterOwnersDeath) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* owner = nullptr;
    ASSERT_TRUE(startServices({"prize=echo"}, &owner));
    auto heir = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
    ASSERT_EQ(heir->connect(), OK);
    // The registry takes the endpoint's file name in its folder.
    const std::string path = endpointOf("prize").address;
    const std::string address = path.substr(path.rfind('/') + 1);
    const auto killedAt = Clock::now();
    owner->signal(SIGKILL);
    status_t status = ERR_NAME_TAKEN;
    while (status == ERR_NAME_TAKEN && Clock::now() - killedAt < 5s) {
        status = heir->registerEndpoint(String16("prize"), 1, address);
    }
    EXPECT_EQ(status, OK);
    reportFigure("takeover_name_free_after_death", Millis(Clock::now() - killedAt).count(), "ms");
}

// An honest client's lookup and call, paced over two seconds of a flood of
// hostile peers on the registry and the service; then how soon both are
// back to their descriptors of before.
using FloodFigures = FloodTest;

TEST_F(FloodFigures, HonestCallsDuringAGarbageFlood) {
    ASSERT_NO_FATAL_FAILURE(startFlood());
    const auto floodStart = Clock::now();
    std::vector<double> latencies;
    for (int i = 0; i < 500 || Clock::now() - floodStart < 2s; ++i) {
        std::this_thread::sleep_for(1ms);
        const auto start = Clock::now();
        const sp<IBinder> echo = honest_->lookupService(String16("echo"));
        Parcel reply;
        const status_t status = echo ? echo->invoke(7, Parcel(), &reply, 0) : ERR_NOT_FOUND;
        latencies.push_back(Millis(Clock::now() - start).count());
        EXPECT_EQ(status, OK);
    }
    const size_t connections = flood_->connections();
    const auto stopping = Clock::now();
    EXPECT_TRUE(stopFloodAndSettle());
    reportFigure("flood_fds_back_to_baseline", Millis(Clock::now() - stopping).count(), "ms");
    reportFigure("flood_honest_calls", static_cast<double>(latencies.size()), "calls");
    reportFigure("flood_connections_opened", static_cast<double>(connections), "connections");
    reportFigure("flood_bytes_sent", static_cast<double>(flood_->bytesSent()), "bytes");
    reportSpread("flood_honest", latencies);
}

// An honest caller of a service at which another peer has 2,000 requests
// of 50 ms queued: how long each of its calls takes.
TEST_F(Figures, HonestCallBesideAGreedyPeer) {
    RawPeer greedy;
    const sp<IBinder> slow = slowServiceBesideAGreedyPeer(&greedy);
    ASSERT_NE(slow, nullptr);
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        Parcel reply;
        const auto start = Clock::now();
        EXPECT_EQ(slow->invoke(50, Parcel(), &reply, 0), OK);
        ms.push_back(Millis(Clock::now() - start).count());
    }
    reportSpread("greedy_honest_call", ms);
}

// Honest LOOKUPs while the registry tells 1024 watches that read nothing
// of the removal of 4000 long names (a service of that many names died):
// how long each takes, from the close until every watch has had its share.
TEST_F(Figures, LookupsDuringAWatchFanout) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to watch as many users";
    ASSERT_TRUE(startRegistry());
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const auto nameOf = [](uint32_t i) {
        return String16((std::string(200, 'n') + std::to_string(100000 + i)).c_str());
    };
    wire::FrameHeader header;
    Bytes reply;
    auto owner = std::make_unique<RawPeer>(registryPath());
    for (uint32_t i = 0; i < 4000; ++i) {
        Bytes body;
        wire::encodeRegisterRequest(&body, {nameOf(i), 1, "registry.1.00000001"});
        ASSERT_TRUE(owner->send(frame(wire::FrameType::Register, i + 1, body)));
        ASSERT_EQ(owner->readFrame(5s, &header, &reply), OK);
    }
    Bytes watchBody;
    wire::encodeWatchRequest(&watchBody, 0);
    std::vector<std::unique_ptr<RawPeer>> watches;
    for (uid_t uid : {0u, 65500u, 65501u, 65502u, 65503u, 65504u, 65505u, 65506u, 65507u, 65508u,
                      65509u, 65510u, 65511u, 65512u, 65513u, 65514u}) {
        for (int i = 0; i < 64; ++i) {
            auto peer = std::make_unique<RawPeer>();
            ASSERT_TRUE(peer->connectAs(uid, registryPath()));
            ASSERT_TRUE(peer->send(frame(wire::FrameType::Watch, 1, watchBody)));
            ASSERT_EQ(peer->readFrame(5s, &header, &reply), OK);
            watches.push_back(std::move(peer));
        }
    }
    RawPeer honest(registryPath());
    Bytes lookup;
    wire::encodeName(&lookup, nameOf(1));
    const auto allTold = [&] {
        return std::all_of(watches.begin(), watches.end(), [](const std::unique_ptr<RawPeer>& peer) {
            pollfd readable{peer->fd(), POLLIN, 0};
            return poll(&readable, 1, 0) == 1;
        });
    };
    owner.reset();
    std::vector<double> ms;
    const auto closed = Clock::now();
    do {
        const auto start = Clock::now();
        ASSERT_TRUE(honest.send(frame(wire::FrameType::Lookup, 2, lookup)));
        ASSERT_EQ(honest.readFrame(5s, &header, &reply), OK);
        ms.push_back(Millis(Clock::now() - start).count());
    } while (!allTold() && Clock::now() - closed < 10s);
    reportFigure("fanout_all_watches_told", Millis(Clock::now() - closed).count(), "ms");
    reportFigure("fanout_lookups", static_cast<double>(ms.size()), "lookups");
    reportSpread("fanout_lookup", ms);
}

// How soon registryd and a service host close connections that never send
// anything, and connections stalled half-way through a request.
TEST_F(Figures, SilentAndStalledConnectionsClosed) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo"}));
    const wire::EndpointRef ref = endpointOf("echo");
    Bytes halfHeader = frame(wire::FrameType::Ping, 1);
    halfHeader.resize(wire::kHeaderSize / 2);
    std::vector<RawPeer> peers;
    for (const std::string& address : {registryPath(), ref.address}) {
        peers.emplace_back(address);
        peers.emplace_back(address);
        ASSERT_TRUE(peers.back().send(halfHeader));
    }
    const auto start = Clock::now();
    std::vector<double> ms;
    for (const RawPeer& peer : peers) {
        EXPECT_TRUE(peer.closedWithin(30s));
        ms.push_back(Millis(Clock::now() - start).count());
    }
    reportFigure("timeouts_closed_after_max", percentile(ms, 100), "ms");
}

}  // namespace
}  // namespace quarnel::testing
