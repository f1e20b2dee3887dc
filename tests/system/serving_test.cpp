// SPDX-License-Identifier: Apache-2.0
// How registryd and a service host serve under pressure: out of
// descriptors, peers that half-close, peers that queue requests or pin
// memory, connections that stall or never say anything.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;

Bytes transact(const wire::EndpointRef& ref, uint32_t id, uint32_t code, const Parcel& request = {}) {
    return frame(wire::FrameType::Transact, id, transactBody(ref.handle, code, request));
}

Parcel stringOf(size_t units) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeString16(String16(std::u16string(units, u'q'))), OK);
    return parcel;
}

// Sends `request` and waits for its reply: OK, or ERR_DEAD_OBJECT for a
// connection the server closed.
status_t roundTrip(RawPeer& peer, const Bytes& request) {
    wire::FrameHeader header;
    Bytes body;
    if (!peer.send(request)) return ERR_DEAD_OBJECT;
    return peer.readFrame(milliseconds(5000), &header, &body);
}

// User plus system CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11) ticks += std::stol(field);  // utime, stime
    }
    return ticks;
}

using DescriptorExhaustion = SystemTest;

// Puts the server `pid` at a descriptor limit below its connections: the
// peers it cannot keep are closed at once, it does not spin, the peers it
// holds are still served, and a freed descriptor takes the next one in.
void exhaust(const char* name, pid_t pid, const std::string& address, const Bytes& request) {
    constexpr size_t kLimit = 32;
    const rlimit limit{kLimit, kLimit};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<RawPeer> kept;
    size_t refused = 0;
    for (size_t i = 0; i < kLimit + 16; ++i) {
        RawPeer peer(address);
        ASSERT_TRUE(peer.connected());
        const status_t status = roundTrip(peer, request);
        ASSERT_TRUE(status == OK || status == ERR_DEAD_OBJECT) << status;
        if (status == OK) {
            kept.push_back(std::move(peer));
        } else {
            ++refused;
        }
    }
    EXPECT_GT(kept.size(), 0u);
    EXPECT_GE(refused, 16u);

    const long before = cpuTicks(pid);
    std::this_thread::sleep_for(milliseconds(500));
    const long spent = cpuTicks(pid) - before;
    EXPECT_LT(spent, 10) << "busy at descriptor exhaustion";
    reportFigure(std::string("exhaustion_") + name + "_cpu_ticks_in_500ms", static_cast<double>(spent), "ticks");
    reportFigure(std::string("exhaustion_") + name + "_refused_at_once", static_cast<double>(refused), "connections");
    for (RawPeer& peer : kept) EXPECT_EQ(roundTrip(peer, request), OK);

    kept.pop_back();
    status_t status = ERR_DEAD_OBJECT;
    for (int attempt = 0; attempt < 100 && status != OK; ++attempt) {
        RawPeer next(address);
        status = roundTrip(next, request);
        if (status == OK) kept.push_back(std::move(next));
    }
    EXPECT_EQ(status, OK);
}

TEST_F(DescriptorExhaustion, ServersRefuseWhatTheyCannotKeepServeTheRestAndStop) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"echo=echo"}, &service));
    const wire::EndpointRef ref = endpointOf("echo");
    exhaust("service", service->pid(), ref.address, transact(ref, 1, 1));
    EXPECT_EQ(service->stop(), 0);
    exhaust("registry", registryPid(), registryPath(), frame(wire::FrameType::Ping, 1));
    EXPECT_EQ(registry_.stop(), 0);
}

using HalfClose = SystemTest;

TEST_F(HalfClose, EverythingOwedIsWrittenBeforeTheConnectionCloses) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo"}));

    // 50,000 pipelined PINGs, then the end of input. The replies are read
    // meanwhile, as any client that pipelines must.
    constexpr uint32_t kPings = 50000;
    RawPeer pinger(registryPath());
    std::thread sender([&] {
        Bytes all;
        for (uint32_t id = 1; id <= kPings; ++id) {
            const Bytes one = frame(wire::FrameType::Ping, id);
            all.insert(all.end(), one.begin(), one.end());
        }
        EXPECT_TRUE(pinger.send(all));
        pinger.finishSending();
    });
    uint32_t answered = 0;
    bool inOrder = true;
    wire::FrameHeader header;
    Bytes body;
    status_t status = OK;
    while ((status = pinger.readFrame(milliseconds(10000), &header, &body)) == OK) {
        inOrder = inOrder && header.id == answered + 1 && replyStatus(body) == OK;
        ++answered;
    }
    sender.join();
    EXPECT_EQ(answered, kPings);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(status, ERR_DEAD_OBJECT);  // and then the end of the stream
    reportFigure("half_close_pings_answered_of_50000", answered, "replies");

    // A reply of 600 KB to a request followed at once by the end of input.
    const wire::EndpointRef ref = endpointOf("echo");
    const Parcel request = stringOf(300000);
    RawPeer caller(ref.address);
    ASSERT_TRUE(caller.send(transact(ref, 1, 7, request)));
    caller.finishSending();
    ASSERT_EQ(caller.readFrame(milliseconds(10000), &header, &body), OK);
    EXPECT_EQ(replyStatus(body), OK);
    EXPECT_EQ(body.size(), 4 + 8 + request.dataSize());
    reportFigure("half_close_reply_bytes", static_cast<double>(body.size()), "bytes");
    EXPECT_TRUE(caller.readToEnd());
}

using Fairness = SystemTest;

TEST_F(Fairness, AnHonestCallIsAnsweredWhileAGreedyPeerHasThousandsQueued) {
    RawPeer greedy;
    const sp<IBinder> slow = slowServiceBesideAGreedyPeer(&greedy);
    ASSERT_NE(slow, nullptr);
    const auto previous = callTimeout();
    setCallTimeout(milliseconds(1500));  // ten times the target
    Parcel reply;
    EXPECT_EQ(slow->invoke(50, Parcel(), &reply, 0), OK);
    setCallTimeout(previous);
}

using Timeouts = SystemTest;

TEST_F(Timeouts, SilentStalledAndUnreadConnectionsCloseServedOnesStay) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo", "sized=sized"}));
    const wire::EndpointRef echo = endpointOf("echo");
    const wire::EndpointRef sized = endpointOf("sized");
    struct Target {
        std::string address;
        Bytes request;
    };
    const Target targets[] = {{registryPath(), frame(wire::FrameType::Lookup, 1, nameBody("echo"))},
                              {echo.address, transact(echo, 1, 1)}};
    std::vector<RawPeer> silent, stalled, served;
    for (const Target& target : targets) {
        silent.emplace_back(target.address);
        stalled.emplace_back(target.address);
        ASSERT_TRUE(stalled.back().send(Bytes(target.request.begin(), target.request.end() - 3)));
        served.emplace_back(target.address);
        ASSERT_EQ(roundTrip(served.back(), target.request), OK);
    }
    // Asks for a reply larger than the socket holds and never reads it.
    RawPeer unread(sized.address);
    ASSERT_TRUE(unread.send(transact(sized, 1, static_cast<uint32_t>(Parcel::kMaxDataSize))));

    for (std::vector<RawPeer>* peers : {&silent, &stalled}) {
        for (const RawPeer& peer : *peers) EXPECT_TRUE(peer.closedWithin(milliseconds(30000)));
    }
    EXPECT_TRUE(unread.closedWithin(milliseconds(30000)));

    for (size_t i = 0; i < served.size(); ++i) EXPECT_EQ(roundTrip(served[i], targets[i].request), OK);
    // The host's own connection to the registry holds its names still.
    EXPECT_EQ(endpointOf("echo").address, echo.address);
}

using MemoryBudget = SystemTest;

TEST_F(MemoryBudget, HostilePeersCannotPinMoreThanTheBudget) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"echo=echo"}, &service));
    const wire::EndpointRef ref = endpointOf("echo");
    // As root, the hostile peers are four other users.
    std::vector<uid_t> users = {getuid()};
    if (getuid() == 0) {
        users = {60001, 60002, 60003, 60004};
        ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    }

    struct Hostile {
        RawPeer peer;
        Bytes bytes;
        size_t sent = 0;
    };
    std::vector<Hostile> hostile;
    const Bytes almostLargest(wire::kMaxBodySize - 1, 'x');
    auto add = [&](uid_t uid, const std::string& address, Bytes bytes) {
        Hostile& one = hostile.emplace_back();
        ASSERT_TRUE(uid == getuid() ? one.peer.connect(address) : one.peer.connectAs(uid, address));
        one.bytes = std::move(bytes);
    };
    for (const uid_t uid : users) {
        for (int i = 0; i < 24; ++i) {
            // The largest request, all but its last byte.
            for (const auto& [address, type] : {std::pair{registryPath(), wire::FrameType::Lookup},
                                                std::pair{ref.address, wire::FrameType::Transact}}) {
                Bytes bytes = headerClaiming(type, static_cast<uint32_t>(wire::kMaxBodySize));
                bytes.insert(bytes.end(), almostLargest.begin(), almostLargest.end());
                add(uid, address, std::move(bytes));
            }
            // Requests for large replies, never read.
            add(uid, ref.address, pipelinedTransacts(ref.handle, 1, 3, stringOf(256 * 1024)));
        }
    }
    // Push every peer's bytes as far as the servers take them.
    for (int idle = 0; idle < 200;) {
        bool moved = false;
        for (Hostile& one : hostile) {
            if (!one.peer.connected() || one.sent == one.bytes.size()) continue;
            const ssize_t n = ::send(one.peer.fd(), one.bytes.data() + one.sent, one.bytes.size() - one.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                one.sent += static_cast<size_t>(n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN) {
                one.peer.close();
            }
        }
        idle = moved ? 0 : idle + 1;
        if (!moved) std::this_thread::sleep_for(milliseconds(1));
    }

    // Honest callers are served meanwhile.
    const sp<IBinder> echo = client()->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel reply;
    EXPECT_EQ(echo->invoke(3, stringOf(50000), &reply, 0), OK);
    size_t closed = 0;
    for (const Hostile& one : hostile) closed += one.peer.closedWithin(milliseconds(0));
    EXPECT_GT(closed, 0u);

    const size_t registryKiB = peakResidentKiB(registryPid());
    const size_t serviceKiB = peakResidentKiB(service->pid());
    reportFigure("budget_hostile_connections", static_cast<double>(hostile.size()), "connections");
    reportFigure("budget_hostile_closed", static_cast<double>(closed), "connections");
    reportFigure("budget_registry_peak_rss", static_cast<double>(registryKiB), "KiB");
    reportFigure("budget_service_peak_rss", static_cast<double>(serviceKiB), "KiB");
    // The sanitizers hold freed memory back on purpose.
    if (!kSanitized) {
        EXPECT_LE(registryKiB, 64u * 1024);
        EXPECT_LE(serviceKiB, 64u * 1024);
    }
}

}  // namespace
}  // namespace quarnel::testing
