// SPDX-License-Identifier: Apache-2.0
// registryd as a daemon: one registry per path whatever the interleaving,
// the files it may and may not touch, a log that cannot stop it, SIGHUP,
// and what a service manager hands it (a socket, a notification socket, the
// journal as standard error). Also the command lines of the daemons and of
// the completion helper.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/transport/connection.h"
#include "platform/ipc.h"
#include "platform/objects/remote_registry.h"
#include "platform/service_host.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using namespace std::chrono_literals;

bool answers(const std::string& path) { return sp<RemoteRegistry>::make(path)->connect() == OK; }

// A socket of `type` bound at `path`.
UniqueFd boundSocket(int type, const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    UnixAddress address;
    if (!fd || makeUnixAddress(path, &address) != OK ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        return UniqueFd();
    }
    return fd;
}

// What arrives on `fd` within a generous bound; empty when nothing does.
std::string receive(int fd, std::chrono::milliseconds bound = 10s) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    if (poll(&ready, 1, static_cast<int>(bound.count())) != 1) return {};
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Sends bytes that are no frame and waits until the registry closes the
// connection, so that its log line is written.
void sendGarbage(const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UnixAddress address;
    ASSERT_EQ(makeUnixAddress(path, &address), OK);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length), 0);
    ASSERT_EQ(send(fd.get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    while (receive(fd.get()) != "") {
    }
}

std::string who() { return "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid()); }

class Nothing final : public LocalObject {
public:
    Nothing() : LocalObject(String16("quarnel.test.INothing")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        return ERR_UNKNOWN_CODE;
    }
};

class DaemonTest : public SystemTest {
protected:
    // Starts registry_ with `options` and waits (bounded) until it answers.
    ::testing::AssertionResult startWith(const std::vector<std::string>& argv, SpawnOptions options) {
        if (!registry_.spawn(argv, options)) return ::testing::AssertionFailure() << "cannot fork";
        if (eventually([&] { return answers(registryPath()) || registry_.wait(0ms) >= 0; }) &&
            registry_.running()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "registryd did not answer:\n" << logOf("registryd");
    }
};

TEST_F(DaemonTest, RivalStartedBetweenBindAndListenNeitherServesNorUnlinks) {
    // The first registry is held right after bind(), its socket file there
    // but not yet accepting, while a second one starts on the same path.
    const std::string resume = folder() + "/resume";
    SpawnOptions options = optionsFor("registryd");
    options.environment["LD_PRELOAD"] = AFTER_BIND;
    options.environment["QUARNEL_RESUME_FILE"] = resume;
    options.environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    ASSERT_TRUE(registry_.spawn({Binaries::registryd()}, options));
    struct stat info {};
    ASSERT_TRUE(eventually([&] { return lstat(registryPath().c_str(), &info) == 0; }));
    ASSERT_TRUE(S_ISSOCK(info.st_mode));
    const RunResult rival = run({Binaries::registryd()}, optionsFor("rival"), 10s);
    EXPECT_EQ(rival.status, 1);
    EXPECT_EQ(rival.err, "registryd: a registry is already running on " + registryPath() + "\n");
    ASSERT_EQ(mknod(resume.c_str(), S_IFREG | 0600, 0), 0);
    // The first one serves, from the file it bound.
    EXPECT_TRUE(eventually([&] { return answers(registryPath()); }));
    struct stat now {};
    ASSERT_EQ(lstat(registryPath().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, info.st_ino);
}

TEST_F(DaemonTest, LiveDatagramSocketIsNeverTakenForStale) {
    const UniqueFd datagram = boundSocket(SOCK_DGRAM, registryPath());
    ASSERT_TRUE(datagram);
    struct stat before {};
    ASSERT_EQ(lstat(registryPath().c_str(), &before), 0);
    const RunResult result = run({Binaries::registryd()}, optionsFor("registryd"), 10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "registryd: a live socket is already bound at " + registryPath() + "\n");
    struct stat after {};
    ASSERT_EQ(lstat(registryPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(DaemonTest, SocketFileSwappedForASymlinkLendsNoModeToItsTarget) {
    const std::string secret = folder() + "/secret";
    const int fd = open(secret.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    SpawnOptions options = optionsFor("registryd");
    options.environment["LD_PRELOAD"] = AFTER_BIND;
    options.environment["QUARNEL_SWAP_TARGET"] = secret;
    options.environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const RunResult result = run({Binaries::registryd()}, options, 10s);
    EXPECT_EQ(result.status, 1) << logOf("registryd");
    struct stat info {};
    ASSERT_EQ(stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(DaemonTest, StalledLogReaderDoesNotStopTheRegistry) {
    // Standard error is a pipe that nobody reads until the end.
    const std::string fifo = folder() + "/stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    SpawnOptions options = optionsFor("registryd");
    options.stderrPath = fifo;
    ASSERT_TRUE(startWith({Binaries::registryd()}, options));
    // A line per name, far more than the pipe holds.
    ServiceHost host;
    ASSERT_EQ(host.start(registryPath()), OK);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(host.addService(String16(("name" + std::to_string(i)).c_str()),
                                  sp<Nothing>::make()),
                  OK)
            << i;
    }
    EXPECT_TRUE(answers(registryPath()));
    // Reading again lets the lines held back out, and then the count of those dropped.
    std::string log;
    EXPECT_TRUE(eventually([&] {
        char buffer[65536];
        const ssize_t n = read(reader.get(), buffer, sizeof(buffer));
        if (n > 0) log.append(buffer, static_cast<size_t>(n));
        return log.find(" log lines dropped: standard error did not take them in time\n") !=
               std::string::npos;
    }));
}

TEST_F(DaemonTest, SighupLeavesTheRegistryServing) {
    ASSERT_TRUE(startRegistry());
    registry_.signal(SIGHUP);
    EXPECT_TRUE(answers(registryPath()));
    // Had SIGHUP ended it, SIGTERM would find it gone and the status be 129.
    EXPECT_EQ(registry_.stop(), 0);
    EXPECT_EQ(logOf("registryd"), "registryd: listening on " + registryPath() +
                                 "\nregistryd: stopping on SIGTERM\n");
}

TEST_F(DaemonTest, ServesOnTheServiceManagersSocketAndLeavesItsFile) {
    if (access(SYSTEMD_SOCKET_ACTIVATE, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
    ASSERT_TRUE(startWith({SYSTEMD_SOCKET_ACTIVATE, "-l", registryPath(), Binaries::registryd()},
                          optionsFor("registryd")));
    // Another registry on the path finds the manager's socket live.
    EXPECT_EQ(run({Binaries::registryd()}, optionsFor("second"), 10s).status, 1);
    EXPECT_EQ(registry_.stop(), 0);
    EXPECT_NE(logOf("registryd").find("registryd: listening on " + registryPath() +
                                 "\nregistryd: stopping on SIGTERM\n"),
              std::string::npos)
        << logOf("registryd");
    struct stat info {};
    EXPECT_EQ(lstat(registryPath().c_str(), &info), 0);

    // A datagram socket from the manager is refused.
    const std::string other = folder() + "/datagram";
    ChildProcess activator;
    ASSERT_TRUE(activator.spawn({SYSTEMD_SOCKET_ACTIVATE, "--datagram", "-l", other,
                                 Binaries::registryd()},
                                optionsFor("datagram")));
    UniqueFd client(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    UnixAddress address;
    ASSERT_EQ(makeUnixAddress(other, &address), OK);
    EXPECT_TRUE(eventually([&] {
        return sendto(client.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&address.address),
                      address.length) == 1;
    }));
    EXPECT_EQ(activator.wait(10s), 1);
    EXPECT_NE(logOf("datagram")
                  .find("registryd: the socket passed by the service manager is no listening "
                        "Unix stream socket\n"),
              std::string::npos);
}

TEST_F(DaemonTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
    const std::string notifyPath = folder() + "/notify";
    const UniqueFd manager = boundSocket(SOCK_DGRAM, notifyPath);
    ASSERT_TRUE(manager);
    SpawnOptions options = optionsFor("registryd");
    options.environment["NOTIFY_SOCKET"] = notifyPath;
    ASSERT_TRUE(registry_.spawn({Binaries::registryd()}, options));
    EXPECT_EQ(receive(manager.get()), "READY=1");
    // Ready means accepting: no retry needed.
    EXPECT_TRUE(answers(registryPath()));
    registry_.signal(SIGTERM);
    EXPECT_EQ(receive(manager.get()), "STOPPING=1");
    EXPECT_EQ(registry_.wait(10s), 0);
}

TEST_F(DaemonTest, JournalLinesCarryPrioritiesInsteadOfTheName) {
    // JOURNAL_STREAM names the device and inode of standard error.
    auto journalFor = [&](const std::string& name) {
        SpawnOptions options = optionsFor(name);
        const int fd = open(options.stderrPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        struct stat info {};
        EXPECT_EQ(fstat(fd, &info), 0);
        close(fd);
        options.environment["JOURNAL_STREAM"] =
            std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
        return options;
    };
    ASSERT_TRUE(startWith({Binaries::registryd()}, journalFor("registryd")));
    sendGarbage(registryPath());
    ChildProcess second;
    ASSERT_TRUE(second.spawn({Binaries::registryd()}, journalFor("second")));
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_EQ(logOf("second"),
              "<3>a registry is already running on " + registryPath() + "\n");
    EXPECT_EQ(registry_.stop(), 0);
    EXPECT_EQ(logOf("registryd"), "<6>listening on " + registryPath() + "\n<4>closed the connection of " +
                                 who() + ": protocol error\n<6>stopping on SIGTERM\n");
}

// --help and --version on standard output with status 0; a misused command
// line, a short usage on standard error with status 2.
TEST(DaemonCommandLine, HelpVersionAndUsageErrors) {
    const struct {
        const char* program;
        const char* name;
        const char* usage;
    } programs[] = {
        {Binaries::registryd(), "quarnel-registryd",
         "Usage: quarnel-registryd [--socket PATH]\n       quarnel-registryd --help | --version\n"},
        {Binaries::demoServices(), "quarnel-demo-services",
         "Usage: quarnel-demo-services\n       quarnel-demo-services --help | --version\n"},
        {QUARNEL_NAMES, "quarnel-names",
         "Usage: quarnel-names\n       quarnel-names --service SERVICE [--method METHOD]\n"
         "       quarnel-names --help | --version\n"},
    };
    for (const auto& p : programs) {
        RunResult result = run({p.program, "--help"});
        EXPECT_EQ(result.status, 0) << p.name;
        EXPECT_EQ(result.out, p.usage);
        result = run({p.program, "--version"});
        EXPECT_EQ(result.status, 0) << p.name;
        EXPECT_EQ(result.out, std::string(p.name) + " (quarnel) " QUARNEL_VERSION "\n");
        result = run({p.program, "--bogus"});
        EXPECT_EQ(result.status, 2) << p.name;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string(p.name) + ": unknown option --bogus\n" + p.usage);
        result = run({p.program, "extra"});
        EXPECT_EQ(result.status, 2) << p.name;
        EXPECT_EQ(result.err, std::string(p.name) + ": unexpected argument extra\n" + p.usage);
    }
}

}  // namespace
}  // namespace quarnel::testing
