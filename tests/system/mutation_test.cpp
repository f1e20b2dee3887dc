// SPDX-License-Identifier: Apache-2.0
// Mutation sweeps against a live registryd and a live service: every near
// miss of a valid frame (see frames.h) on a connection of its own must be
// answered or closed, and both must keep serving with their descriptors at
// baseline.
#include <gtest/gtest.h>

#include <string>

#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

class LiveMutation : public SystemTest {
protected:
    // Sends each mutation of `sample` on a connection of its own to
    // `address`, half-closes, and requires the peer to answer with at most
    // one reply and close within a bound.
    void sweep(const std::string& address, const FrameSample& sample, size_t* count,
               size_t* answered) {
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            SCOPED_TRACE(std::string(sample.name) + ": " + what);
            ++*count;
            RawPeer peer;
            ASSERT_TRUE(peer.connect(address));
            ASSERT_TRUE(peer.send(mutated));
            peer.finishSending();
            size_t replies = 0;
            EXPECT_TRUE(peer.readToEnd(std::chrono::seconds(5), &replies));
            EXPECT_LE(replies, 1u);
            *answered += replies;
        });
    }
};

TEST_F(LiveMutation, RegistryAnswersOrClosesAndKeepsServing) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"svc.name=echo"}));
    const size_t baseline = openDescriptors(registryPid());
    size_t mutations = 0;
    size_t answered = 0;
    for (const FrameSample& sample : frameSamples()) {
        if (sample.bytes[6] == static_cast<uint8_t>(wire::FrameType::Transact)) continue;
        sweep(registryPath(), sample, &mutations, &answered);
    }
    // Changing an id or a name leaves a request that is answered.
    EXPECT_GT(answered, mutations / 4);
    // Whatever the mutations registered went with their connections.
    EXPECT_TRUE(waitForDescriptors(registryPid(), baseline));
    const Vector<String16> names = client()->listServiceNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], String16("svc.name"));
    EXPECT_TRUE(registry_.running());
}

TEST_F(LiveMutation, ServiceAnswersOrClosesAndKeepsServing) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"svc.name=echo"}, &service));
    const wire::EndpointRef ref = endpointOf("svc.name");
    const size_t baseline = openDescriptors(service->pid());
    size_t mutations = 0;
    size_t answered = 0;
    for (const FrameSample& sample : frameSamples()) {
        if (sample.bytes[6] != static_cast<uint8_t>(wire::FrameType::Transact)) continue;
        sweep(ref.address, sample, &mutations, &answered);
    }
    EXPECT_GT(answered, mutations / 4);
    EXPECT_TRUE(waitForDescriptors(service->pid(), baseline));
    const sp<IBinder> echo = client()->lookupService(String16("svc.name"));
    ASSERT_NE(echo, nullptr);
    Parcel request;
    Parcel reply;
    ASSERT_EQ(request.writeInt32(9), OK);
    ASSERT_EQ(echo->invoke(3, request, &reply, 0), OK);
    StringTextOutput dump;
    reply.print(dump);
    EXPECT_EQ(dump.text(), "Parcel(16 bytes) { i32 3, i32 9 }");
}

}  // namespace
}  // namespace quarnel::testing
