// SPDX-License-Identifier: Apache-2.0
// The fixture of the system tests (and of bench/fault_figures): a private
// temporary folder with registryd on a socket in it, the demo services and
// the test services on demand, the quarnel binary run against them, raw
// sockets for peers that do not follow the protocol, and what a test reads
// of a process (open descriptors, resident memory).
//
// Every process a test starts is a ChildProcess, stopped and reaped in
// TearDown (and by the ChildProcess destructors should SetUp fail half-way),
// and dies with the test process in any case.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "platform/transport/connection.h"
#include "platform/wire/wire.h"
#include "platform/objects/remote_registry.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"

namespace quarnel::testing {

// Paths of the programs under test, from the build.
struct Binaries {
    static const char* registryd();
    static const char* demoServices();
    static const char* testServices();
    static const char* quarnel();
    static const char* bridge();
};

// Whether the programs run under a sanitizer (address or thread), whose slower
// processes get fewer repetitions.
constexpr bool kSanitized =
#ifdef QUARNEL_SANITIZED
    true;
#else
    false;
#endif

// Prints one figure for bench/faults: "FIGURE <name> <value> <unit>".
void reportFigure(const std::string& name, double value, const char* unit);

// Waits for an outcome: polls `done` until it holds (true) or `bound`
// passes (false). The bound is generous; it only keeps a broken build from
// waiting for ever.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(10));

// What the kernel says of a live process.
size_t openDescriptors(pid_t pid);
size_t residentKiB(pid_t pid);
// The most it has ever been resident (VmHWM).
size_t peakResidentKiB(pid_t pid);

// A peer that speaks raw bytes over a Unix stream socket.
class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(const std::string& address) { connect(address); }
    // Speaks over a connection made elsewhere (one end of a socketpair).
    explicit RawPeer(UniqueFd fd) : fd_(std::move(fd)) {}

    // Connects to the socket at a path.
    bool connect(const std::string& address);
    // Connects with the effective uid `uid`, which the kernel records as the
    // peer's, then takes root's back (needs root).
    bool connectAs(uid_t uid, const std::string& address);
    bool connected() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    bool send(const Bytes& bytes);
    void close() { fd_.reset(); }
    // Half-closes: the peer sees the end of the stream, replies still come.
    void finishSending();
    // Waits, reading nothing, until the other end has closed the connection.
    bool closedWithin(std::chrono::milliseconds bound) const;

    // Reads until one whole frame is in (OK, `header` and `body` set), the
    // peer closes (ERR_DEAD_OBJECT), bytes arrive that are no frame
    // (ERR_PROTOCOL), or `bound` passes (ERR_TIMED_OUT).
    [[nodiscard]] status_t readFrame(std::chrono::milliseconds bound, wire::FrameHeader* header, Bytes* body);
    // Reads until the peer closes: true when it did within `bound`. Whole
    // reply frames in between are counted in `frames`; anything else that
    // is no frame makes it false.
    bool readToEnd(std::chrono::milliseconds bound = std::chrono::seconds(5),
                   size_t* frames = nullptr);

private:
    UniqueFd fd_;
    Bytes in_;
};

// Threads that each call `code` on the object at `ref` over a connection of
// their own, so that the service takes them as separate callers (the calls
// of one process to one service process otherwise share one connection,
// whose requests it takes one per turn).
class ParallelCallers {
public:
    ParallelCallers(const wire::EndpointRef& ref, uint32_t code, size_t count);
    ~ParallelCallers() { join(); }
    ParallelCallers(const ParallelCallers&) = delete;
    ParallelCallers& operator=(const ParallelCallers&) = delete;

    // Waits for every call to return. Then, for each caller, the status it
    // got and when it got it.
    void join();
    const std::vector<status_t>& statuses() const { return statuses_; }
    const std::vector<std::chrono::steady_clock::time_point>& returned() const { return returned_; }

private:
    std::vector<status_t> statuses_;
    std::vector<std::chrono::steady_clock::time_point> returned_;
    std::vector<std::thread> threads_;
};

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& folder() const { return dir_.path(); }
    std::string registryPath() const { return dir_.path() + "/registry"; }
    pid_t registryPid() const { return registry_.pid(); }
    // What the program started under `name` wrote to standard error:
    // "registryd", "demo-services", or a name that startServices() gave.
    std::string logOf(const std::string& name) const;

    // Starts registryd and waits (bounded) until it answers.
    ::testing::AssertionResult startRegistry();
    // Starts demo-services and waits until its names are registered.
    ::testing::AssertionResult startDemoServices();
    // Starts test_services with these arguments (NAME=KIND words, after
    // "--raw" for the hand-written endpoint) and waits for "ready". `child`
    // (optional) receives the process, whose log is "services-N" for the
    // Nth started.
    ::testing::AssertionResult startServices(const std::vector<std::string>& args,
                                             ChildProcess** child = nullptr);
    // Stops every process startServices() started.
    void stopServices();
    // Waits until a process started by startServices() has written `line`
    // (a whole line) on its standard output.
    bool waitForOutput(ChildProcess* child, const std::string& line,
                       std::chrono::milliseconds bound = std::chrono::seconds(10));

    // Runs the quarnel binary against this test's registry.
    RunResult quarnel(const std::vector<std::string>& args,
                      std::chrono::milliseconds callTimeout = std::chrono::milliseconds(2000),
                      int uid = -1);

    // Environment and log file for a program run against this registry.
    SpawnOptions optionsFor(const std::string& logName) const;

    // A client of this test's registry.
    sp<RemoteRegistry> client();
    // Starts registryd and a service "slow" (code N answers after N ms) at
    // which `greedy` has 2,000 requests of 50 ms queued, reading none of the
    // replies: 100 s of work. Returns the service, once it is at work on
    // them, for an honest caller; null when something failed.
    sp<IBinder> slowServiceBesideAGreedyPeer(RawPeer* greedy);
    // Where `name` lives, with the endpoint's path (not the name the
    // registry gives); fails the test when it is not registered.
    wire::EndpointRef endpointOf(const std::string& name);
    // Polls until `name` is registered (or gone, when !present).
    bool waitForName(const std::string& name, bool present,
                     std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Polls until `pid` has at most `count` open descriptors (a baseline
    // may include a connection that was closing when it was taken).
    bool waitForDescriptors(pid_t pid, size_t count,
                            std::chrono::milliseconds bound = std::chrono::seconds(10));

    TempDir dir_;
    ChildProcess registry_;
    ChildProcess demo_;
    std::list<ChildProcess> services_;
    std::map<const ChildProcess*, std::string> outputs_;
};

}  // namespace quarnel::testing
