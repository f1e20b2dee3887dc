// SPDX-License-Identifier: Apache-2.0
// The tables of objects passed over a connection: the two ends of one
// connection played by two tables, the bytes between them as they would
// travel.
#include <gtest/gtest.h>
#include <vector>

#include "platform/objects/passing.h"

namespace quarnel {
namespace {

class Thing final : public LocalObject {
public:
    Thing() : LocalObject(String16("quarnel.test.IThing")) {}
};

class TestProxy final : public PassedObjects::Proxy {
public:
    TestProxy(uint64_t table, uint32_t number) : Proxy(table, number) {}
    using IBinder::invoke;
    status_t invoke(uint32_t, const Parcel&, Parcel*, const CallOptions&) override {
        return ERR_DEAD_OBJECT;
    }
};

class PassedObjectsTest : public ::testing::Test {
protected:
    // The owner's parcel as the holder gets it.
    status_t pass(const Parcel& sent, Parcel* received, std::vector<wire::Release>* giveBack = nullptr) {
        std::vector<wire::Release> ignored;
        std::vector<uint8_t> bytes;
        if (status_t status = owner_.encode(sent, &bytes); status != OK) return status;
        return holder_.decode(bytes.data(), bytes.size(), received, giveBack ? giveBack : &ignored);
    }

    PassedObjects owner_{nullptr};
    PassedObjects holder_{[this](uint32_t number) -> sp<IBinder> {
        return sp<TestProxy>::make(holder_.id(), number);
    }};
    sp<Thing> thing_ = sp<Thing>::make();
};

TEST_F(PassedObjectsTest, OneObjectIsOneProxyAndItsHoldsAreCounted) {
    Parcel twice;
    ASSERT_EQ(twice.writeStrongBinder(thing_), OK);
    ASSERT_EQ(twice.writeStrongBinder(thing_), OK);
    Parcel received;
    ASSERT_EQ(pass(twice, &received), OK);
    EXPECT_EQ(received.validate(), OK);
    sp<IBinder> first;
    sp<IBinder> second;
    ASSERT_EQ(received.readStrongBinder(&first), OK);
    ASSERT_EQ(received.readStrongBinder(&second), OK);
    EXPECT_EQ(first.get(), second.get());
    Parcel again;
    ASSERT_EQ(pass(twice, &again), OK);
    EXPECT_EQ(again.objectAt(1).get(), first.get());

    // Four holds: given back in part, the object stays passed.
    const uint32_t handle = wire::kPassedObjectBit | 1;
    sp<LocalObject> dropped;
    bool unreferenced = false;
    ASSERT_EQ(owner_.release(wire::Release{handle, 3}, &dropped, &unreferenced), OK);
    EXPECT_EQ(owner_.exported(handle).get(), thing_.get());
    EXPECT_EQ(holder_.dropProxy(1, first.get()), 4u);
    ASSERT_EQ(owner_.release(wire::Release{handle, 1}, &dropped, &unreferenced), OK);
    EXPECT_TRUE(unreferenced);
    EXPECT_EQ(dropped.get(), thing_.get());
    EXPECT_EQ(owner_.exported(handle), nullptr);
    // Holds it no longer has.
    EXPECT_EQ(owner_.release(wire::Release{handle, 1}, &dropped, &unreferenced), ERR_PROTOCOL);
}

// One object twice in a parcel: one number on the wire, two positions and
// two holds at the receiver. The sender's number 0 names nothing.
TEST_F(PassedObjectsTest, TwiceInAParcelIsTwoPositionsAndTheSendersNumberZeroIsForged) {
    Parcel twice;
    ASSERT_EQ(twice.writeStrongBinder(thing_), OK);
    ASSERT_EQ(twice.writeStrongBinder(thing_), OK);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(owner_.encode(twice, &bytes), OK);
    const uint8_t expected[] = {4, 0, 0, 0, 1, 0, 0, 0x80, 4, 0, 0, 0, 1, 0, 0, 0x80};
    EXPECT_EQ(bytes, std::vector<uint8_t>(expected, expected + sizeof(expected)));
    Parcel received;
    std::vector<wire::Release> giveBack;
    ASSERT_EQ(holder_.decode(bytes.data(), bytes.size(), &received, &giveBack), OK);
    EXPECT_EQ(received.objectCount(), 2u);
    EXPECT_EQ(received.objectAt(1).get(), received.objectAt(2).get());
    EXPECT_EQ(holder_.dropProxy(1, received.objectAt(1).get()), 2u);

    // The sender's 0 beside its 5: refused, and the 5's hold given back.
    const uint8_t zero[] = {4, 0, 0, 0, 0, 0, 0, 0x80, 4, 0, 0, 0, 5, 0, 0, 0x80};
    Parcel out;
    giveBack.clear();
    EXPECT_EQ(holder_.decode(zero, sizeof(zero), &out, &giveBack), ERR_BAD_VALUE);
    ASSERT_EQ(giveBack.size(), 1u);
    EXPECT_EQ(giveBack[0].reference, wire::kPassedObjectBit | 5);
    EXPECT_EQ(owner_.exported(wire::kPassedObjectBit), nullptr);
}

TEST_F(PassedObjectsTest, AProxyGoesBackToItsOwnerAsTheObjectItself) {
    Parcel sent;
    ASSERT_EQ(sent.writeStrongBinder(thing_), OK);
    Parcel received;
    ASSERT_EQ(pass(sent, &received), OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(holder_.encode(received, &back), OK);
    Parcel home;
    std::vector<wire::Release> none;
    ASSERT_EQ(owner_.decode(back.data(), back.size(), &home, &none), OK);
    EXPECT_EQ(home.objectAt(1).get(), thing_.get());
}

// A proxy passed on over another connection goes as a relay of this side's:
// one number for as long as the peer holds it, the proxy itself when it
// comes back, and a new relay once the last hold was given back.
TEST_F(PassedObjectsTest, AProxyGoesOnAsOneRelayUntilItsHoldsAreGivenBack) {
    Parcel sent;
    ASSERT_EQ(sent.writeStrongBinder(thing_), OK);
    Parcel received;
    ASSERT_EQ(pass(sent, &received), OK);
    PassedObjects onward{nullptr};
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    ASSERT_EQ(onward.encode(received, &first), OK);
    ASSERT_EQ(onward.encode(received, &second), OK);
    const uint8_t relayed[] = {4, 0, 0, 0, 1, 0, 0, 0x80};
    EXPECT_EQ(first, std::vector<uint8_t>(relayed, relayed + sizeof(relayed)));
    EXPECT_EQ(second, first);
    EXPECT_EQ(onward.exportCount(), 1u);

    const uint8_t back[] = {4, 0, 0, 0, 1, 0, 0, 0};
    Parcel home;
    std::vector<wire::Release> none;
    ASSERT_EQ(onward.decode(back, sizeof(back), &home, &none), OK);
    EXPECT_EQ(home.objectAt(1).get(), received.objectAt(1).get());

    sp<LocalObject> dropped;
    bool unreferenced = false;
    ASSERT_EQ(onward.release(wire::Release{wire::kPassedObjectBit | 1, 2}, &dropped, &unreferenced), OK);
    EXPECT_TRUE(unreferenced);
    EXPECT_EQ(onward.exportCount(), 0u);
    ASSERT_EQ(onward.encode(received, &first), OK);
    EXPECT_EQ(first[4], 2);
}

TEST_F(PassedObjectsTest, ForgedAndExcessReferencesAreRefusedAndTheirHoldsGivenBack) {
    // The holder's object 1, which it never passed, and the owner's 7.
    const uint8_t forged[] = {4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0x80};
    Parcel out;
    std::vector<wire::Release> giveBack;
    EXPECT_EQ(holder_.decode(forged, sizeof(forged), &out, &giveBack), ERR_BAD_VALUE);
    EXPECT_EQ(out.dataSize(), 0u);
    ASSERT_EQ(giveBack.size(), 1u);
    EXPECT_EQ(giveBack[0].reference, wire::kPassedObjectBit | 7);
    EXPECT_EQ(holder_.importCount(), 0u);

    // One more object than a connection may carry, either way.
    const uint32_t count = PassedObjects::kMaxObjectsPerConnection + 1;
    std::vector<uint8_t> bytes;
    Parcel many;
    wire::Writer writer(&bytes);
    for (uint32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(many.writeStrongBinder(sp<Thing>::make()), OK);
        writer.u32(static_cast<uint32_t>(ValueKind::Object));
        writer.u32(wire::kPassedObjectBit | i);
    }
    giveBack.clear();
    EXPECT_EQ(holder_.decode(bytes.data(), bytes.size(), &out, &giveBack), ERR_LIMIT);
    EXPECT_EQ(giveBack.size(), count);
    EXPECT_EQ(holder_.importCount(), 0u);
    std::vector<uint8_t> encoded;
    EXPECT_EQ(owner_.encode(many, &encoded), ERR_LIMIT);
    EXPECT_EQ(owner_.exportCount(), 0u);

    // A share of a user's limit below the connection's; and bytes past a
    // parcel's size, refused before any proxy is made.
    holder_.setImportLimit(1);
    giveBack.clear();
    EXPECT_EQ(holder_.decode(bytes.data(), 16, &out, &giveBack), ERR_LIMIT);
    EXPECT_EQ(giveBack.size(), 2u);
    holder_.setImportLimit(PassedObjects::kMaxObjectsPerConnection);
    bytes.resize(Parcel::kMaxDataSize + 8);
    giveBack.clear();
    EXPECT_EQ(holder_.decode(bytes.data(), bytes.size(), &out, &giveBack), ERR_TOO_LARGE);
    EXPECT_EQ(giveBack.size(), count);
    EXPECT_EQ(holder_.importCount(), 0u);
}

}  // namespace
}  // namespace quarnel
