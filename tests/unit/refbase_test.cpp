// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "platform/refbase.h"

namespace quarnel {
namespace {

// Increments the caller's counter when destroyed, so a test can see exactly when the last
// reference goes away.
class Counted : public RefBase {
public:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }

private:
    // Not owned; the counter must outlive every Counted that points at it.
    int* destroyed_;
};

// A subclass that exists so tests can convert to the base and cast back down.
class Derived final : public Counted {
public:
    using Counted::Counted;
};

TEST(RefBase, CopiesCountAndTheLastReferenceDestroys) {
    int destroyed = 0;
    sp<Counted> first = sp<Counted>::make(&destroyed);
    EXPECT_EQ(first->strongCount(), 1);
    {
        sp<Counted> second = first;
        EXPECT_EQ(first->strongCount(), 2);
        sp<Counted> third;
        // Copy-assignment takes a reference just as copy-construction does, giving 3.
        third = second;
        EXPECT_EQ(first->strongCount(), 3);
    }
    // Leaving the scope drops second and third, so the count returns to 1 without destroying the
    // object.
    EXPECT_EQ(first->strongCount(), 1);
    EXPECT_EQ(destroyed, 0);
    first.clear();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(first == nullptr);
}

TEST(RefBase, MovesTransferTheReferenceWithoutCounting) {
    int destroyed = 0;
    sp<Counted> source = sp<Counted>::make(&destroyed);
    Counted* object = source.get();
    // A move leaves the source null and the count unchanged.
    sp<Counted> moved = std::move(source);
    EXPECT_TRUE(source == nullptr);  // NOLINT: the moved-from state is specified
    EXPECT_EQ(moved.get(), object);
    EXPECT_EQ(object->strongCount(), 1);
    sp<Counted> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(object->strongCount(), 1);
    const sp<Counted>& alias = assigned;
    // alias names assigned itself; if the old reference were dropped before taking the new one,
    // the count would reach zero and destroy the object mid-assignment.
    assigned = alias;  // self-assignment keeps the object
    EXPECT_EQ(object->strongCount(), 1);
    // Assigning null drops the last reference, which destroys the object.
    assigned = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(RefBase, ConversionsToBaseAndDynamicCastShareTheObject) {
    int destroyed = 0;
    sp<Derived> derived = sp<Derived>::make(&destroyed);
    sp<Counted> base = derived;
    EXPECT_EQ(derived->strongCount(), 2);
    // A successful cast adds a reference to the same object, making 3.
    sp<Derived> back = sp_dynamic_cast<Derived>(base);
    EXPECT_EQ(back.get(), derived.get());
    EXPECT_EQ(derived->strongCount(), 3);
    sp<Counted> plain = sp<Counted>::make(&destroyed);
    // A failed cast yields null and leaves the object's count at 1.
    EXPECT_TRUE(sp_dynamic_cast<Derived>(plain) == nullptr);
    EXPECT_EQ(plain->strongCount(), 1);
    derived.clear();
    base.clear();
    back.clear();
    plain.clear();
    // Two objects were made, the Derived one and plain, and clearing every reference destroys
    // both.
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace quarnel
