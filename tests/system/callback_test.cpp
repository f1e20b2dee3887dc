// SPDX-License-Identifier: Apache-2.0
// Typed callbacks between real processes: a service generated from
// callbacks.qidl calls back, from its host's loop, the object that a
// generated client passes in a request, and the object's answer or failure
// reaches the client through the service.
#include <chrono>
#include <gtest/gtest.h>

#include "callbacks.qidl.h"
#include "platform/ipc.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

namespace C = ::quarnel::test::ICallbacks;

// What a client of callbacks.qidl passes: the length of every word but
// "no", which it refuses with its own error.
class Hearer final : public C::IHearer::Service {
protected:
    status_t heard(C::Call& call, const String16& word, int32_t* length) override {
        if (word == String16("no")) return call.fail(serviceError(7), String16("refused"));
        *length = static_cast<int32_t>(word.size());
        return OK;
    }

    status_t told(C::Call&, const String16&, int32_t) override { return OK; }
};

class Callbacks : public SystemTest {};

TEST_F(Callbacks, AGeneratedServiceCallsBackTheObjectAGeneratedClientPasses) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"callbacks=callbacks"}));
    const C::Client callbacks(client()->lookupService(String16("callbacks")));
    ASSERT_TRUE(callbacks.binder());
    const sp<Hearer> hearer = sp<Hearer>::make();
    int32_t length = 0;
    EXPECT_EQ(callbacks.tell(CallOptions{std::chrono::seconds(30)}, C::IHearer::Client(hearer), String16("hello"),
                             &length),
              OK);
    EXPECT_EQ(length, 5);
    String16 message;
    EXPECT_EQ(callbacks.tell(C::IHearer::Client(hearer), String16("no"), &length, &message), serviceError(7));
    EXPECT_EQ(message, String16("refused"));
}

}  // namespace
}  // namespace quarnel::testing
