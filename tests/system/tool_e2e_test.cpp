// SPDX-License-Identifier: Apache-2.0
// The real quarnel binary against a real registryd, demo-services and the
// misbehaving test services, each in its own process, on a private socket.
// Standard output, standard error and the exit status are compared exactly.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/transport/connection.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using namespace std::chrono_literals;

class ToolTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_TRUE(startRegistry());
    }

    void expectRun(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err, int status) {
        const RunResult result = quarnel(args);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.status, status);
    }
};

TEST_F(ToolTest, ListShowsEveryServiceWithItsInterfaceInCodeUnitOrder) {
    ASSERT_TRUE(startDemoServices());
    ASSERT_TRUE(startServices({"badquery=badquery", "noname=noname", "Zeta=echo"}));
    expectRun({"list"},
              "Found 6 services:\n"
              "0\tZeta: [quarnel.test.IEcho]\n"
              "1\tbadquery: []\n"
              "2\tcounter: [quarnel.demo.ICounter]\n"
              "3\techo: [quarnel.demo.IEcho]\n"
              "4\tkv: [quarnel.demo.IKeyValue]\n"
              "5\tnoname: []\n",
              "", 0);
}

TEST_F(ToolTest, ListWithNoServicesPrintsOnlyTheCount) {
    expectRun({"list"}, "Found 0 services:\n", "", 0);
}

TEST_F(ToolTest, CheckFindsRegisteredNamesWithoutCallingThem) {
    // The hanging service would hold up any transaction: check sends none.
    ASSERT_TRUE(startServices({"hangs=hangs"}));
    ASSERT_TRUE(startDemoServices());
    expectRun({"check", "echo"}, "Service echo: found\n", "", 0);
    expectRun({"check", "hangs"}, "Service hangs: found\n", "", 0);
    expectRun({"check", "nosuch"}, "Service nosuch: not found\n", "", 0);
}

TEST_F(ToolTest, CallEchoShowsEveryArgumentKind) {
    ASSERT_TRUE(startDemoServices());
    expectRun({"call", "echo", "7", "i32", "-5", "s16", "hi", "null", "intent", "action=demo"},
              "Result: Parcel(144 bytes) { i32 7, token \"quarnel.demo.IEcho\", i32 -5, "
              "s16 \"hi\", null, s16 \"demo\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1 }\n",
              "", 0);
}

TEST_F(ToolTest, CallEchoCarriesNonAsciiAndControlTextEscaped) {
    ASSERT_TRUE(startDemoServices());
    expectRun({"call", "echo", "1", "s16", "caf\xc3\xa9\x1b[2J"},
              "Result: Parcel(76 bytes) { i32 1, token \"quarnel.demo.IEcho\", "
              "s16 \"caf\\u00e9\\x1b[2J\" }\n",
              "", 0);
}

TEST_F(ToolTest, AServicesOwnErrorComesWithItsMessageEscaped) {
    ASSERT_TRUE(startServices({"refuses=refuses"}));
    expectRun({"call", "refuses", "3"},
              "Result: Parcel(0 bytes, error -1003 service error \"no \\\"note\\\"\\nhere\") { }\n",
              "", 0);
}

TEST_F(ToolTest, CounterKeepsItsStateAcrossCalls) {
    ASSERT_TRUE(startDemoServices());
    expectRun({"call", "counter", "2", "i32", "5"}, "Result: Parcel(8 bytes) { i32 5 }\n", "", 0);
    expectRun({"call", "counter", "2", "i32", "10"}, "Result: Parcel(8 bytes) { i32 15 }\n", "", 0);
    expectRun({"call", "counter", "1"}, "Result: Parcel(8 bytes) { i32 15 }\n", "", 0);
    expectRun({"call", "counter", "2", "i32", "2147483647"},
              "Result: Parcel(0 bytes, error -22 bad value) { }\n", "", 0);
    expectRun({"call", "counter", "1"}, "Result: Parcel(8 bytes) { i32 15 }\n", "", 0);
    expectRun({"call", "counter", "3"}, "Result: Parcel(8 bytes) { i32 0 }\n", "", 0);
    expectRun({"call", "counter", "9"},
              "Result: Parcel(0 bytes, error -95 unknown transaction code) { }\n", "", 0);
    // A missing delta is a request the service cannot read.
    expectRun({"call", "counter", "2"}, "Result: Parcel(0 bytes, error -22 bad value) { }\n", "", 0);
}

TEST_F(ToolTest, KeyValueStoresAcrossCalls) {
    ASSERT_TRUE(startDemoServices());
    expectRun({"call", "kv", "2", "s16", "colour", "s16", "blue"},
              "Result: Parcel(8 bytes) { i32 1 }\n", "", 0);
    expectRun({"call", "kv", "1", "s16", "colour"},
              "Result: Parcel(16 bytes) { s16 \"blue\" }\n", "", 0);
    expectRun({"call", "kv", "1", "s16", "size"},
              "Result: Parcel(0 bytes, error -2 not found) { }\n", "", 0);
    expectRun({"call", "kv", "4"},
              "Result: Parcel(44 bytes) { i32 1, s16 \"colour\", s16 \"blue\" }\n", "", 0);
    expectRun({"call", "kv", "3", "s16", "colour"}, "Result: Parcel(8 bytes) { i32 0 }\n", "", 0);
    // The code is looked at before the key: no key needed to learn it is unknown.
    expectRun({"call", "kv", "9"},
              "Result: Parcel(0 bytes, error -95 unknown transaction code) { }\n", "", 0);
    expectRun({"call", "kv", "1"}, "Result: Parcel(0 bytes, error -22 bad value) { }\n", "", 0);
}

TEST_F(ToolTest, CallOfAnUnregisteredNameIsStatus10) {
    expectRun({"call", "nosuch", "1"}, "", "quarnel: Service nosuch does not exist\n", 10);
}

TEST_F(ToolTest, ServicesWithoutAnInterfaceNameDoNotExistForCall) {
    ASSERT_TRUE(startServices({"badquery=badquery", "noname=noname"}));
    expectRun({"call", "badquery", "1"}, "", "quarnel: Service badquery does not exist\n", 10);
    expectRun({"call", "noname", "1"}, "", "quarnel: Service noname does not exist\n", 10);
}

TEST_F(ToolTest, ServiceThatDiesWhileAnsweringGivesDeadObjectAtOnce) {
    ASSERT_TRUE(startServices({"dies=dies"}));
    const RunResult result = quarnel({"call", "dies", "1", "i32", "4"}, 10s);
    EXPECT_EQ(result.out, "Result: Parcel(0 bytes, error -32 dead object) { }\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(ToolTest, ServiceThatNeverAnswersTimesOutAtTheDeadline) {
    ASSERT_TRUE(startServices({"hangs=hangs"}));
    const RunResult result = quarnel({"call", "hangs", "1"}, 300ms);
    EXPECT_EQ(result.out, "Result: Parcel(0 bytes, error -110 timed out) { }\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(ToolTest, ServiceKilledWithACallPendingGivesDeadObject) {
    ChildProcess* hangs = nullptr;
    ASSERT_TRUE(startServices({"hangs=hangs"}, &hangs));
    RunResult result;
    std::thread caller([&] { result = quarnel({"call", "hangs", "7"}, 20s); });
    // The service says when the call has reached it.
    const bool inFlight = waitForOutput(hangs, "received 7");
    hangs->signal(SIGKILL);
    caller.join();
    ASSERT_TRUE(inFlight);
    // Dead object, not the timeout twenty seconds later.
    EXPECT_EQ(result.out, "Result: Parcel(0 bytes, error -32 dead object) { }\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(ToolTest, NamesGoWhenTheirOwnerDies) {
    ChildProcess* owner = nullptr;
    ASSERT_TRUE(startServices({"first=echo", "second=echo"}, &owner));
    expectRun({"check", "second"}, "Service second: found\n", "", 0);
    const pid_t pid = owner->pid();
    owner->signal(SIGKILL);
    owner->wait(5s);
    EXPECT_TRUE(waitForName("first", false, 1s));
    expectRun({"list"}, "Found 0 services:\n", "", 0);
    const std::string who = " of pid " + std::to_string(pid) + " uid " + std::to_string(getuid());
    EXPECT_NE(logOf("registryd").find("registryd: removed \"first\"" + who + ": its connection closed\n"
                                 "registryd: removed \"second\"" + who + ": its connection closed\n"),
              std::string::npos)
        << logOf("registryd");
}

TEST_F(ToolTest, NameOfALiveServiceCannotBeTaken) {
    ASSERT_TRUE(startDemoServices());
    ChildProcess* thief = nullptr;
    EXPECT_FALSE(startServices({"echo=echo"}, &thief));
    ASSERT_NE(thief, nullptr);
    const pid_t pid = thief->pid();
    EXPECT_EQ(thief->wait(5s), 1);
    EXPECT_EQ(logOf("services-1"), "test_services: cannot register echo: name taken\n");
    EXPECT_NE(logOf("registryd").find("registryd: refused to register \"echo\" for pid " +
                                 std::to_string(pid) + " uid " + std::to_string(getuid()) +
                                 ": name taken\n"),
              std::string::npos)
        << logOf("registryd");
    // The owner keeps serving.
    expectRun({"list"},
              "Found 3 services:\n0\tcounter: [quarnel.demo.ICounter]\n"
              "1\techo: [quarnel.demo.IEcho]\n2\tkv: [quarnel.demo.IKeyValue]\n",
              "", 0);
}

TEST_F(ToolTest, RegistryGoneIsStatus20WhateverTheCommandLine) {
    registry_.stop();
    struct stat info {};
    EXPECT_NE(stat(registryPath().c_str(), &info), 0) << "registryd left its socket behind";
    // The manager is obtained before the command line is read.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"list"}, {"check", "echo"}, {"call", "echo", "1"}}) {
        expectRun(args, "", "quarnel: Unable to get default service manager!\n", 20);
    }
}

TEST_F(ToolTest, RegistryThatNeverAnswersIsStatus20) {
    registry_.signal(SIGSTOP);
    const RunResult result = quarnel({"list"});
    registry_.signal(SIGCONT);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quarnel: Unable to get default service manager!\n");
    EXPECT_EQ(result.status, 20);
}

// Lost output is a failure: a full device, or standard output closed at
// start, where the registry's socket would take descriptor 1 and receive
// the tool's text.
TEST_F(ToolTest, OutputThatCannotBeWrittenIsStatus30) {
    ASSERT_TRUE(startDemoServices());
    for (const auto& [redirect, error] : std::vector<std::pair<std::string, std::string>>{
             {">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}}) {
        const RunResult result = run({"/bin/sh", "-c", "exec \"$0\" list " + redirect,
                                      Binaries::quarnel()},
                                     optionsFor("quarnel"));
        EXPECT_EQ(result.err, "quarnel: cannot write to standard output: " + error + "\n");
        EXPECT_EQ(result.status, 30) << redirect;
    }
    EXPECT_EQ(logOf("registryd").find("protocol error"), std::string::npos) << logOf("registryd");
}

// `quarnel list | head -1`: once the reader has gone no service is asked
// any more, and the tool ends as a filter does. Its services are stopped
// and its deadline long, so a tool that went on asking would not end.
TEST_F(ToolTest, ListStopsOnceNobodyReadsItsOutput) {
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startServices({"a=echo", "b=echo"}, &services));
    services->signal(SIGSTOP);
    const std::string registry = registryPath();
    const RunResult result = runInChild([&registry] {
        int reader[2];
        if (pipe(reader) != 0) _exit(1);
        close(reader[0]);
        dup2(reader[1], STDOUT_FILENO);
        signal(SIGPIPE, SIG_DFL);
        setenv("QUARNEL_REGISTRY", registry.c_str(), 1);
        setenv("QUARNEL_CALL_TIMEOUT_MS", "600000", 1);
        execl(Binaries::quarnel(), "quarnel", "list", static_cast<char*>(nullptr));
        _exit(127);
    });
    services->signal(SIGCONT);
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.out, "");
}

// A registry that answers the tool's first request (PING) and then dies,
// taking its socket with it: every command reports it lost instead of an
// empty list or a name not found.
TEST_F(ToolTest, RegistryLostAfterItAnsweredIsStatus20) {
    const std::string path = folder() + "/dying";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"check", "echo"}, {"call", "echo", "1"}}) {
        UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UnixAddress address;
        ASSERT_EQ(makeUnixAddress(path, &address), OK);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address),
                       address.length), 0);
        ASSERT_EQ(listen(listener.get(), 4), 0);
        std::thread registry([&listener, &path] {
            UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            uint8_t ping[wire::kHeaderSize];
            if (recv(client.get(), ping, sizeof(ping), MSG_WAITALL) == sizeof(ping)) {
                const Bytes reply = frame(wire::FrameType::Reply, ping[8] | (ping[9] << 8), {0, 0, 0, 0});
                (void)!send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            unlink(path.c_str());
            listener.reset();
        });
        SpawnOptions options;
        options.environment["QUARNEL_REGISTRY"] = path;
        std::vector<std::string> argv = {Binaries::quarnel()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult result = run(argv, options);
        registry.join();
        EXPECT_EQ(result.out, "") << args[0];
        EXPECT_EQ(result.err.rfind("quarnel: Lost the service manager: ", 0), 0u) << result.err;
        EXPECT_EQ(result.status, 20) << args[0];
    }
}

// `quarnel list` over a process that stopped while holding many names
// costs one deadline: the first name waits it out, the rest get [] at once.
// Waiting once per name would take ten deadlines; the run is given five.
TEST_F(ToolTest, ListOverAStoppedProcessCostsOneDeadline) {
    std::vector<std::string> names;
    std::string expected = "Found 10 services:\n";
    for (int i = 0; i < 10; ++i) {
        names.push_back("n" + std::to_string(i) + "=echo");
        expected += std::to_string(i) + "\tn" + std::to_string(i) + ": []\n";
    }
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startServices(names, &services));
    services->signal(SIGSTOP);
    SpawnOptions options = optionsFor("quarnel");
    options.environment["QUARNEL_CALL_TIMEOUT_MS"] = "2000";
    const RunResult result = run({Binaries::quarnel(), "list"}, options, 10s);
    services->signal(SIGCONT);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
}

// A service for its own user only: another user's call is refused before
// the service sees it, and `quarnel call` shows the refusal in the reply;
// the interface query is still answered, so the service does not look absent.
TEST_F(ToolTest, ACallerTheServiceDoesNotAdmitIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    constexpr int kOther = 65529;
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the other user reaches the registry
    ASSERT_TRUE(startServices({"mine=mine"}));
    const RunResult refused = quarnel({"call", "mine", "7"}, 2000ms, kOther);
    EXPECT_EQ(refused.out, "Result: Parcel(0 bytes, error -1 permission denied) { }\n");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(quarnel({"list"}, 2000ms, kOther).out,
              "Found 1 services:\n0\tmine: [quarnel.test.IEcho]\n");
    EXPECT_EQ(quarnel({"call", "mine", "7"}).out,
              "Result: Parcel(52 bytes) { i32 7, token \"quarnel.test.IEcho\" }\n");
}

TEST_F(ToolTest, DemoServicesEndWhenTheRegistryGoes) {
    ASSERT_TRUE(startDemoServices());
    registry_.stop();
    EXPECT_EQ(demo_.wait(5s), 1);
    EXPECT_EQ(logOf("demo-services"),
              "demo-services: serving echo, counter and kv\n"
              "demo-services: the registry went away\n");
}

TEST_F(ToolTest, RegistrationFromAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
    constexpr int kNobody = 65534;
    // The other user must reach the socket, and be able to make its
    // endpoint beside it, to be refused by the policy rather than by the
    // folder's permissions.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_TRUE(startDemoServices());

    SpawnOptions options = optionsFor("nobody");
    options.uid = kNobody;
    const RunResult refused = run({runnableBy(kNobody, Binaries::testServices()), "mine=echo"}, options, 10s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "test_services: cannot register mine: permission denied\n");
    EXPECT_NE(logOf("registryd").find("registryd: refused to register \"mine\" for pid "),
              std::string::npos);
    EXPECT_NE(logOf("registryd").find(" uid 65534: permission denied\n"), std::string::npos);

    // Looking up and calling stay open to every user.
    const RunResult listed = quarnel({"call", "counter", "1"}, 2000ms, kNobody);
    EXPECT_EQ(listed.out, "Result: Parcel(8 bytes) { i32 0 }\n");
    EXPECT_EQ(listed.status, 0);
}

}  // namespace
}  // namespace quarnel::testing
