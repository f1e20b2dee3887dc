// The fixture of the fault and load tests: a private registry in a
// temporary folder, the demo services and the hardening services on demand,
// raw sockets for peers that do not follow the protocol, and what a test
// measures of a process (open descriptors, resident memory).
//
// Every process a test starts is a ChildProcess, stopped and reaped in
// TearDown (and by the ChildProcess destructors should SetUp fail), and dies
// with the test process in any case. Tests print what they measure as
// "FIGURE <name> <value> <unit>" lines, which bench/faults collects.
#pragma once

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/internal/connection.h"
#include "platform/objects/remote_registry.h"
#include "platform/internal/wire.h"
#include "tests/support/process.h"

namespace quarnel::hardening {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::duration<double, std::milli>;
using testing::ChildProcess;
using testing::RunResult;

// Prints one measured figure for bench/faults.
void reportFigure(const std::string& name, double value, const char* unit);

// The p-th percentile (0..100) of `values`, nearest rank; 0 when empty.
double percentile(std::vector<double> values, double p);

// What the kernel says of a live process.
size_t openDescriptors(pid_t pid);
size_t residentKiB(pid_t pid);

// One whole frame.
Bytes frame(wire::FrameType type, uint32_t id, const Bytes& body);
// The bytes of a REGISTER, LOOKUP or TRANSACT body.
Bytes registerBody(const std::string& name, uint32_t handle, const std::string& address);
Bytes nameBody(const std::string& name);
Bytes transactBody(uint32_t handle, uint32_t code, const Parcel& request);

// A peer that speaks raw bytes over a Unix stream socket.
class RawPeer {
public:
    // Connects to a path or, with a leading NUL, an abstract address.
    bool connect(const std::string& address);
    int fd() const { return fd_.get(); }
    bool send(const Bytes& bytes);
    void close() { fd_.reset(); }
    // Half-closes: the peer sees the end of the stream, replies still come.
    void finishSending();

    // Reads until one whole frame is in (OK, `reply` set), the peer closes
    // (ERR_DEAD_OBJECT), bytes arrive that are no frame (ERR_PROTOCOL), or
    // `bound` passes (ERR_TIMED_OUT).
    status_t readFrame(std::chrono::milliseconds bound, wire::FrameHeader* header, Bytes* body);
    // Reads until the peer closes: true when it did within `bound`. Whole
    // reply frames in between are counted in `frames`; anything else that
    // is no frame makes it false.
    bool readToEnd(std::chrono::milliseconds bound, size_t* frames = nullptr);

private:
    UniqueFd fd_;
    Bytes in_;
};

// The status of a REPLY body, or ERR_PROTOCOL when it has none.
status_t replyStatus(const Bytes& body);

class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string registryPath() const { return dir_.path() + "/registry"; }
    pid_t registryPid() const { return registry_.pid(); }
    std::string logOf(const std::string& name) const;

    ::testing::AssertionResult startRegistry();
    ::testing::AssertionResult startDemoServices();
    // Starts hardening_services with NAME=KIND arguments (after "--raw" when
    // `raw`) and waits for "ready". `child` (optional) receives the process.
    ::testing::AssertionResult startServices(const std::vector<std::string>& specs, bool raw = false,
                                             ChildProcess** child = nullptr);

    // Runs the quarnel binary against this test's registry.
    RunResult quarnel(const std::vector<std::string>& args,
                      std::chrono::milliseconds callTimeout = std::chrono::milliseconds(2000),
                      int uid = -1);

    // A client of this test's registry.
    sp<RemoteRegistry> client();
    // Where `name` lives; fails the test when it is not registered.
    wire::EndpointRef endpointOf(const std::string& name);
    // Polls until `name` is registered (or gone, when !present).
    bool waitForName(const std::string& name, bool present,
                     std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Polls until `pid` has at most `count` open descriptors (a baseline
    // may include a connection that was closing when it was taken).
    bool waitForDescriptors(pid_t pid, size_t count,
                            std::chrono::milliseconds bound = std::chrono::seconds(5));

    testing::TempDir dir_;
    ChildProcess registry_;
    ChildProcess demo_;
    std::list<ChildProcess> helpers_;
    int helperCount_ = 0;
};

// Whether the test binary runs under the address sanitizer, whose slower
// processes get fewer repetitions.
constexpr bool kSanitized =
#ifdef QUARNEL_HARDENING_SANITIZED
    true;
#else
    false;
#endif

}  // namespace quarnel::hardening
