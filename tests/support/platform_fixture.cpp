/*
 * Gives each test a private platform: a temporary folder, registryd on a socket inside it, and on
 * request the demo services and any number of test-service helpers, all started through
 * ChildProcess with their standard error logged to files in that folder. Each start method spawns
 * its process and then polls for a bounded time until it is usable, giving up early when the
 * process has already exited so the failure message can carry its log. Tests call startRegistry
 * before anything that needs the registry. TearDown stops the helpers, then the demo services,
 * then registryd.
 */
#include "tests/support/platform_fixture.h"

#include <thread>

#include "platform/objects/remote_registry.h"

namespace quarnel::testing {

const char* Binaries::registryd() { return QUARNEL_REGISTRYD; }
const char* Binaries::demoServices() { return QUARNEL_DEMO_SERVICES; }
const char* Binaries::testServices() { return QUARNEL_TEST_SERVICES; }
// Null when the build defines no QUARNEL_TOOL.
const char* Binaries::quarnel() {
#ifdef QUARNEL_TOOL
    return QUARNEL_TOOL;
#else
    return nullptr;
#endif
}

void PlatformTest::SetUp() { ASSERT_FALSE(dir_.path().empty()); }

void PlatformTest::TearDown() {
    // Services first, so the registry logs their names going. The test
    // services may be stuck in a transaction on purpose: no grace for them.
    for (ChildProcess& helper : helpers_) helper.stop(std::chrono::milliseconds(0));
    // helpers_ is a std::list, so the pointers handed out by startTestServices stay valid while
    // more helpers are added, until this clear.
    helpers_.clear();
    // Both daemons end cleanly on SIGTERM; a sanitizer's finding at exit
    // (a leak, say) would show as another status.
    if (demo_.running()) {
        EXPECT_EQ(demo_.stop(), 0) << readFile(dir_.path() + "/demo-services.log");
    }
    if (registry_.running()) {
        EXPECT_EQ(registry_.stop(), 0) << registryLog();
    }
}

// For example, "registryd" sends standard error to <dir>/registryd.log. Standard output stays
// empty, so ChildProcess::spawn sends it to /dev/null.
SpawnOptions PlatformTest::optionsFor(const std::string& logName) const {
    SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = registryPath();
    options.stderrPath = dir_.path() + "/" + logName + ".log";
    return options;
}

::testing::AssertionResult PlatformTest::startRegistry() {
    if (!registry_.spawn({Binaries::registryd()}, optionsFor("registryd"))) {
        return ::testing::AssertionFailure() << "cannot fork registryd";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Retries every 5 ms for up to 5 s.
    while (std::chrono::steady_clock::now() < deadline) {
        auto registry = sp<RemoteRegistry>::make(registryPath());
        if (registry->connect() == OK) return ::testing::AssertionSuccess();
        // A zero-timeout wait reaps an exited registryd and returns its status (>= 0), so the loop
        // stops without waiting out the deadline.
        if (registry_.wait(std::chrono::milliseconds(0)) >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "registryd did not answer; its log:\n" << registryLog();
}

::testing::AssertionResult PlatformTest::startDemoServices() {
    if (!demo_.spawn({Binaries::demoServices()}, optionsFor("demo-services"))) {
        return ::testing::AssertionFailure() << "cannot fork demo-services";
    }
    // "kv" is used as the sign that the demo services have registered.
    if (!waitForName("kv", true)) {
        return ::testing::AssertionFailure()
               << "demo-services did not register; its log:\n"
               << readFile(dir_.path() + "/demo-services.log");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PlatformTest::startTestServices(const std::vector<std::string>& specs,
                                                           ChildProcess** child) {
    // The counter keeps names unique within a test: e2e_services-1, e2e_services-2, and so on.
    // Each name gets its own .log and .out file.
    const std::string name = "e2e_services-" + std::to_string(++helperCount_);
    std::vector<std::string> argv = {Binaries::testServices()};
    argv.insert(argv.end(), specs.begin(), specs.end());
    SpawnOptions options = optionsFor(name);
    const std::string readyPath = dir_.path() + "/" + name + ".out";
    options.stdoutPath = readyPath;
    ChildProcess& process = helpers_.emplace_back();
    if (!process.spawn(argv, options)) return ::testing::AssertionFailure() << "cannot fork";
    // Set before the readiness wait, so the caller gets the process even when this returns
    // failure.
    if (child != nullptr) *child = &process;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Only the exact content "ready\n" counts; partial or extra output keeps polling.
        if (readFile(readyPath) == "ready\n") return ::testing::AssertionSuccess();
        if (process.wait(std::chrono::milliseconds(0)) >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionFailure() << name << " did not get ready; its log:\n"
                                         << readFile(dir_.path() + "/" + name + ".log");
}

RunResult PlatformTest::quarnel(const std::vector<std::string>& args,
                                std::chrono::milliseconds callTimeout, int uid) {
    std::vector<std::string> argv = {Binaries::quarnel()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = registryPath();
    // The timeout goes to the tool in milliseconds, e.g. "2000" by default.
    options.environment["QUARNEL_CALL_TIMEOUT_MS"] = std::to_string(callTimeout.count());
    options.uid = uid;
    return run(argv, options);
}

bool PlatformTest::waitForName(const std::string& name, bool present,
                               std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto registry = sp<RemoteRegistry>::make(registryPath());
    while (std::chrono::steady_clock::now() < deadline) {
        wire::EndpointRef ref;
        const status_t status = registry->lookupEndpoint(String16(name.c_str()), &ref);
        // Any other status, such as a registry not yet reachable, keeps polling until the bound.
        if (present ? status == OK : status == ERR_NOT_FOUND) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace quarnel::testing
