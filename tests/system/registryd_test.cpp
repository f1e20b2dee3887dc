// registryd as a process: its socket's life (stale files, a live rival,
// signals), where it listens by default, and how one peer's bad bytes cost
// that peer its connection while everybody else is served.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/internal/connection.h"
#include "platform/internal/registry_path.h"
#include "platform/internal/wire.h"
#include "tests/support/platform_fixture.h"

namespace quarnel::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A raw connection to the registry that sends whatever the test says.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UnixAddress address;
        EXPECT_EQ(makeUnixAddress(path, &address), OK);
        connected_ = connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address.address),
                             address.length) == 0;
    }
    bool connected() const { return connected_; }

    bool send(const Bytes& bytes) {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Reads until `size` bytes came, the peer closed, or the bound passed.
    Bytes receive(size_t size, std::chrono::milliseconds bound = 2s) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[4096];
            const ssize_t n = recv(fd_.get(), buffer, std::min(sizeof(buffer), size - got.size()), 0);
            if (n <= 0) {
                closedByPeer_ = n == 0;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // True when the registry closed the connection within the bound.
    bool closedByPeer(std::chrono::milliseconds bound = 2s) {
        receive(1 << 20, bound);
        return closedByPeer_;
    }

    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

Bytes frame(wire::FrameType type, uint32_t id, const Bytes& body = {}) {
    Bytes out;
    const size_t start = wire::beginFrame(&out, type, id);
    out.insert(out.end(), body.begin(), body.end());
    EXPECT_EQ(wire::finishFrame(&out, start), OK);
    return out;
}

Bytes lookupFrame(uint32_t id, const char* name) {
    Bytes body;
    wire::encodeName(&body, String16(name));
    return frame(wire::FrameType::Lookup, id, body);
}

Bytes rawHeader(uint32_t magic, uint16_t type, uint32_t size) {
    Bytes out;
    wire::Writer writer(&out);
    writer.u32(magic);
    writer.u16(1);
    writer.u16(type);
    writer.u32(1);
    writer.u32(size);
    return out;
}

// A REPLY frame with `status` and no payload.
Bytes statusReply(uint32_t id, status_t status) {
    Bytes body;
    wire::encodeReplyStatus(&body, status);
    return frame(wire::FrameType::Reply, id, body);
}

class RegistrydTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ASSERT_TRUE(startRegistry());
    }

    std::string who() const {
        return "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid());
    }

    // A well-behaved client still gets an answer.
    void expectServed() {
        RawClient honest(registryPath());
        ASSERT_TRUE(honest.connected());
        ASSERT_TRUE(honest.send(frame(wire::FrameType::Ping, 42)));
        EXPECT_EQ(honest.receive(wire::kHeaderSize + 4), statusReply(42, OK));
    }
};

TEST_F(RegistrydTest, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(registryPath());
    Bytes requests = frame(wire::FrameType::Ping, 1);
    const Bytes lookup = lookupFrame(2, "nosuch");
    const Bytes ping = frame(wire::FrameType::Ping, 3);
    requests.insert(requests.end(), lookup.begin(), lookup.end());
    requests.insert(requests.end(), ping.begin(), ping.end());
    ASSERT_TRUE(client.send(requests));
    Bytes expected = statusReply(1, OK);
    const Bytes notFound = statusReply(2, ERR_NOT_FOUND);
    const Bytes pong = statusReply(3, OK);
    expected.insert(expected.end(), notFound.begin(), notFound.end());
    expected.insert(expected.end(), pong.begin(), pong.end());
    EXPECT_EQ(client.receive(expected.size()), expected);
}

TEST_F(RegistrydTest, GarbageCostsTheSenderItsConnectionOnly) {
    RawClient stalled(registryPath());
    ASSERT_TRUE(stalled.send(Bytes(wire::kHeaderSize / 2, 0x51)));  // half a header, then nothing
    RawClient garbage(registryPath());
    ASSERT_TRUE(garbage.send(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1',
                                   '.', '1', '\r', '\n'}));
    EXPECT_TRUE(garbage.closedByPeer());
    expectServed();
    EXPECT_NE(registryLog().find("registryd: closed the connection of " + who() +
                                 ": protocol error\n"),
              std::string::npos)
        << registryLog();
}

TEST_F(RegistrydTest, OversizedLengthIsRefusedFromTheHeaderAlone) {
    RawClient client(registryPath());
    // The header claims one byte more than a frame may have; no body follows,
    // and the registry does not wait for one.
    ASSERT_TRUE(client.send(rawHeader(wire::kMagic, 2, wire::kMaxBodySize + 1)));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_NE(registryLog().find("closed the connection of " + who() + ": too large\n"),
              std::string::npos);
    expectServed();
}

TEST_F(RegistrydTest, UnknownFrameTypeAndTransactionsCloseTheConnection) {
    RawClient unknown(registryPath());
    ASSERT_TRUE(unknown.send(rawHeader(wire::kMagic, 9, 0)));
    EXPECT_TRUE(unknown.closedByPeer());
    RawClient transact(registryPath());
    ASSERT_TRUE(transact.send(frame(wire::FrameType::Transact, 1, Bytes(12, 0))));
    EXPECT_TRUE(transact.closedByPeer());
    expectServed();
}

TEST_F(RegistrydTest, LargestBodyIsReadAndAnswered) {
    RawClient client(registryPath());
    // A LOOKUP whose body has the largest allowed size: its name is far too
    // long, which is an answer, not a reason to close.
    Bytes body(wire::kMaxBodySize, 'n');
    body[0] = 0x10;
    body[1] = body[2] = body[3] = 0;
    ASSERT_TRUE(client.send(frame(wire::FrameType::Lookup, 5, body)));
    EXPECT_EQ(client.receive(wire::kHeaderSize + 4), statusReply(5, ERR_BAD_VALUE));
    ASSERT_TRUE(client.send(frame(wire::FrameType::Ping, 6)));
    EXPECT_EQ(client.receive(wire::kHeaderSize + 4), statusReply(6, OK));
}

TEST_F(RegistrydTest, ClientThatClosesMidFrameLeavesNothingBehind) {
    for (int i = 0; i < 50; ++i) {
        RawClient client(registryPath());
        Bytes partial = lookupFrame(1, "echo");
        partial.resize(partial.size() - 3);
        ASSERT_TRUE(client.send(partial));
    }
    expectServed();
}

TEST_F(RegistrydTest, SecondRegistryOnALiveSocketRefusesToStart) {
    const RunResult second = run({Binaries::registryd()}, optionsFor("second"), 10s);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "registryd: a registry is already running on " + registryPath() + "\n");
    expectServed();
}

TEST_F(RegistrydTest, SigintEndsCleanlyAndRemovesTheSocket) {
    registry_.signal(SIGINT);
    EXPECT_EQ(registry_.wait(5s), 0);
    struct stat info {};
    EXPECT_NE(lstat(registryPath().c_str(), &info), 0);
    EXPECT_EQ(registryLog(), "registryd: listening on " + registryPath() +
                                 "\nregistryd: stopping on SIGINT\n");
}

TEST_F(RegistrydTest, SocketOptionOverridesTheEnvironment) {
    const std::string other = dir_.path() + "/other";
    ChildProcess daemon;
    ASSERT_TRUE(daemon.spawn({Binaries::registryd(), "--socket", other}, optionsFor("other")));
    bool answered = false;
    for (int i = 0; i < 500 && !answered; ++i) {
        RawClient client(other);
        answered = client.connected();
        if (!answered) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(daemon.stop(), 0);
}

class RegistrydStartTest : public PlatformTest {};

TEST_F(RegistrydStartTest, StaleSocketFileIsReplaced) {
    {
        // A socket file whose listener is gone, as a crashed registry leaves.
        UniqueFd dead(socket(AF_UNIX, SOCK_STREAM, 0));
        UnixAddress address;
        ASSERT_EQ(makeUnixAddress(registryPath(), &address), OK);
        ASSERT_EQ(bind(dead.get(), reinterpret_cast<const sockaddr*>(&address.address),
                       address.length),
                  0);
    }
    ASSERT_TRUE(startRegistry());
    EXPECT_EQ(registryLog(), "registryd: replaced the stale socket " + registryPath() +
                                 "\nregistryd: listening on " + registryPath() + "\n");
}

TEST_F(RegistrydStartTest, FileThatIsNoSocketIsLeftAlone) {
    const int fd = open(registryPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const RunResult result = run({Binaries::registryd()}, optionsFor("registryd"), 10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "registryd: " + registryPath() + " exists and is not a socket\n");
    struct stat info {};
    ASSERT_EQ(lstat(registryPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(RegistrydStartTest, UnknownArgumentIsAUsageError) {
    const RunResult result = run({Binaries::registryd(), "--sockets"}, {}, 10s);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "registryd: unknown argument --sockets\nUsage: registryd [--socket PATH]\n");
}

// registryLocation() as seen by a child with this environment and uid; the
// child writes the path it computed, or "refused" when the folder check
// fails, to a pipe.
std::string locationAs(int uid, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& unset) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (const std::string& name : unset) unsetenv(name.c_str());
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
            _exit(1);
        }
        const RegistryLocation location = registryLocation();
        const std::string answer =
            checkRegistryFolder(location) == OK ? location.path : "refused " + location.path;
        (void)!write(fds[1], answer.data(), answer.size());
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return answer;
}

TEST(RegistryLocation, ExplicitPathWinsThenRootThenRuntimeFolderThenTmp) {
    EXPECT_EQ(locationAs(-1, {{"QUARNEL_REGISTRY", "/x/y"}}, {}), "/x/y");
    if (geteuid() != 0) GTEST_SKIP() << "the other cases need root to switch users";
    EXPECT_EQ(locationAs(-1, {}, {"QUARNEL_REGISTRY"}), "/run/quarnel/registry");
    EXPECT_EQ(locationAs(-1, {{"QUARNEL_REGISTRY", ""}}, {}), "/run/quarnel/registry");
    EXPECT_EQ(locationAs(65534, {{"XDG_RUNTIME_DIR", "/run/user/65534"}}, {"QUARNEL_REGISTRY"}),
              "/run/user/65534/quarnel/registry");
    // A relative runtime folder is no runtime folder.
    const std::string tmp = "/tmp/quarnel-65534";
    struct stat info {};
    if (lstat(tmp.c_str(), &info) == 0) GTEST_SKIP() << tmp << " exists; not touching it";
    EXPECT_EQ(locationAs(65534, {{"XDG_RUNTIME_DIR", "run"}}, {"QUARNEL_REGISTRY"}),
              "refused " + tmp + "/registry");
    // A folder in /tmp that someone else made is not trusted.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    struct Remove {
        const std::string& path;
        ~Remove() { rmdir(path.c_str()); }
    } remove{tmp};
    EXPECT_EQ(locationAs(65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}),
              "refused " + tmp + "/registry");
    ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
    EXPECT_EQ(locationAs(65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}), tmp + "/registry");
    ASSERT_EQ(chmod(tmp.c_str(), 0777), 0);
    EXPECT_EQ(locationAs(65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}),
              "refused " + tmp + "/registry");
}

}  // namespace
}  // namespace quarnel::testing
