// A private platform per test: a temporary folder, registryd on a socket in
// it, and on request the demo services and the misbehaving test services.
// TearDown (and the ChildProcess destructors, should SetUp fail half-way)
// stops and reaps every process the test started.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quarnel::testing {

// Paths of the binaries under test, from the build.
struct Binaries {
    static const char* registryd();
    static const char* demoServices();
    static const char* testServices();
    // Null when the build has no quarnel tool.
    static const char* quarnel();
};

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string registryPath() const { return dir_.path() + "/registry"; }
    std::string registryLog() const { return readFile(dir_.path() + "/registryd.log"); }

    // Starts registryd and waits (bounded) until it answers.
    ::testing::AssertionResult startRegistry();
    ::testing::AssertionResult startDemoServices();
    // Starts e2e_services with NAME=KIND arguments and waits for "ready".
    // `child` (optional) receives the process.
    ::testing::AssertionResult startTestServices(const std::vector<std::string>& specs,
                                                 ChildProcess** child = nullptr);

    // Runs the quarnel binary against this test's registry.
    RunResult quarnel(const std::vector<std::string>& args,
                      std::chrono::milliseconds callTimeout = std::chrono::milliseconds(2000),
                      int uid = -1);

    // Polls the registry until `name` is registered (or gone, when !present).
    bool waitForName(const std::string& name, bool present,
                     std::chrono::milliseconds bound = std::chrono::seconds(5));

    SpawnOptions optionsFor(const std::string& logName) const;

    TempDir dir_;
    ChildProcess registry_;
    ChildProcess demo_;
    std::list<ChildProcess> helpers_;
    int helperCount_ = 0;
};

}  // namespace quarnel::testing
