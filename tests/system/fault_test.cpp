// SPDX-License-Identifier: Apache-2.0
// Faults: services that die with transactions in flight, services that
// never answer, races for a live service's name, register-then-die churn,
// and what a peer may claim about itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;

using Death = SystemTest;

TEST_F(Death, EveryCallerInFlightGetsADeadStatusAndTheNameGoes) {
    ASSERT_TRUE(startRegistry());
    // A few cycles: a fault here would show as a wrong status or a name
    // left behind, not as time. bench/faults measures the time.
    const int cycles = kSanitized ? 3 : 10;
    constexpr size_t kCallers = 8;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ChildProcess* victim = nullptr;
        ASSERT_TRUE(startServices({"victim=hangs"}, &victim));
        ParallelCallers callers(endpointOf("victim"), 1, kCallers);
        // The first call has reached the service, which answers nothing
        // more; the others are sent or on their way.
        ASSERT_TRUE(waitForOutput(victim, "received 1"));
        victim->signal(SIGKILL);
        callers.join();
        EXPECT_EQ(callers.statuses(), std::vector<status_t>(kCallers, ERR_DEAD_OBJECT));
        // The name goes when the registry sees the owner's connection close.
        EXPECT_TRUE(waitForName("victim", false));
        stopServices();
    }
    // And the tool agrees that it is gone.
    const RunResult list = quarnel({"list"});
    EXPECT_EQ(list.out, "Found 0 services:\n");
    EXPECT_EQ(list.status, 0);
}

using Takeover = SystemTest;

TEST_F(Takeover, RacingRegistrationsNeverTakeALiveNameAndGetItSoonAfterItsDeath) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* owner = nullptr;
    ASSERT_TRUE(startServices({"prize=echo"}, &owner));
    const wire::EndpointRef original = endpointOf("prize");

    // Racers on connections of their own, each registering the name over
    // and over while the owner lives.
    constexpr int kRacers = 4;
    const int attemptsEach = kSanitized ? 500 : 1500;
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> racers;
    for (int r = 0; r < kRacers; ++r) {
        racers.emplace_back([&] {
            auto racer = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
            if (racer->connect() != OK) return;
            for (int i = 0; i < attemptsEach; ++i) {
                const status_t status =
                    racer->registerEndpoint(String16("prize"), 1, "thief");
                if (status == OK) ++taken;
                if (status == ERR_NAME_TAKEN) ++refused;
            }
        });
    }
    for (std::thread& racer : racers) racer.join();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(refused, kRacers * attemptsEach);
    const wire::EndpointRef after = endpointOf("prize");
    EXPECT_EQ(after.pid, original.pid);
    EXPECT_EQ(after.address, original.address);
    reportFigure("takeover_attempts_refused", refused, "registrations");

    // Once the owner is dead, the next racer gets the name.
    auto heir = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
    ASSERT_EQ(heir->connect(), OK);
    owner->signal(SIGKILL);
    status_t status = ERR_NAME_TAKEN;
    EXPECT_TRUE(eventually([&] {
        status = heir->registerEndpoint(String16("prize"), 1, "heir");
        return status != ERR_NAME_TAKEN;
    }));
    EXPECT_EQ(status, OK);
    EXPECT_EQ(endpointOf("prize").pid, getpid());
}

using Churn = SystemTest;

TEST_F(Churn, RegisterThenDieCyclesLeaveTheRegistryAtBaseline) {
    ASSERT_TRUE(startRegistry());
    const sp<RemoteRegistry> observer = client();
    ASSERT_EQ(observer->connect(), OK);
    const std::string address("churn");

    // A connection that registers names and goes is what a dying service
    // looks like to the registry; every 250th cycle is a real process
    // killed outright.
    auto cycle = [&](int i) {
        if (i % 250 == 249) {
            ChildProcess* service = nullptr;
            ASSERT_TRUE(startServices({"real" + std::to_string(i) + "=echo"}, &service));
            service->signal(SIGKILL);
            service->wait(milliseconds(5000));
            stopServices();
            return;
        }
        auto owner = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
        ASSERT_EQ(owner->connect(), OK);
        for (int n = 0; n < 3; ++n) {
            const std::string name = "churn." + std::to_string(i) + "." + std::to_string(n);
            ASSERT_EQ(owner->registerEndpoint(String16(name.c_str()), 1, address), OK);
        }
    };
    auto settle = [&] { return eventually([&] { return observer->listServiceNames().isEmpty(); }); };
    // Warm up, so the allocator has its working set, then measure.
    for (int i = 0; i < 200; ++i) cycle(i);
    ASSERT_TRUE(settle());
    const size_t fds = openDescriptors(registryPid());
    const size_t kib = residentKiB(registryPid());
    const int cycles = kSanitized ? 1000 : 3000;
    for (int i = 0; i < cycles; ++i) cycle(i);
    EXPECT_TRUE(settle());
    EXPECT_TRUE(waitForDescriptors(registryPid(), fds));
    const size_t after = residentKiB(registryPid());
    reportFigure("churn_cycles", cycles, "cycles");
    reportFigure("churn_rss_before", static_cast<double>(kib), "KiB");
    reportFigure("churn_rss_after", static_cast<double>(after), "KiB");
    reportFigure("churn_fds_before", static_cast<double>(fds), "fds");
    reportFigure("churn_fds_after", static_cast<double>(openDescriptors(registryPid())), "fds");
    // Nothing is kept per cycle: a leak of even 1 KiB a cycle would show.
    // (The address sanitizer holds freed memory back on purpose; there its
    // leak check at registryd's exit, in TearDown, stands in for this.)
    if (!kSanitized) {
        EXPECT_LT(after, kib + 2 * 1024);
    }
}

using Credentials = SystemTest;

TEST_F(Credentials, TheServiceSeesTheKernelsUidAndPid) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"who=caller"}));
    // From this process: the transaction carries no identity at all, so
    // nothing in it can claim one.
    const sp<IBinder> who = client()->lookupService(String16("who"));
    ASSERT_NE(who, nullptr);
    Parcel claim;
    ASSERT_EQ(claim.writeInt32(0), OK);     // "uid 0"
    ASSERT_EQ(claim.writeInt32(1), OK);     // "pid 1"
    Parcel reply;
    ASSERT_EQ(who->invoke(1, claim, &reply, 0), OK);
    int32_t uid = -1;
    int32_t pid = -1;
    ASSERT_EQ(reply.readInt32(&uid), OK);
    ASSERT_EQ(reply.readInt32(&pid), OK);
    EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(pid, static_cast<int32_t>(getpid()));

    // From the tool run as another user.
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    chmod(dir_.path().c_str(), 0755);
    constexpr int kNobody = 65534;
    const RunResult call = quarnel({"call", "who", "1", "i32", "0"}, milliseconds(2000), kNobody);
    EXPECT_EQ(call.out, "Result: Parcel(16 bytes) { i32 65534, i32 " + std::to_string(call.pid) + " }\n");
    EXPECT_EQ(call.status, 0);
}

TEST_F(Credentials, ARegistrationPointingAtAnotherProcessIsRefusedToCallers) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"real=echo"}));
    wire::EndpointRef real;
    ASSERT_EQ(client()->lookupEndpoint(String16("real"), &real), OK);
    // This process claims the real service's endpoint as its own.
    auto impostor = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
    ASSERT_EQ(impostor->connect(), OK);
    ASSERT_EQ(impostor->registerEndpoint(String16("fake"), real.handle, real.address), OK);
    const wire::EndpointRef fake = endpointOf("fake");
    EXPECT_EQ(fake.pid, getpid());  // the registry records who registered, not the claim
    const sp<IBinder> object = client()->lookupService(String16("fake"));
    ASSERT_NE(object, nullptr);
    Parcel reply;
    EXPECT_EQ(object->invoke(1, Parcel(), &reply, 0), ERR_PERMISSION_DENIED);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -1 permission denied) { }");
}

// A service is reachable by exactly those who can reach its registry: its
// endpoint is a file in the registry's folder (here root's, 0700), which
// another user cannot enter.
TEST_F(Credentials, AUserWhoCannotReachTheRegistryCannotReachItsServices) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo"}));
    const std::string endpoint = endpointOf("echo").address;
    const RunResult attempt = runInChild([&endpoint] {
        if (setgid(65530) != 0 || setuid(65530) != 0) _exit(2);
        aout << (RawPeer().connect(endpoint) ? "connected" : "refused");
    });
    EXPECT_EQ(attempt.out, "refused");
}

// A setuid-root program built on the library, run by another user who
// names a command as the registry: the command must not run as root.
TEST_F(Credentials, ASetuidProgramTakesNoRegistryFromItsCaller) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid-root program";
    struct statvfs filesystem {};
    ASSERT_EQ(statvfs(folder().c_str(), &filesystem), 0);
    if (filesystem.f_flag & ST_NOSUID) {
        GTEST_SKIP() << folder() << " is on a nosuid filesystem: set TMPDIR to a folder elsewhere";
    }
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const std::string program = folder() + "/setuid-quarnel";
    std::filesystem::copy_file(Binaries::quarnel(), program);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    const std::string marker = folder() + "/ran";
    SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = "exec:/usr/bin/touch " + marker;
    options.uid = 65534;
    (void)run({program, "list"}, options);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the caller's command ran as root";
    // Run by root itself, the variable applies.
    options.uid = -1;
    (void)run({program, "list"}, options);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(Credentials, AnUnsolicitedReplyIsNeverDelivered) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* raw = nullptr;
    ASSERT_TRUE(startServices({"--raw", "early=early"}, &raw));
    // The service answers, then is made to send a reply for a request not
    // made yet; it waits in the connection until the next call.
    const sp<IBinder> early = client()->lookupService(String16("early"));
    ASSERT_NE(early, nullptr);
    Parcel reply;
    ASSERT_EQ(early->invoke(5, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 1 }");
    raw->signal(SIGUSR1);
    ASSERT_TRUE(waitForOutput(raw, "forged"));
    const status_t status = early->invoke(6, Parcel(), &reply, 0);
    EXPECT_NE(dumpOf(reply), "Parcel(8 bytes) { i32 666 }") << "the unsolicited reply was delivered";
    EXPECT_EQ(status, ERR_PROTOCOL);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -71 protocol error) { }");
    // The connection is made afresh for the next call.
    ASSERT_EQ(early->invoke(7, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(8 bytes) { i32 1 }");
}

}  // namespace
}  // namespace quarnel::testing
