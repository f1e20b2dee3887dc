/*
 * Supplies the hardening fixture and its tools: figures of another process read from /proc and
 * printed for the collector, byte builders for hand-made frames, a RawPeer that buffers socket
 * input and cuts whole frames out of it against a deadline, and HardeningTest, which spawns
 * daemons and helpers into its temporary folder. Each spawned daemon or helper gets the folder's
 * registry path in its environment and its stderr in <name>.log, which failure messages quote.
 * startRegistry must succeed before the other start calls, client, endpointOf or waitForName are
 * of use, since all reach the registry through registryPath.
 */
#include "tests/support/harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace quarnel::hardening {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Flushed at once so the line is out even if the test process dies later.
void reportFigure(const std::string& name, double value, const char* unit) {
    std::printf("FIGURE %s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Nearest rank: ceil(p / 100 * n), clamped to 1..n, minus one as the index. With ten values, p =
// 95 picks the largest, p = 50 the fifth smallest, p = 0 the smallest. The copy keeps sorting off
// the caller's vector.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Counts the entries of /proc/<pid>/fd, leaving out . and .. by their leading dot; 0 when the
// folder cannot be opened, as when the process is gone.
size_t openDescriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line reads like "VmRSS:   1234 kB"; stoul skips the spaces after the prefix and stops
        // at the unit, giving 1234. 0 when no such line is found.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

Bytes frame(wire::FrameType type, uint32_t id, const Bytes& body) {
    Bytes out;
    const size_t start = wire::beginFrame(&out, type, id);
    out.insert(out.end(), body.begin(), body.end());
    EXPECT_EQ(wire::finishFrame(&out, start), OK);
    return out;
}

Bytes registerBody(const std::string& name, uint32_t handle, const std::string& address) {
    Bytes body;
    wire::encodeRegisterRequest(&body, wire::RegisterRequest{String16(name.c_str()), handle, address});
    return body;
}

Bytes nameBody(const std::string& name) {
    Bytes body;
    wire::encodeName(&body, String16(name.c_str()));
    return body;
}

Bytes transactBody(uint32_t handle, uint32_t code, const Parcel& request) {
    Bytes body;
    wire::Writer writer(&body);
    writer.u32(handle);
    writer.u32(code);
    writer.u32(0);
    writer.bytes(request.data(), request.dataSize());
    return body;
}

status_t replyStatus(const Bytes& body) {
    // The first four bytes as a little-endian i32, so fe ff ff ff reads as -2; later bytes are
    // ignored.
    if (body.size() < 4) return ERR_PROTOCOL;
    return static_cast<status_t>(static_cast<uint32_t>(body[0]) | (static_cast<uint32_t>(body[1]) << 8) |
                                 (static_cast<uint32_t>(body[2]) << 16) |
                                 (static_cast<uint32_t>(body[3]) << 24));
}

bool RawPeer::connect(const std::string& address) {
    UnixAddress target;
    if (makeUnixAddress(address, &target) != OK) return false;
    // Close-on-exec, so processes the test spawns do not hold the socket open; in_ is cleared so
    // bytes left from an earlier connection are not taken as part of this one.
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    in_.clear();
    return fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&target.address),
                            target.length) == 0;
}

bool RawPeer::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; short
        // writes resume where they stopped and EINTR retries.
        const ssize_t sent = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void RawPeer::finishSending() { shutdown(fd_.get(), SHUT_WR); }

status_t RawPeer::readFrame(std::chrono::milliseconds bound, wire::FrameHeader* header, Bytes* body) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        wire::FrameView view;
        size_t consumed = 0;
        // Buffered bytes are decoded before any wait, so a frame that came with an earlier recv is
        // returned at once even with a bound of 0; bytes after it stay for the next call.
        const status_t decoded = wire::nextFrame(in_.data(), in_.size(), &view, &consumed);
        if (decoded == OK) {
            *header = view.header;
            body->assign(view.body, view.body + view.header.bodySize);
            in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(consumed));
            return OK;
        }
        if (decoded != ERR_NOT_ENOUGH_DATA) return ERR_PROTOCOL;
        // The remainder is cut to whole milliseconds, so under 1 ms left counts as expired; a poll
        // that times out or fails loops back to this check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ERR_TIMED_OUT;
        pollfd waitFor{fd_.get(), POLLIN, 0};
        if (poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buffer[65536];
        const ssize_t got = recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return ERR_DEAD_OBJECT;
        in_.insert(in_.end(), buffer, buffer + got);
    }
}

bool RawPeer::readToEnd(std::chrono::milliseconds bound, size_t* frames) {
    const auto deadline = Clock::now() + bound;
    size_t count = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        wire::FrameHeader header;
        Bytes body;
        // A negative remainder is clamped to 0 so frames already buffered are still handed out
        // before ERR_TIMED_OUT.
        const status_t status = readFrame(std::max(left, std::chrono::milliseconds(0)), &header, &body);
        if (status == OK && header.type == wire::FrameType::Reply) {
            ++count;
            continue;
        }
        // True only when the peer closed with no partial frame left; a non-reply frame, a timeout
        // or a protocol error give false. The count is written in every case.
        if (frames != nullptr) *frames = count;
        return status == ERR_DEAD_OBJECT && in_.empty();
    }
}

void HardeningTest::SetUp() { ASSERT_FALSE(dir_.path().empty()); }

void HardeningTest::TearDown() {
    // Services first: some are stuck in a transaction on purpose.
    for (ChildProcess& helper : helpers_) helper.stop(std::chrono::milliseconds(0));
    helpers_.clear();
    // The daemons end cleanly on SIGTERM, whatever the test put them
    // through; under the sanitizers a leak found at exit fails them too.
    if (demo_.running()) {
        // demo-services is stopped while the registry is still up; a nonzero exit status fails the
        // test and quotes its log.
        EXPECT_EQ(demo_.stop(), 0) << logOf("demo-services");
    }
    if (registry_.running()) {
        EXPECT_EQ(registry_.stop(), 0) << logOf("registryd");
    }
}

std::string HardeningTest::logOf(const std::string& name) const {
    return testing::readFile(dir_.path() + "/" + name + ".log");
}

namespace {

testing::SpawnOptions optionsIn(const std::string& folder, const std::string& name) {
    testing::SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = folder + "/registry";
    options.stderrPath = folder + "/" + name + ".log";
    return options;
}

}  // namespace

::testing::AssertionResult HardeningTest::startRegistry() {
    if (!registry_.spawn({QUARNEL_REGISTRYD}, optionsIn(dir_.path(), "registryd"))) {
        return ::testing::AssertionFailure() << "cannot fork registryd";
    }
    // Polls up to 10 s with a fresh client every 5 ms; a zero-time wait reporting that the child
    // ended stops early, so a daemon that died at start fails at once with its log.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (client()->connect() == OK) return ::testing::AssertionSuccess();
        if (registry_.wait(std::chrono::milliseconds(0)) >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "registryd did not answer; its log:\n" << logOf("registryd");
}

::testing::AssertionResult HardeningTest::startDemoServices() {
    if (!demo_.spawn({QUARNEL_DEMO_SERVICES}, optionsIn(dir_.path(), "demo-services"))) {
        return ::testing::AssertionFailure() << "cannot fork demo-services";
    }
    // Readiness is judged by the name kv appearing in the registry, so the registry must already
    // be running.
    if (!waitForName("kv", true)) {
        return ::testing::AssertionFailure() << "demo-services did not register; its log:\n"
                                             << logOf("demo-services");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HardeningTest::startServices(const std::vector<std::string>& specs,
                                                        bool raw, ChildProcess** child) {
    const std::string name = "services-" + std::to_string(++helperCount_);
    std::vector<std::string> argv = {HARDENING_SERVICES};
    if (raw) argv.push_back("--raw");
    argv.insert(argv.end(), specs.begin(), specs.end());
    testing::SpawnOptions options = optionsIn(dir_.path(), name);
    const std::string readyPath = dir_.path() + "/" + name + ".out";
    options.stdoutPath = readyPath;
    // Added to helpers_ before spawning so TearDown stops it even when start fails; helpers_ is a
    // std::list, so the pointer passed out through child stays valid as later helpers are added.
    ChildProcess& process = helpers_.emplace_back();
    if (!process.spawn(argv, options)) return ::testing::AssertionFailure() << "cannot fork";
    if (child != nullptr) *child = &process;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // Only the exact text "ready\n" counts; a partial write is read again 1 ms later.
        if (testing::readFile(readyPath) == "ready\n") return ::testing::AssertionSuccess();
        if (process.wait(std::chrono::milliseconds(0)) >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << name << " did not get ready; its log:\n" << logOf(name);
}

RunResult HardeningTest::quarnel(const std::vector<std::string>& args,
                                 std::chrono::milliseconds callTimeout, int uid) {
    std::vector<std::string> argv = {QUARNEL_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = registryPath();
    options.environment["QUARNEL_CALL_TIMEOUT_MS"] = std::to_string(callTimeout.count());
    options.uid = uid;
    return testing::run(argv, options);
}

// A new RemoteRegistry on each call, so callers share no connection.
sp<RemoteRegistry> HardeningTest::client() { return sp<RemoteRegistry>::make(registryPath()); }

wire::EndpointRef HardeningTest::endpointOf(const std::string& name) {
    wire::EndpointRef ref;
    EXPECT_EQ(client()->lookupEndpoint(String16(name.c_str()), &ref), OK) << name;
    return ref;
}

bool HardeningTest::waitForName(const std::string& name, bool present,
                                std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const sp<RemoteRegistry> registry = client();
    while (Clock::now() < deadline) {
        wire::EndpointRef ref;
        const status_t status = registry->lookupEndpoint(String16(name.c_str()), &ref);
        // Absent means exactly ERR_NOT_FOUND; other failures, such as an unreachable registry,
        // keep polling until the bound and then give false.
        if (present ? status == OK : status == ERR_NOT_FOUND) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool HardeningTest::waitForDescriptors(pid_t pid, size_t count, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    // Checked before the deadline, so a count already met returns true even with a bound of 0; a
    // process that is gone reads 0 descriptors and passes.
    while (openDescriptors(pid) > count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quarnel::hardening
