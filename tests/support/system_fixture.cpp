// SPDX-License-Identifier: Apache-2.0
#include "tests/support/system_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/objects/remote_object.h"

namespace quarnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` every `step` until it holds or `bound` passes; false then.
bool pollUntil(std::chrono::milliseconds bound, std::chrono::milliseconds step,
               const std::function<bool()>& done) {
    // done is checked before the deadline, so a zero bound still gives one check. With bound 10 ms
    // and step 5 ms, checks run near 0, 5 and 10 ms before giving up.
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace

const char* Binaries::registryd() { return QUARNEL_REGISTRYD; }
const char* Binaries::demoServices() { return QUARNEL_DEMO_SERVICES; }
const char* Binaries::testServices() { return QUARNEL_TEST_SERVICES; }
// Unlike platform_fixture.cpp, QUARNEL_TOOL is used here without a fallback.
const char* Binaries::quarnel() { return QUARNEL_TOOL; }
const char* Binaries::bridge() { return QUARNEL_BRIDGE; }

void reportFigure(const std::string& name, double value, const char* unit) {
    // For example, ("rtt", 0.5, "ms") prints "FIGURE rtt 0.500 ms". The flush keeps the line in
    // order with the test framework's own output.
    std::printf("FIGURE %s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return pollUntil(bound, std::chrono::milliseconds(2), done);
}

size_t openDescriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    // A process that is gone or unreadable counts as 0 descriptors.
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

namespace {

// field includes its colon. For the line "VmRSS:\t  1234 kB", stoul skips the whitespace and stops
// at " kB", giving 1234. Returns 0 when the field is missing.
size_t statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
    }
    return 0;
}

}  // namespace

size_t residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
// VmHWM is the peak resident size; VmRSS is the current one.
size_t peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

bool RawPeer::connect(const std::string& address) {
    UnixAddress target;
    if (makeUnixAddress(address, &target) != OK) return false;
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Drops bytes buffered from any earlier connection so they cannot mix into new frames.
    in_.clear();
    if (fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&target.address),
                         target.length) == 0) {
        return true;
    }
    // On failure fd_ is left empty, which closedWithin treats as closed.
    fd_.reset();
    return false;
}

bool RawPeer::connectAs(uid_t uid, const std::string& address) {
    // Needs root: seteuid(0) afterwards restores the effective uid. Returns false when either
    // switch fails.
    if (seteuid(uid) != 0) return false;
    const bool connected = connect(address);
    return seteuid(0) == 0 && connected;
}

bool RawPeer::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE ending the test.
        const ssize_t sent = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Half-closes the socket: the peer sees end of input while replies can still be read.
void RawPeer::finishSending() { shutdown(fd_.get(), SHUT_WR); }

bool RawPeer::closedWithin(std::chrono::milliseconds bound) const {
    if (!fd_) return true;
    pollfd entry{fd_.get(), 0, 0};
    // POLLHUP is reported even with no events requested. Readable data alone does not count as
    // closed.
    return poll(&entry, 1, static_cast<int>(bound.count())) == 1 && (entry.revents & POLLHUP) != 0;
}

status_t RawPeer::readFrame(std::chrono::milliseconds bound, wire::FrameHeader* header, Bytes* body) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        wire::FrameView view;
        size_t consumed = 0;
        // Frames already buffered are returned before any wait on the socket.
        const status_t decoded = wire::nextFrame(in_.data(), in_.size(), &view, &consumed);
        if (decoded == OK) {
            *header = view.header;
            body->assign(view.body, view.body + view.header.bodySize);
            // Only the bytes of the decoded frame are dropped; any following frame stays buffered.
            in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(consumed));
            return OK;
        }
        // Any decode failure other than a short buffer counts as a protocol error.
        if (decoded != ERR_NOT_ENOUGH_DATA) return ERR_PROTOCOL;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ERR_TIMED_OUT;
        pollfd waitFor{fd_.get(), POLLIN, 0};
        // A poll timeout or failure loops back to the deadline check, which then returns
        // ERR_TIMED_OUT.
        if (poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buffer[65536];
        const ssize_t got = recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        // Peer closed (0) or a hard error. Any partial frame stays in in_.
        if (got <= 0) return ERR_DEAD_OBJECT;
        in_.insert(in_.end(), buffer, buffer + got);
    }
}

// Counts Reply frames until something else arrives. It is true only when the peer closed the
// connection with no partial frame left buffered; a non-reply frame, a timeout or a protocol error
// gives false.
bool RawPeer::readToEnd(std::chrono::milliseconds bound, size_t* frames) {
    const auto deadline = Clock::now() + bound;
    size_t count = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        wire::FrameHeader header;
        Bytes body;
        // Clamped at zero so readFrame still returns buffered frames once time is up.
        const status_t status = readFrame(std::max(left, std::chrono::milliseconds(0)), &header, &body);
        if (status == OK && header.type == wire::FrameType::Reply) {
            ++count;
            continue;
        }
        if (frames != nullptr) *frames = count;
        return status == ERR_DEAD_OBJECT && in_.empty();
    }
}

ParallelCallers::ParallelCallers(const wire::EndpointRef& ref, uint32_t code, size_t count)
    : statuses_(count, OK), returned_(count) {
    for (size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this, ref, code, i] {
            // Each caller gets its own connection, so the calls do not share one socket.
            auto connection = sp<EndpointConnection>::make(ref.address, ref.pid);
            const sp<IBinder> object = sp<RemoteObject>::make(connection, ref.handle);
            Parcel reply;
            statuses_[i] = object->invoke(code, Parcel(), &reply, 0);
            returned_[i] = Clock::now();
        });
    }
}

void ParallelCallers::join() {
    for (std::thread& thread : threads_) {
        // The joinable check makes repeated join calls harmless; join must finish before the
        // results are read.
        if (thread.joinable()) thread.join();
    }
}

void SystemTest::SetUp() { ASSERT_FALSE(dir_.path().empty()); }

void SystemTest::TearDown() {
    // Services first, so the registry logs their names going. Some are stuck
    // in a transaction on purpose: no grace for them.
    stopServices();
    // Both daemons end cleanly on SIGTERM, whatever the test put them
    // through; under the sanitizers a leak found at exit fails them too.
    if (demo_.running()) {
        EXPECT_EQ(demo_.stop(), 0) << logOf("demo-services");
    }
    if (registry_.running()) {
        EXPECT_EQ(registry_.stop(), 0) << logOf("registryd");
    }
}

std::string SystemTest::logOf(const std::string& name) const {
    return readFile(dir_.path() + "/" + name + ".log");
}

SpawnOptions SystemTest::optionsFor(const std::string& logName) const {
    SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = registryPath();
    options.stderrPath = dir_.path() + "/" + logName + ".log";
    return options;
}

::testing::AssertionResult SystemTest::startRegistry() {
    if (!registry_.spawn({Binaries::registryd()}, optionsFor("registryd"))) {
        return ::testing::AssertionFailure() << "cannot fork registryd";
    }
    // Polls every 5 ms for up to 10 s. It also stops when a zero-timeout wait reaps an exited
    // registryd.
    const bool answered = pollUntil(std::chrono::seconds(10), std::chrono::milliseconds(5), [&] {
        return client()->connect() == OK || registry_.wait(std::chrono::milliseconds(0)) >= 0;
    });
    // running() tells a real answer apart from the loop stopping because registryd exited.
    if (answered && registry_.running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "registryd did not answer; its log:\n" << logOf("registryd");
}

::testing::AssertionResult SystemTest::startDemoServices() {
    if (!demo_.spawn({Binaries::demoServices()}, optionsFor("demo-services"))) {
        return ::testing::AssertionFailure() << "cannot fork demo-services";
    }
    if (!waitForName("kv", true)) {
        return ::testing::AssertionFailure() << "demo-services did not register; its log:\n"
                                             << logOf("demo-services");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SystemTest::startServices(const std::vector<std::string>& args,
                                                     ChildProcess** child) {
    // outputs_ is not cleared by stopServices, so numbering keeps growing within a test:
    // services-1, services-2, and so on.
    const std::string name = "services-" + std::to_string(outputs_.size() + 1);
    std::vector<std::string> argv = {Binaries::testServices()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options = optionsFor(name);
    options.stdoutPath = dir_.path() + "/" + name + ".out";
    ChildProcess& process = services_.emplace_back();
    // Recorded before the spawn so waitForOutput can find the file. Assignment overwrites any
    // entry left for a reused address.
    outputs_[&process] = options.stdoutPath;
    if (!process.spawn(argv, options)) return ::testing::AssertionFailure() << "cannot fork";
    if (child != nullptr) *child = &process;
    if (waitForOutput(&process, "ready")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " did not get ready; its log:\n" << logOf(name);
}

void SystemTest::stopServices() {
    // A grace of zero skips waiting before the hard kill.
    for (ChildProcess& process : services_) process.stop(std::chrono::milliseconds(0));
    services_.clear();
}

bool SystemTest::waitForOutput(ChildProcess* child, const std::string& line,
                               std::chrono::milliseconds bound) {
    const auto found = outputs_.find(child);
    if (found == outputs_.end()) return false;
    const std::string& path = found->second;
    // Matches whole lines only: the "\n" prefix lets the first line match. For example, "ready\n"
    // matches the wanted "\nready\n", but "already\n" does not.
    const std::string wanted = "\n" + line + "\n";
    auto written = [&] { return ("\n" + readFile(path)).find(wanted) != std::string::npos; };
    // A process that has ended writes nothing more: one last look, then no.
    return pollUntil(bound, std::chrono::milliseconds(1), [&] {
               if (written()) return true;
               // Reaps the child if it has exited, so running() reflects that.
               child->wait(std::chrono::milliseconds(0));
               return !child->running();
           }) &&
           written();
}

RunResult SystemTest::quarnel(const std::vector<std::string>& args,
                              std::chrono::milliseconds callTimeout, int uid) {
    // Another user may not reach the build tree (root's home, say).
    std::vector<std::string> argv = {runnableBy(uid, Binaries::quarnel())};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = registryPath();
    options.environment["QUARNEL_CALL_TIMEOUT_MS"] = std::to_string(callTimeout.count());
    options.uid = uid;
    return run(argv, options);
}

sp<IBinder> SystemTest::slowServiceBesideAGreedyPeer(RawPeer* greedy) {
    // Returns null if any step fails.
    if (!startRegistry() || !startServices({"slow=slow"})) return nullptr;
    const wire::EndpointRef ref = endpointOf("slow");
    wire::FrameHeader header;
    Bytes body;
    // The greedy peer pipelines transacts to the slow service and waits for the first reply frame
    // before the proxy is looked up.
    if (!greedy->connect(ref.address) || !greedy->send(pipelinedTransacts(ref.handle, 50, 2000)) ||
        greedy->readFrame(std::chrono::seconds(5), &header, &body) != OK) {
        return nullptr;
    }
    return client()->lookupService(String16("slow"));
}

// Builds a new client on each call; this call does not connect it.
sp<RemoteRegistry> SystemTest::client() { return sp<RemoteRegistry>::make(registryPath()); }

wire::EndpointRef SystemTest::endpointOf(const std::string& name) {
    wire::EndpointRef ref;
    const sp<RemoteRegistry> registry = client();
    // EXPECT rather than ASSERT: on failure the test goes on and gets whatever ref lookupEndpoint
    // left.
    EXPECT_EQ(registry->lookupEndpoint(String16(name.c_str()), &ref), OK) << name;
    // Replaces the address with what resolveEndpoint gives, the form RawPeer::connect and
    // EndpointConnection are given.
    ref.address = registry->resolveEndpoint(ref.address);
    return ref;
}

bool SystemTest::waitForName(const std::string& name, bool present, std::chrono::milliseconds bound) {
    const sp<RemoteRegistry> registry = client();
    return pollUntil(bound, std::chrono::milliseconds(1), [&] {
        wire::EndpointRef ref;
        const status_t status = registry->lookupEndpoint(String16(name.c_str()), &ref);
        // Any other status, such as an unreachable registry, keeps polling.
        return present ? status == OK : status == ERR_NOT_FOUND;
    });
}

bool SystemTest::waitForDescriptors(pid_t pid, size_t count, std::chrono::milliseconds bound) {
    // Succeeds once the count drops to `count` or below. A vanished process reads as 0
    // descriptors, so it succeeds too.
    return pollUntil(bound, std::chrono::milliseconds(5), [&] { return openDescriptors(pid) <= count; });
}

}  // namespace quarnel::testing
