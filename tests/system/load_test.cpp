// SPDX-License-Identifier: Apache-2.0
// Load on the registry and on a service host: frames that claim more than
// they carry, parcels at and past the size limit, a flood of garbage and
// stalled connections beside an honest client, and every documented limit
// reached and passed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

#include "platform/ipc.h"
#include "platform/service_host.h"
#include "platform/objects/remote_object.h"
#include "platform/wire/name_events.h"
#include "registryd/registry.h"
#include "tests/support/flood.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;

// A PING on a fresh connection: the registry still answers.
bool registryAnswers(const std::string& path) {
    RawPeer peer;
    if (!peer.connect(path) || !peer.send(frame(wire::FrameType::Ping, 9, {}))) return false;
    wire::FrameHeader header;
    Bytes body;
    return peer.readFrame(milliseconds(5000), &header, &body) == OK && header.id == 9 &&
           replyStatus(body) == OK;
}

Parcel oneInt(int32_t value) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInt32(value), OK);
    return parcel;
}

// Opens `count` connections to `address`, each sending `request`. The ones
// answered stay open in `accepted`; returns how many were refused (closed at
// once, maybe before the request went out).
size_t connectMany(const std::string& address, const Bytes& request, size_t count,
                   std::vector<std::unique_ptr<RawPeer>>* accepted) {
    size_t refused = 0;
    for (size_t i = 0; i < count; ++i) {
        auto peer = std::make_unique<RawPeer>();
        EXPECT_TRUE(peer->connect(address));
        wire::FrameHeader header;
        Bytes body;
        const status_t status = peer->send(request) ? peer->readFrame(milliseconds(5000), &header, &body)
                                                    : ERR_DEAD_OBJECT;
        if (status == OK) {
            accepted->push_back(std::move(peer));
        } else {
            EXPECT_EQ(status, ERR_DEAD_OBJECT);
            ++refused;
        }
    }
    return refused;
}

// Connections of each of `uids`, `perUser` at most, each with one request
// answered and idle after it, as users who mean to keep a server's slots
// hold them. The ones accepted go into `held`.
void holdAs(const std::vector<uid_t>& uids, size_t perUser, const std::string& address, const Bytes& request,
            std::vector<std::unique_ptr<RawPeer>>* held) {
    for (const uid_t uid : uids) {
        for (size_t i = 0; i < perUser; ++i) {
            auto peer = std::make_unique<RawPeer>();
            ASSERT_TRUE(peer->connectAs(uid, address));
            wire::FrameHeader header;
            Bytes body;
            if (peer->send(request) && peer->readFrame(milliseconds(5000), &header, &body) == OK) {
                held->push_back(std::move(peer));
            }
        }
    }
}

// Lets the held connections go and waits until the server `pid` has closed
// them all, so that stopping it later costs nothing.
void release(std::vector<std::unique_ptr<RawPeer>>* held, pid_t pid, size_t baseline) {
    held->clear();
    (void)eventually([&] { return openDescriptors(pid) <= baseline; }, std::chrono::seconds(60));
}

const std::vector<uid_t> kHolders = {65530, 65531, 65532, 65533};
constexpr uid_t kLateUser = 65529;

using Amplification = SystemTest;

TEST_F(Amplification, StalledFramesClaimingTheLargestBodyCostOnlyWhatArrived) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(registryAnswers(registryPath()));
    const size_t baselineFds = openDescriptors(registryPid());
    const size_t baselineKiB = residentKiB(registryPid());

    // Each peer sends a 16-byte header that claims the largest body there
    // may be, then, once the registry has taken the header, one byte of
    // that body, and nothing more.
    constexpr size_t kPeers = 200;
    std::vector<RawPeer> peers(kPeers);
    for (RawPeer& peer : peers) {
        ASSERT_TRUE(peer.connect(registryPath()));
        ASSERT_TRUE(peer.send(headerClaiming(wire::FrameType::Lookup,
                                             static_cast<uint32_t>(wire::kMaxBodySize))));
    }
    ASSERT_TRUE(registryAnswers(registryPath()));
    for (RawPeer& peer : peers) ASSERT_TRUE(peer.send({0}));
    ASSERT_TRUE(registryAnswers(registryPath()));
    const size_t grownKiB = residentKiB(registryPid()) - std::min(baselineKiB, residentKiB(registryPid()));
    reportFigure("amplification_rss_growth_200_stalled_max_claims", static_cast<double>(grownKiB), "KiB");
    // Buffering what each claims would be 200 MiB; what arrived is 3.4 KiB.
    EXPECT_LT(grownKiB, 32u * 1024) << "the registry allocates what a header claims";

    peers.clear();
    EXPECT_TRUE(waitForDescriptors(registryPid(), baselineFds));
}

// As many name watches as the registry takes (fifteen users' shares and
// root's) read nothing while a connection holding 4000 long names closes:
// every watch is owed all the removals at once. The registry charges what
// it queues before queueing it and drops the watches it cannot hold, so it
// stays within its memory bound, and a lookup meanwhile is answered.
TEST_F(Amplification, WatchesThatReadNothingKeepTheRegistryWithinItsMemoryWhenManyNamesGo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    ASSERT_TRUE(startRegistry());
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const RegistryLimits limits;
    // The sanitizers' debug registry tells each event some fifty times more
    // slowly, so there the names are few: the fan-out over turns still runs
    // under the sanitizers, and the memory bound is checked in the other
    // builds (the unit tests drop a watch over its budget in every build).
    constexpr uint32_t kNames = kSanitized ? 40 : 4000;
    const auto nameOf = [](uint32_t i) {
        return String16((std::string(200, 'n') + std::to_string(100000 + i)).c_str());
    };
    auto owner = std::make_unique<RawPeer>(registryPath());
    for (uint32_t i = 0; i < kNames; ++i) {
        Bytes body;
        wire::encodeRegisterRequest(&body, {nameOf(i), 1, "registry.1.00000001"});
        ASSERT_TRUE(owner->send(frame(wire::FrameType::Register, i + 1, body)));
        wire::FrameHeader header;
        Bytes reply;
        ASSERT_EQ(owner->readFrame(milliseconds(5000), &header, &reply), OK);
        ASSERT_EQ(replyStatus(reply), OK) << i;
    }
    Bytes watchBody;
    wire::encodeWatchRequest(&watchBody, 0);
    const Bytes watch = frame(wire::FrameType::Watch, 1, watchBody);
    std::vector<uid_t> users;
    for (uid_t uid = 65500; users.size() < (limits.maxWatchers - limits.reservedWatchers) / limits.maxWatchersPerUid;
         ++uid) {
        users.push_back(uid);
    }
    users.push_back(0);
    std::vector<std::unique_ptr<RawPeer>> watches;
    holdAs(users, limits.maxWatchersPerUid, registryPath(), watch, &watches);
    ASSERT_EQ(watches.size(), limits.maxWatchers);
    const size_t baselineKiB = residentKiB(registryPid());

    owner.reset();
    RawPeer honest(registryPath());
    Bytes lookup;
    wire::encodeName(&lookup, nameOf(0));
    bool gone = false;
    EXPECT_TRUE(eventually([&] {
        wire::FrameHeader header;
        Bytes reply;
        if (!honest.send(frame(wire::FrameType::Lookup, 2, lookup)) ||
            honest.readFrame(milliseconds(5000), &header, &reply) != OK) {
            return true;
        }
        return gone = replyStatus(reply) == ERR_NOT_FOUND;
    }));
    EXPECT_TRUE(gone);
    // The removals reach every watch, the last one included, over the
    // registry's turns; a PING answered after that comes after them.
    EXPECT_TRUE(eventually([&] {
        return std::all_of(watches.begin(), watches.end(), [](const std::unique_ptr<RawPeer>& peer) {
            pollfd readable{peer->fd(), POLLIN, 0};
            return poll(&readable, 1, 0) == 1;
        });
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(registryAnswers(registryPath()));
    const size_t peakKiB = peakResidentKiB(registryPid());
    reportFigure("fanout_registry_rss_before", static_cast<double>(baselineKiB), "KiB");
    reportFigure("fanout_registry_peak_rss", static_cast<double>(peakKiB), "KiB");
    // What the watches were queued is held within the budget for all
    // peers (plus a batch per watch that its socket took only in part),
    // well inside the registry's bound.
    // The sanitizers hold freed memory back on purpose.
    if (!kSanitized) {
        EXPECT_LE(peakKiB, baselineKiB + ServerLimits{}.memoryTotal / 1024 + 8 * 1024);
        EXPECT_LE(peakKiB, 64u * 1024);
    }
    release(&watches, registryPid(), openDescriptors(registryPid()) - watches.size());
}

TEST_F(Amplification, FramesClaimingMoreThanTheLargestBodyAreClosedAtOnce) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(registryAnswers(registryPath()));
    const size_t baselineFds = openDescriptors(registryPid());
    const size_t baselineKiB = residentKiB(registryPid());
    for (const uint32_t claim : {static_cast<uint32_t>(wire::kMaxBodySize + 1), 0x7fffffffu, 0xffffffffu}) {
        for (int i = 0; i < 50; ++i) {
            RawPeer peer;
            ASSERT_TRUE(peer.connect(registryPath()));
            ASSERT_TRUE(peer.send(headerClaiming(wire::FrameType::Register, claim)));
            size_t replies = 0;
            // Closed without an answer, and without waiting for the body.
            ASSERT_TRUE(peer.readToEnd(milliseconds(5000), &replies)) << claim;
            EXPECT_EQ(replies, 0u);
        }
    }
    EXPECT_LT(residentKiB(registryPid()), baselineKiB + 8 * 1024);
    EXPECT_TRUE(waitForDescriptors(registryPid(), baselineFds));
    EXPECT_TRUE(registryAnswers(registryPath()));
    const std::string who = "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
    EXPECT_NE(logOf("registryd").find("closed the connection of " + who + ": too large\n"),
              std::string::npos);
}

using SizeLimit = SystemTest;

TEST_F(SizeLimit, ParcelsAtTheMaximumTravelBothWaysAndOneMoreIsRefused) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"sized=sized", "sink=sink", "echo=echo"}));
    const sp<RemoteRegistry> registry = client();
    const sp<IBinder> sized = registry->lookupService(String16("sized"));
    const sp<IBinder> sink = registry->lookupService(String16("sink"));
    const sp<IBinder> echo = registry->lookupService(String16("echo"));
    ASSERT_NE(sized, nullptr);
    ASSERT_NE(sink, nullptr);
    ASSERT_NE(echo, nullptr);

    // A reply of exactly the maximum is delivered whole.
    Parcel reply;
    ASSERT_EQ(sized->invoke(static_cast<uint32_t>(Parcel::kMaxDataSize), Parcel(), &reply, 0), OK);
    EXPECT_EQ(reply.dataSize(), Parcel::kMaxDataSize);
    EXPECT_EQ(reply.validate(), OK);
    // The service cannot build one larger: its write is refused.
    EXPECT_EQ(sized->invoke(static_cast<uint32_t>(Parcel::kMaxDataSize + 4), Parcel(), &reply, 0),
              ERR_TOO_LARGE);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -90 too large) { }");

    // A request of exactly the maximum is delivered whole.
    Parcel full;
    ASSERT_EQ(full.writeString16(String16(std::u16string((Parcel::kMaxDataSize - 8) / 2, u'q'))), OK);
    ASSERT_EQ(full.dataSize(), Parcel::kMaxDataSize);
    ASSERT_EQ(sink->invoke(1, full, &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 1048576 }");
    // One more value does not fit in the request.
    EXPECT_EQ(full.writeInt32(1), ERR_TOO_LARGE);
    EXPECT_EQ(full.dataSize(), Parcel::kMaxDataSize);

    // On the wire: a parcel one byte over the maximum is refused with a
    // status, a body over the largest frame closes the connection, and the
    // service keeps serving.
    const wire::EndpointRef ref = endpointOf("sink");
    RawPeer peer;
    ASSERT_TRUE(peer.connect(ref.address));
    Bytes body = transactBody(ref.handle, 1, Parcel());
    body.resize(body.size() + Parcel::kMaxDataSize + 1);
    ASSERT_TRUE(peer.send(frame(wire::FrameType::Transact, 1, body)));
    wire::FrameHeader header;
    Bytes answer;
    ASSERT_EQ(peer.readFrame(milliseconds(5000), &header, &answer), OK);
    EXPECT_EQ(replyStatus(answer), ERR_TOO_LARGE);
    EXPECT_EQ(answer.size(), 4u);
    ASSERT_TRUE(peer.send(headerClaiming(wire::FrameType::Transact,
                                         static_cast<uint32_t>(wire::kMaxBodySize + 1))));
    EXPECT_TRUE(peer.readToEnd(milliseconds(5000)));

    ASSERT_EQ(echo->invoke(4, oneInt(5), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(16 bytes) { i32 4, i32 5 }");
}

using GarbageFlood = FloodTest;

TEST_F(GarbageFlood, HonestCallsAllSucceedAndDescriptorsReturnToBaseline) {
    ASSERT_NO_FATAL_FAILURE(startFlood());
    // The honest calls go on until the hostile peers have come back ten
    // times over, and at least 100 of them. Every call made under the flood
    // must succeed, however many there are: where the daemons are short of
    // CPU (sanitizers, a busy machine) each waits behind hundreds of
    // reconnecting peers, so the number is kept small.
    int calls = 0;
    int succeeded = 0;
    for (int i = 0; i < 100 || (flood_->connections() < 10 * kPeers && i < 100000); ++i) {
        ++calls;
        const sp<IBinder> echo = honest_->lookupService(String16("echo"));
        Parcel reply;
        const status_t status = echo ? echo->invoke(7, oneInt(i), &reply, 0) : ERR_NOT_FOUND;
        int32_t code = 0;
        int32_t value = 0;
        if (status == OK && reply.readInt32(&code) == OK && reply.readInt32(&value) == OK &&
            code == 7 && value == i) {
            ++succeeded;
        }
    }
    EXPECT_GE(flood_->connections(), 10 * kPeers);
    EXPECT_TRUE(stopFloodAndSettle());
    EXPECT_EQ(succeeded, calls);
}

using Limits = SystemTest;

TEST_F(Limits, ConnectionsPerUserAreBoundedAndFreedAgain) {
    ASSERT_TRUE(startRegistry());
    const size_t perUid = RegistryLimits{}.maxConnectionsPerUid;
    std::vector<std::unique_ptr<RawPeer>> accepted;
    const size_t refused = connectMany(registryPath(), frame(wire::FrameType::Ping, 1), perUid + 32,
                                       &accepted);
    // The test's own short-lived clients may still be counted for a moment.
    EXPECT_LE(accepted.size(), perUid);
    EXPECT_GE(accepted.size(), perUid - 2);
    EXPECT_GE(refused, 32u);
    EXPECT_NE(logOf("registryd").find("too many connections"), std::string::npos);
    accepted.resize(accepted.size() - 8);
    EXPECT_TRUE(eventually([&] { return registryAnswers(registryPath()); }));
    reportFigure("limit_connections_per_uid_accepted", static_cast<double>(accepted.size() + 8), "connections");
}

TEST_F(Limits, NamesPerConnectionAndInTotalAreBounded) {
    ASSERT_TRUE(startRegistry());
    const RegistryLimits limits;
    const std::string address("nowhere");
    const size_t connections = limits.maxNames / limits.maxNamesPerConnection;
    std::vector<RawPeer> owners(connections + 1);
    // Each connection registers its share, pipelined, then one too many.
    for (size_t c = 0; c < connections; ++c) {
        ASSERT_TRUE(owners[c].connect(registryPath()));
        Bytes batch;
        for (size_t n = 0; n <= limits.maxNamesPerConnection; ++n) {
            const std::string name = "c" + std::to_string(c) + ".n" + std::to_string(n);
            const Bytes one = frame(wire::FrameType::Register, static_cast<uint32_t>(n),
                                    registerBody(name, 1, address));
            batch.insert(batch.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(owners[c].send(batch));
        for (size_t n = 0; n <= limits.maxNamesPerConnection; ++n) {
            wire::FrameHeader header;
            Bytes body;
            ASSERT_EQ(owners[c].readFrame(milliseconds(10000), &header, &body), OK);
            ASSERT_EQ(header.id, n);
            ASSERT_EQ(replyStatus(body), n < limits.maxNamesPerConnection ? OK : ERR_LIMIT) << n;
        }
    }
    // The table is full: a fresh connection registers nothing.
    RawPeer& late = owners[connections];
    ASSERT_TRUE(late.connect(registryPath()));
    ASSERT_TRUE(late.send(frame(wire::FrameType::Register, 1, registerBody("late", 1, address))));
    wire::FrameHeader header;
    Bytes body;
    ASSERT_EQ(late.readFrame(milliseconds(5000), &header, &body), OK);
    EXPECT_EQ(replyStatus(body), ERR_LIMIT);

    // The listing pages through every name, in order.
    const Vector<String16> names = client()->listServiceNames();
    ASSERT_EQ(names.size(), limits.maxNames);
    for (size_t i = 1; i < names.size(); ++i) ASSERT_LT(names[i - 1], names[i]);

    owners.clear();
    EXPECT_TRUE(eventually([&] { return client()->listServiceNames().isEmpty(); }));
    EXPECT_TRUE(registry_.running());
}

TEST_F(Limits, ServiceHostConnectionsAreBoundedPerUser) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"echo=echo"}, &service));
    const wire::EndpointRef ref = endpointOf("echo");
    const Bytes request = frame(wire::FrameType::Transact, 1, transactBody(ref.handle, 1, Parcel()));
    std::vector<std::unique_ptr<RawPeer>> accepted;
    const size_t refused =
        connectMany(ref.address, request, ServiceHost::kMaxConnectionsPerUid + 16, &accepted);
    EXPECT_EQ(accepted.size(), ServiceHost::kMaxConnectionsPerUid);
    EXPECT_EQ(refused, 16u);
    // The slots one user cannot take are there for the others.
    if (getuid() == 0) {
        // The other user must reach the registry's folder, where the
        // endpoint is.
        ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
        RawPeer other;
        ASSERT_TRUE(other.connectAs(65534, ref.address));
        wire::FrameHeader header;
        Bytes body;
        ASSERT_TRUE(other.send(request));
        EXPECT_EQ(other.readFrame(milliseconds(5000), &header, &body), OK);
    }
    accepted.clear();
    const sp<IBinder> echo = client()->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel reply;
    EXPECT_TRUE(eventually([&] { return echo->invoke(2, Parcel(), &reply, 0) == OK; }));
}

// Four users each take their share of the registry's connections and stay
// idle: root still registers, and a fifth user still lists.
TEST_F(Limits, UsersHoldingTheRegistryLockOutNeitherRootNorAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    ASSERT_TRUE(startRegistry());
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const RegistryLimits limits;
    const size_t baseline = openDescriptors(registryPid());
    std::vector<std::unique_ptr<RawPeer>> held;
    holdAs(kHolders, limits.maxConnectionsPerUid, registryPath(), frame(wire::FrameType::Ping, 1), &held);
    ASSERT_GE(held.size(), limits.maxConnections - limits.reservedConnections);
    EXPECT_TRUE(startServices({"late=echo"}));
    EXPECT_EQ(quarnel({"call", "late", "1", "i32", "5"}).status, 0);
    const RunResult list = quarnel({"list"}, milliseconds(2000), static_cast<int>(kLateUser));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "Found 1 services:\n0\tlate: [quarnel.test.IEcho]\n");
    release(&held, registryPid(), baseline + 1);  // the host's stays
}

// The same at a service host: root and another user still call it.
TEST_F(Limits, UsersHoldingAServiceHostLockOutNeitherRootNorAnotherCaller) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"echo=echo"}, &service));
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const wire::EndpointRef ref = endpointOf("echo");
    const size_t baseline = openDescriptors(service->pid());
    const Bytes request = frame(wire::FrameType::Transact, 1, transactBody(ref.handle, 1, Parcel()));
    std::vector<std::unique_ptr<RawPeer>> held;
    holdAs(kHolders, ServiceHost::kMaxConnectionsPerUid, ref.address, request, &held);
    ASSERT_GE(held.size(), ServiceHost::kMaxConnections - ServiceHost::kReservedConnections);
    RawPeer late;
    ASSERT_TRUE(late.connectAs(kLateUser, ref.address));
    wire::FrameHeader header;
    Bytes body;
    ASSERT_TRUE(late.send(request));
    EXPECT_EQ(late.readFrame(milliseconds(5000), &header, &body), OK);
    const sp<IBinder> echo = client()->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel reply;
    EXPECT_EQ(echo->invoke(2, Parcel(), &reply, 0), OK);
    release(&held, service->pid(), baseline + 2);  // late's and root's stay
}

TEST_F(Limits, AServiceHostRaisesItsSoftDescriptorLimit) {
    ASSERT_TRUE(startRegistry());
    const std::string path = registryPath();
    const RunResult child = runInChild([&path] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        ServiceHost host;
        if (host.start(path) != OK) _exit(3);
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t wanted = ServiceHost::kMaxConnections + ServiceHost::kReservedDescriptors;
        aout << (limit.rlim_cur >= std::min(wanted, limit.rlim_max) ? "raised" : "not raised");
    });
    EXPECT_EQ(child.out, "raised");
    EXPECT_EQ(child.status, 0);
}

TEST_F(Limits, PipelinedTransactionsAreHeldBackWithoutHurtingOthers) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"echo=echo"}, &service));
    const wire::EndpointRef ref = endpointOf("echo");
    const size_t baselineKiB = residentKiB(service->pid());

    // A peer that sends transactions as fast as it can and reads nothing:
    // the service stops reading from it once its replies pile up, so the
    // sender is held back by the socket, not by memory in the service.
    RawPeer greedy;
    ASSERT_TRUE(greedy.connect(ref.address));
    Parcel request;
    ASSERT_EQ(request.writeString16(String16(std::u16string(2000, u'g'))), OK);
    const Bytes one = frame(wire::FrameType::Transact, 0, transactBody(ref.handle, 1, request));
    // It sends until its socket stays full. Without the hold, all of these
    // (80 MB) would go through; with it, a few hundred fill the buffers.
    constexpr size_t kEnough = 20000;
    size_t sent = 0;
    size_t offset = 0;
    while (sent < kEnough) {
        pollfd writable{greedy.fd(), POLLOUT, 0};
        if (poll(&writable, 1, 2000) == 0) break;  // held back
        const ssize_t n = ::send(greedy.fd(), one.data() + offset, one.size() - offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            continue;
        }
        offset += static_cast<size_t>(n);
        if (offset == one.size()) {
            offset = 0;
            ++sent;
        }
    }
    reportFigure("pipelined_transactions_accepted_before_backpressure", static_cast<double>(sent), "frames");
    EXPECT_LT(sent, kEnough) << "nothing held the sender back";
    const size_t grownKiB = residentKiB(service->pid()) - std::min(baselineKiB, residentKiB(service->pid()));
    reportFigure("pipelined_service_rss_growth", static_cast<double>(grownKiB), "KiB");
    EXPECT_LT(grownKiB, 64u * 1024);

    // Others are still served meanwhile.
    const sp<IBinder> echo = client()->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    for (int i = 0; i < 20; ++i) {
        Parcel reply;
        ASSERT_EQ(echo->invoke(3, oneInt(i), &reply, 0), OK);
    }

    // And the greedy peer gets every answer, in order, once it reads.
    if (offset != 0) {
        ASSERT_TRUE(greedy.send(Bytes(one.begin() + static_cast<ptrdiff_t>(offset), one.end())));
    }
    const size_t expected = sent + (offset != 0 ? 1 : 0);
    for (size_t i = 0; i < expected; ++i) {
        wire::FrameHeader header;
        Bytes body;
        ASSERT_EQ(greedy.readFrame(milliseconds(10000), &header, &body), OK) << i;
        ASSERT_EQ(replyStatus(body), OK);
    }
}

TEST_F(Limits, CallsSharingAConnectionToAHungServiceEachTimeOut) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"hung=hangs"}));
    const sp<IBinder> hung = client()->lookupService(String16("hung"));
    ASSERT_NE(hung, nullptr);
    // The calls of this process share its one connection to the service,
    // which answers none: each times out at its own deadline, and none
    // waits for ever.
    const auto previous = callTimeout();
    setCallTimeout(milliseconds(300));
    constexpr size_t kThreads = 4;
    std::vector<status_t> statuses(kThreads, OK);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Parcel reply;
            statuses[i] = hung->invoke(1, Parcel(), &reply, 0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    setCallTimeout(previous);
    EXPECT_EQ(statuses, std::vector<status_t>(kThreads, ERR_TIMED_OUT));
}

}  // namespace
}  // namespace quarnel::testing
