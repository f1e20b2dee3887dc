// SPDX-License-Identifier: Apache-2.0
// TestRegistry, the installed test helper: it runs a private registry and
// service programs, and stop() leaves neither a process nor its folder.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/ipc.h"
#include "platform/testing.h"
#include "tests/support/system_fixture.h"

namespace quarnel {
namespace {

using testing::Binaries;

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

TEST(TestRegistry, RunsServicesOnAPrivateRegistryAndLeavesNothingBehind) {
    TestRegistry registry;
    ASSERT_EQ(registry.start(Binaries::registryd()), OK);
    EXPECT_EQ(registry.start(Binaries::registryd()), ERR_BAD_VALUE);
    pid_t services = -1;
    ASSERT_EQ(registry.startProgram({Binaries::testServices(), "echo=echo"}, &services), OK);
    ASSERT_EQ(registry.waitForService(String16("echo")), OK);

    sp<IBinder> echo = registry.manager()->lookupService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel request, reply;
    ASSERT_EQ(echo->invoke(7, request, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 7);
    EXPECT_EQ(registry.waitForService(String16("nosuch"), std::chrono::milliseconds(20)),
              ERR_TIMED_OUT);

    const std::string folder = registry.folder();
    registry.stop();
    EXPECT_FALSE(exists(folder));
    EXPECT_NE(kill(services, 0), 0);  // stopped and reaped
    EXPECT_EQ(registry.startProgram({Binaries::testServices()}), ERR_BAD_VALUE);
}

TEST(TestRegistry, NoDaemonIsNotFound) {
    TestRegistry registry;
    EXPECT_EQ(registry.start("/nonexistent/quarnel-registryd"), ERR_NOT_FOUND);
    EXPECT_TRUE(registry.path().empty());
}

}  // namespace
}  // namespace quarnel
