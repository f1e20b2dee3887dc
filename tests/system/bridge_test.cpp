// SPDX-License-Identifier: Apache-2.0
// quarnel over a bridge, both ways a session is opened: `exec:` starting
// quarnel-bridge as a child, and `ssh://` through a private sshd on a
// loopback port with keys made for the test. Each form must print what
// quarnel prints next to the registry, byte for byte and with the same exit
// status, and must fail as cleanly when the service hangs, the bridge dies
// or the far side sends garbage.
//
// The far side runs a wrapper named quarnel-bridge that records its pid
// (then execs the real bridge), or, for a registry path ending in
// /garbage, sends that file's bytes instead of a bridge's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;

constexpr char kSshd[] = "/usr/sbin/sshd";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A free loopback port: bound by the kernel's choice, then let go.
int freePort() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

class BridgeTest : public SystemTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool overSsh() const { return std::string(GetParam()) == "ssh"; }
    std::string bin() const { return folder() + "/bin"; }

    void SetUp() override {
        SystemTest::SetUp();
        mkdir(bin().c_str(), 0700);
        writeFile(bin() + "/quarnel-bridge",
                  "#!/bin/sh\n"
                  "case \"$1\" in */garbage) exec cat \"$1\" ;; esac\n"
                  "echo $$ > '" + folder() + "/bridge.pid'\n"
                  "echo $$ >> '" + folder() + "/bridge.starts'\n"
                  "exec '" + std::string(Binaries::bridge()) + "' \"$@\"\n",
                  0700);
        if (overSsh()) startSshd();
    }

    // sshd on a loopback port with a throwaway host key, a client key it
    // accepts, and an ssh wrapper that uses only this test's configuration.
    void startSshd() {
        if (access(kSshd, X_OK) != 0 || geteuid() != 0) {
            GTEST_SKIP() << "needs root and openssh-server (scripts/bootstrap installs it)";
        }
        mkdir("/run/sshd", 0755);  // sshd insists on its privilege separation folder
        const std::string dir = folder();
        for (const char* key : {"host_key", "client_key"}) {
            ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key}).status, 0);
        }
        writeFile(dir + "/authorized_keys", readFile(dir + "/client_key.pub"));
        const std::string user = getpwuid(geteuid())->pw_name;
        writeFile(dir + "/ssh_config",
                  "Host *\n  IdentityFile " + dir + "/client_key\n  IdentitiesOnly yes\n"
                  "  UserKnownHostsFile " + dir + "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                  "  StrictHostKeyChecking yes\n  LogLevel ERROR\n");
        mkdir((dir + "/client-bin").c_str(), 0700);
        writeFile(dir + "/client-bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + dir + "/ssh_config' \"$@\"\n", 0700);
        for (int attempt = 0; attempt < 3 && port_ < 0; ++attempt) {
            const int port = freePort();
            writeFile(dir + "/sshd_config",
                      "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " + dir +
                          "/host_key\nAuthorizedKeysFile " + dir + "/authorized_keys\n"
                          "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                          "SetEnv PATH=" + bin() + ":/usr/bin:/bin\nLogLevel ERROR\n");
            SpawnOptions options;
            options.stderrPath = dir + "/sshd.log";
            sshd_.stop();
            ASSERT_TRUE(sshd_.spawn({kSshd, "-D", "-e", "-f", dir + "/sshd_config"}, options));
            for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
                if (accepts(port)) {
                    port_ = port;
                    break;
                }
                if (sshd_.wait(milliseconds(10)) >= 0) break;  // the port was taken meanwhile
            }
        }
        ASSERT_GT(port_, 0) << readFile(dir + "/sshd.log");
        writeFile(dir + "/known_hosts",
                  "[127.0.0.1]:" + std::to_string(port_) + " " + readFile(dir + "/host_key.pub"));
        user_ = user;
    }

    void TearDown() override {
        sshd_.stop();
        SystemTest::TearDown();
    }

    // The address of a bridge to the registry at `path`.
    std::string address(const std::string& path) const {
        if (!overSsh()) return "exec:" + bin() + "/quarnel-bridge " + path;
        return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + path;
    }

    SpawnOptions bridged(const std::string& path, milliseconds timeout = milliseconds(2000)) const {
        SpawnOptions options;
        options.environment["QUARNEL_REGISTRY"] = address(path);
        options.environment["QUARNEL_CALL_TIMEOUT_MS"] = std::to_string(timeout.count());
        options.environment["PATH"] = folder() + "/client-bin:" + std::string(getenv("PATH"));
        return options;
    }

    RunResult remote(const std::vector<std::string>& args, milliseconds timeout = milliseconds(2000)) {
        std::vector<std::string> argv = {Binaries::quarnel()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, bridged(registryPath(), timeout));
    }

    // Waits for the far side's bridge to have started, and returns its pid.
    pid_t bridgePid() {
        const std::string file = folder() + "/bridge.pid";
        std::string text;
        if (!eventually([&] { return !(text = readFile(file)).empty(); })) return -1;
        return std::stoi(text);
    }

    ChildProcess sshd_;
    int port_ = -1;
    std::string user_;
};

TEST_P(BridgeTest, PrintsWhatQuarnelPrintsNextToTheRegistry) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    ASSERT_TRUE(startServices({"--raw", "garbage=garbage", "truncated=truncated"}));
    ASSERT_TRUE(startServices({"refuses=refuses"}));
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"check", "echo"},
        {"check", "nosuch"},
        {"call", "echo", "7", "i32", "-5", "s16", "h\xc3\xa9", "null", "intent", "action=x"},
        {"call", "counter", "9"},
        {"call", "refuses", "3"},  // a failure with the service's own message
        {"call", "nosuch", "1"},
        {"call", "garbage", "1"},
        {"call", "truncated", "1"},
        {"call", "echo"},
    };
    for (const auto& command : commands) {
        const RunResult local = quarnel(command);
        const RunResult bridgedRun = remote(command);
        EXPECT_EQ(bridgedRun.out, local.out) << command[0];
        EXPECT_EQ(bridgedRun.err, local.err) << command[0];
        EXPECT_EQ(bridgedRun.status, local.status) << command[0];
    }
    // A call's lookup and transaction share one session: one bridge starts.
    writeFile(folder() + "/bridge.starts", "");
    EXPECT_EQ(remote({"call", "echo", "1"}).status, 0);
    const std::string starts = readFile(folder() + "/bridge.starts");
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
}

TEST_P(BridgeTest, HungServiceTimesOutAndDeadBridgeFailsTheCall) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startServices({"h=hangs"}, &services));
    const RunResult hung = remote({"call", "h", "5"}, milliseconds(500));
    EXPECT_EQ(hung.out, "Result: Parcel(0 bytes, error -110 timed out) { }\n");
    EXPECT_EQ(hung.status, 0);
    ASSERT_TRUE(waitForOutput(services, "received 5"));

    // The bridge is killed while a call waits in it (on another service:
    // the first one's process is stuck in its handler for good).
    ASSERT_TRUE(startServices({"g=hangs"}, &services));
    unlink((folder() + "/bridge.pid").c_str());
    ChildProcess caller;
    SpawnOptions options = bridged(registryPath(), milliseconds(60000));
    options.stdoutPath = folder() + "/caller.out";
    ASSERT_TRUE(caller.spawn({Binaries::quarnel(), "call", "g", "6"}, options));
    ASSERT_TRUE(waitForOutput(services, "received 6"));
    const pid_t bridge = bridgePid();
    ASSERT_GT(bridge, 0);
    kill(bridge, SIGKILL);
    EXPECT_EQ(caller.wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(readFile(folder() + "/caller.out"), "Result: Parcel(0 bytes, error -32 dead object) { }\n");
}

// An object of the client's that counts whether it is held.
class Kept final : public LocalObject {
public:
    Kept() : LocalObject(String16("quarnel.test.IKept")) {}
    std::atomic<int> unreferenced{0};

protected:
    void onUnreferenced() override { ++unreferenced; }
};

TEST_P(BridgeTest, ObjectsCrossBothWaysAndADeadlineEndsOnlyTheCall) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* services = nullptr;
    ASSERT_TRUE(startServices({"factory=factory", "slow=slow"}, &services));
    // This process is the client: it finds ssh as quarnel does in bridged().
    ASSERT_EQ(setenv("PATH", bridged(registryPath()).environment["PATH"].c_str(), 1), 0);
    const auto registry = sp<RemoteRegistry>::make(address(registryPath()));
    const sp<IBinder> factory = registry->lookupService(String16("factory"));
    const sp<IBinder> slow = registry->lookupService(String16("slow"));
    ASSERT_TRUE(factory && slow);
    // A reply's object is a working proxy.
    Parcel reply;
    sp<IBinder> session;
    ASSERT_EQ(factory->invoke(1, Parcel(), &reply, 0), OK);
    ASSERT_EQ(reply.readStrongBinder(&session), OK);
    Parcel answer;
    EXPECT_EQ(session->invoke(1, Parcel(), &answer, 0), OK);
    EXPECT_EQ(dumpOf(answer), "Parcel(8 bytes) { i32 1 }");
    // The registry's session became the factory's connection; the registry
    // is still asked, on a session of its own.
    EXPECT_TRUE(registry->lookupService(String16("slow")));
    // The service keeps an object of the client's.
    const sp<Kept> mine = sp<Kept>::make();
    Parcel kept;
    ASSERT_EQ(kept.writeStrongBinder(mine), OK);
    ASSERT_EQ(factory->invoke(5, kept, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 1);

    // A call that times out on the same connection leaves both objects.
    EXPECT_EQ(slow->invoke(500, Parcel(), &reply, CallOptions{milliseconds(50)}), ERR_TIMED_OUT);
    EXPECT_TRUE(eventually([&] { return session->invoke(1, Parcel(), &answer, 0) == OK; }));
    EXPECT_EQ(dumpOf(answer), "Parcel(8 bytes) { i32 2 }");
    ASSERT_EQ(factory->invoke(5, Parcel(), &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 1);
    EXPECT_EQ(mine->unreferenced.load(), 0);

    // Letting the proxy go reaches the service.
    session.clear();
    reply.clear();
    EXPECT_TRUE(waitForOutput(services, "unreferenced"));
    // The service's death reaches a watch of it, and lets the client's
    // object go.
    std::atomic<bool> dead{false};
    ASSERT_EQ(watchDeath(factory, [&] { dead = true; }, nullptr), OK);
    services->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return dead.load() && mine->unreferenced.load() == 1; }));
}

TEST_P(BridgeTest, GarbageOrNoBridgeOnTheFarSide) {
    ASSERT_TRUE(startRegistry());
    const auto runAgainst = [&](const Bytes& farSide, const std::string& command) {
        writeFile(folder() + "/garbage", std::string(farSide.begin(), farSide.end()));
        return run({Binaries::quarnel(), command, "echo"}, bridged(folder() + "/garbage"));
    };
    // No frame at all, or nothing: no bridge answered.
    for (const Bytes& farSide : {Bytes{'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '\n'}, Bytes{}}) {
        const RunResult result = runAgainst(farSide, "list");
        EXPECT_EQ(result.status, 20);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "quarnel: Unable to get default service manager!\n");
    }
    // A good answer to PING, then junk: the tool fails as it does with a
    // broken registry, in one line of safe text.
    Bytes pingThenJunk = frame(wire::FrameType::Reply, 1, Bytes(4, 0));
    pingThenJunk.insert(pingThenJunk.end(), {'Q', 'R', 'N', 'L', 9, 9, 9, 9, 0x1b, '['});
    for (const char* command : {"check", "call"}) {
        const RunResult result = runAgainst(pingThenJunk, command);
        EXPECT_TRUE(result.status == 0 || result.status == 10 || result.status == 20) << result.status;
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), result.err.empty() ? 0 : 1);
    }
    // No registry behind the bridge: the bridge says why, quarnel its line.
    const RunResult none = run({Binaries::quarnel(), "list"}, bridged(folder() + "/none"));
    EXPECT_EQ(none.status, 20);
    EXPECT_EQ(none.err, "quarnel-bridge: cannot reach the registry at " + folder() +
                            "/none: unreachable\nquarnel: Unable to get default service manager!\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, BridgeTest, ::testing::Values("exec", "ssh"));

// A user whose registry never ran has no registry folder yet: the bridge
// finds no registry there, rather than a folder to distrust.
TEST(BridgeProgram, NoDefaultFolderYetIsNoRegistry) {
    constexpr int kNobody = 65534;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the bridge as another user";
    TempDir runtime;
    ASSERT_EQ(chown(runtime.path().c_str(), kNobody, kNobody), 0);
    SpawnOptions options;
    options.uid = kNobody;
    options.environment = {{"QUARNEL_REGISTRY", ""}, {"XDG_RUNTIME_DIR", runtime.path()}};
    const RunResult result = run({runnableBy(kNobody, Binaries::bridge())}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "quarnel-bridge: cannot reach the registry at " + runtime.path() +
                              "/quarnel/registry: not found\n");
}

// The bridge on one end of a socketpair, as the library starts it, with
// calls in flight to services that never answer when its stream ends.
class BridgeEndTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_TRUE(startRegistry());
        ASSERT_TRUE(startServices({"h=hangs"}, &hung_[0]));
        ASSERT_TRUE(startServices({"g=hangs"}, &hung_[1]));
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        near_ = RawPeer(UniqueFd(ends[0]));
        UniqueFd far(ends[1]);
        SpawnOptions options;
        options.stdio = far.get();
        options.stderrPath = folder() + "/bridge.err";
        options.environment["QUARNEL_CALL_TIMEOUT_MS"] = "3000";
        ASSERT_TRUE(bridge_.spawn({Binaries::bridge(), registryPath()}, options));
    }

    // A TRANSACT_TO of code `code` for the service `name`, then waits until
    // the service has it.
    void callHung(int which, const std::string& name, uint32_t id) {
        const wire::EndpointRef ref = endpointOf(name);
        Bytes bytes;
        const wire::TransactTo request{ref.address.substr(ref.address.rfind('/') + 1), ref.pid, 0,
                                       wire::Transaction{ref.handle, id, 0, nullptr, 0}};
        ASSERT_EQ(wire::encodeTransactToHead(&bytes, id, request), OK);
        ASSERT_TRUE(near_.send(bytes));
        ASSERT_TRUE(waitForOutput(hung_[which], "received " + std::to_string(id)));
    }

    ChildProcess* hung_[2] = {};
    RawPeer near_;
    ChildProcess bridge_;
};

TEST_F(BridgeEndTest, RefusedFrameEndsTheBridgeWithoutAnsweringTheCallsInFlight) {
    wire::FrameHeader header;
    Bytes body;
    ASSERT_TRUE(near_.send(frame(wire::FrameType::Ping, 1)));
    ASSERT_EQ(near_.readFrame(std::chrono::seconds(5), &header, &body), OK);
    callHung(0, "h", 2);
    ASSERT_TRUE(near_.send(frame(wire::FrameType::Reply, 3, Bytes(4, 0))));
    size_t frames = 0;
    EXPECT_TRUE(near_.readToEnd(std::chrono::seconds(20), &frames));
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(bridge_.wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(readFile(folder() + "/bridge.err"), "quarnel-bridge: frame of type 32 refused on standard input\n");
}

TEST_F(BridgeEndTest, ConnectedSessionPassesOnlyTheEndpointsWellFormedFrames) {
    const wire::EndpointRef ref = endpointOf("h");
    const std::string name = ref.address.substr(ref.address.rfind('/') + 1);
    wire::FrameHeader header;
    Bytes body;
    Bytes bytes;
    // Another owner is refused, and the session goes on.
    ASSERT_EQ(wire::encodeConnect(&bytes, 1, wire::Connect{name, ref.pid + 1}), OK);
    ASSERT_TRUE(near_.send(bytes));
    ASSERT_EQ(near_.readFrame(std::chrono::seconds(5), &header, &body), OK);
    EXPECT_EQ(body, Bytes({0xff, 0xff, 0xff, 0xff}));  // ERR_PERMISSION_DENIED
    bytes.clear();
    ASSERT_EQ(wire::encodeConnect(&bytes, 2, wire::Connect{name, ref.pid}), OK);
    ASSERT_TRUE(near_.send(bytes));
    ASSERT_EQ(near_.readFrame(std::chrono::seconds(5), &header, &body), OK);
    EXPECT_EQ(header.id, 2u);
    EXPECT_EQ(body, Bytes(4, 0));
    // From now on the session is the endpoint's connection: a TRANSACT
    // reaches the service as it is ...
    bytes.clear();
    ASSERT_EQ(wire::encodeTransactHead(&bytes, 1, wire::Transaction{ref.handle, 9, 0, nullptr, 0}), OK);
    ASSERT_TRUE(near_.send(bytes));
    ASSERT_TRUE(waitForOutput(hung_[0], "received 9"));
    // ... and a RELEASE one byte short ends the bridge, unpassed.
    ASSERT_TRUE(near_.send(frame(wire::FrameType::Release, 0, Bytes(7, 1))));
    EXPECT_EQ(bridge_.wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(readFile(folder() + "/bridge.err"), "quarnel-bridge: frame of type 18 refused on standard input\n");
}

TEST_F(BridgeEndTest, ClosedNearSideIsANormalEnd) {
    callHung(0, "h", 1);
    callHung(1, "g", 2);
    near_.close();  // as a killed client does
    EXPECT_EQ(bridge_.wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(readFile(folder() + "/bridge.err"), "");
}

}  // namespace
}  // namespace quarnel::testing
