// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/object.h"
#include "platform/registry.h"
#include "platform/transport.h"
#include "tests/support/frames.h"
#include "tests/support/in_process_registry.h"

namespace quarnel {
namespace {

using testing::dumpOf;

// Code 1 echoes an int32 and a string; code 2 writes a value and then fails.
class EchoService final : public LocalObject {
public:
    // The name given to LocalObject is what the interface query answers with.
    EchoService() : LocalObject(String16("quarnel.test.IEcho")) {}
    CallerInfo lastCaller;

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override {
        lastCaller = caller;
        if (code == 1) {
            int32_t number = 0;
            String16 text;
            // Each read returns its own error, so an empty request ends here with
            // ERR_NOT_ENOUGH_DATA, as DispatchPassesTheCallerItIsGiven checks.
            if (status_t status = request.readInt32(&number); status != OK) return status;
            if (status_t status = request.readString16(&text); status != OK) return status;
            if (status_t status = reply->writeInt32(number); status != OK) return status;
            return reply->writeString16(text);
        }
        if (code == 2) {
            // What a failing service wrote is not sent; its message is.
            EXPECT_EQ(reply->writeInt32(99), OK);
            return reply->setError(ERR_PERMISSION_DENIED, String16("not yours"));
        }
        // The base answers the interface query code and returns ERR_UNKNOWN_CODE for codes it does
        // not know, such as 77.
        return LocalObject::onTransact(code, request, reply, caller);
    }
};

TEST(LocalObject, InterfaceQueryAnswersTheInterfaceName) {
    const sp<IBinder> service = sp<EchoService>::make();
    Parcel reply;
    ASSERT_EQ(service->invoke(INTERFACE_QUERY_CODE, Parcel(), &reply, 0), OK);
    EXPECT_EQ(dumpOf(reply), "Parcel(44 bytes) { s16 \"quarnel.test.IEcho\" }");
    EXPECT_EQ(reply.readString16(), String16("quarnel.test.IEcho"));
}

TEST(LocalObject, UnknownCodeLeavesAnEmptyReplyWithItsError) {
    const sp<IBinder> service = sp<EchoService>::make();
    Parcel reply;
    ASSERT_EQ(reply.writeInt32(5), OK);  // a stale reply is replaced
    EXPECT_EQ(service->invoke(77, Parcel(), &reply, 0), ERR_UNKNOWN_CODE);
    EXPECT_EQ(reply.errorState(), ERR_UNKNOWN_CODE);
    // A failed reply dumps as zero bytes, with its status number and name in the header.
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -95 unknown transaction code) { }");
}

TEST(LocalObject, FailingTransactionDiscardsWhatItWrote) {
    const sp<IBinder> service = sp<EchoService>::make();
    Parcel reply;
    EXPECT_EQ(service->invoke(2, Parcel(), &reply, 0), ERR_PERMISSION_DENIED);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(reply.errorState(), ERR_PERMISSION_DENIED);
    EXPECT_EQ(reply.errorMessage(), String16("not yours"));  // the message stays
}

TEST(LocalObject, UndefinedFlagsAreRefusedLikeTheTransportDoes) {
    const sp<EchoService> service = sp<EchoService>::make();
    Parcel reply;
    // The last argument of invoke is the flags; 1 is refused. A null reply with flags 0 still
    // succeeds.
    EXPECT_EQ(service->invoke(INTERFACE_QUERY_CODE, Parcel(), &reply, 1), ERR_BAD_VALUE);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -22 bad value) { }");
    EXPECT_EQ(service->invoke(INTERFACE_QUERY_CODE, Parcel(), nullptr, 0), OK);
}

TEST(LocalObject, ServiceReadsTheRequestFromItsStartAndTheCallerKeepsItsPosition) {
    const sp<EchoService> service = sp<EchoService>::make();
    Parcel request;
    ASSERT_EQ(request.writeInt32(-3), OK);
    ASSERT_EQ(request.writeString16(String16("x")), OK);
    // The request position is moved off the start. The service still reads from offset 0, and
    // invoke gives the caller back position 8.
    request.setDataPosition(8);
    Parcel reply;
    ASSERT_EQ(service->invoke(1, request, &reply, 0), OK);
    EXPECT_EQ(request.dataPosition(), 8u);
    EXPECT_EQ(dumpOf(reply), "Parcel(20 bytes) { i32 -3, s16 \"x\" }");
    // invoke passes this process's own uid and pid as the caller.
    EXPECT_EQ(service->lastCaller.uid, ::getuid());
    EXPECT_EQ(service->lastCaller.pid, ::getpid());
    // The same parcel as request and reply.
    ASSERT_EQ(service->invoke(1, request, &request, 0), OK);
    EXPECT_EQ(dumpOf(request), "Parcel(20 bytes) { i32 -3, s16 \"x\" }");
}

TEST(LocalObject, DispatchPassesTheCallerItIsGiven) {
    const sp<EchoService> service = sp<EchoService>::make();
    Parcel reply;
    // CallerInfo is {uid, pid}. The empty request makes readInt32 fail, so the reply carries
    // ERR_NOT_ENOUGH_DATA.
    EXPECT_EQ(service->dispatch(1, Parcel(), &reply, CallerInfo{1234, 55}), ERR_NOT_ENOUGH_DATA);
    EXPECT_EQ(service->lastCaller.uid, 1234u);
    EXPECT_EQ(service->lastCaller.pid, 55);
    EXPECT_EQ(reply.errorState(), ERR_NOT_ENOUGH_DATA);
}

// Keeps every reply for later: the test completes them.
class Deferring final : public LocalObject {
public:
    Deferring() : LocalObject(String16("quarnel.test.IDeferring")) {}
    // Deferred replies kept by code 1 and code 4; worker answers code 3 and must be joined by the
    // test.
    std::vector<sp<PendingReply>> pending;
    std::thread worker;

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        (void)reply->writeInt32(-1);  // ignored once the reply is deferred
        if (code == 1) pending.push_back(deferReply());
        // Code 3: a worker thread answers.
        if (code == 3) {
            // The lambda takes the deferred reply by value, so the worker can complete it after
            // onTransact has returned.
            worker = std::thread([answer = deferReply()] {
                EXPECT_TRUE(answer->fail(ERR_NOT_FOUND, String16("no such note")));
            });
        }
        // Code 4 defers, then fails: the failure is the answer.
        if (code == 4) {
            pending.push_back(deferReply());
            return reply->setError(ERR_NO_MEMORY, String16("full"));
        }
        // Code 2 and any other code return ERR_BAD_VALUE without deferring; code 4 has already
        // returned its error above.
        return code == 1 || code == 3 ? OK : ERR_BAD_VALUE;
    }
};

TEST(DeferredReply, CompletesLaterOnceFromAnyThreadAndOnlyInsideTheHandler) {
    const sp<Deferring> service = sp<Deferring>::make();
    std::vector<std::pair<status_t, std::string>> answers;
    // This overload returns at once and delivers the answer through the callback once the reply is
    // completed.
    service->dispatch(1, Parcel(), CallerInfo{7, 8}, [&](status_t status, const Parcel& reply) {
        answers.emplace_back(status, dumpOf(reply));
    });
    ASSERT_EQ(service->pending.size(), 1u);
    EXPECT_TRUE(answers.empty());  // nothing until it completes
    EXPECT_EQ(service->pending[0]->caller().uid, 7u);
    Parcel values;
    ASSERT_EQ(values.writeInt32(42), OK);
    // complete() returns true only for the first completion; later ones return false and change
    // nothing.
    std::thread([&] { EXPECT_TRUE(service->pending[0]->complete(OK, values)); }).join();
    EXPECT_FALSE(service->pending[0]->fail(ERR_NOT_FOUND));  // the first completion counts
    EXPECT_FALSE(service->pending[0]->isOpen());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(status_t{OK}, std::string("Parcel(8 bytes) { i32 42 }")));

    // Dropped without an answer: the caller hears at once rather than wait.
    service->pending.clear();
    service->dispatch(1, Parcel(), CallerInfo{}, [&](status_t status, const Parcel&) {
        answers.emplace_back(status, "");
    });
    // Clearing the kept handles without answering makes the callback run with ERR_DEAD_OBJECT.
    service->pending.clear();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, ERR_DEAD_OBJECT);

    // Code 2 does not defer, and outside a handler there is nothing to defer.
    Parcel reply;
    EXPECT_EQ(service->dispatch(2, Parcel(), &reply, CallerInfo{}), ERR_BAD_VALUE);
    EXPECT_EQ(reply.dataSize(), 0u);

    // Code 4 deferred but then returned an error, so the error becomes the answer and the deferred
    // handle can no longer complete.
    EXPECT_EQ(service->dispatch(4, Parcel(), &reply, CallerInfo{}), ERR_NO_MEMORY);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -12 no memory \"full\") { }");
    EXPECT_FALSE(service->pending.back()->complete(OK, Parcel()));
}

TEST(DeferredReply, InvokeWaitsForTheCompletionUntilItsDeadline) {
    const sp<Deferring> service = sp<Deferring>::make();
    // The call timeout is saved and set back at the end, so this test's 100 ms and 30 s values do
    // not outlast it.
    const auto saved = callTimeout();
    setCallTimeout(std::chrono::milliseconds(100));
    Parcel reply;
    // The blocking dispatch waits for the deferred reply, which is never completed, and gives up
    // after 100 ms with ERR_TIMED_OUT.
    EXPECT_EQ(service->dispatch(1, Parcel(), &reply, CallerInfo{}), ERR_TIMED_OUT);
    EXPECT_EQ(reply.errorState(), ERR_TIMED_OUT);
    EXPECT_FALSE(service->pending[0]->fail(ERR_NOT_FOUND, String16("late")));  // ignored
    setCallTimeout(std::chrono::seconds(30));
    // The worker fails the reply from its own thread, and invoke returns that status. The worker
    // is joined before the reply is checked.
    EXPECT_EQ(service->invoke(3, Parcel(), &reply, 0), ERR_NOT_FOUND);
    service->worker.join();
    setCallTimeout(saved);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -2 not found \"no such note\") { }");
}

TEST(ServiceNames, LengthAndCharacterRules) {
    EXPECT_TRUE(isValidServiceName(String16("quarnel.demo.echo")));
    // A name of exactly kMaxServiceNameLength is accepted and one unit more is refused. Non-ASCII
    // characters pass, while NUL, control characters below 0x20 and 0x7f are refused.
    EXPECT_TRUE(isValidServiceName(String16(std::u16string(kMaxServiceNameLength, u'a'))));
    EXPECT_TRUE(isValidServiceName(String16("caf\xC3\xA9 \x7e")));
    EXPECT_FALSE(isValidServiceName(String16()));
    EXPECT_FALSE(isValidServiceName(String16(std::u16string(kMaxServiceNameLength + 1, u'a'))));
    EXPECT_FALSE(isValidServiceName(String16(std::u16string(u"a\0b", 3))));
    EXPECT_FALSE(isValidServiceName(String16("a\nb")));
    EXPECT_FALSE(isValidServiceName(String16("a\x1f")));
    EXPECT_FALSE(isValidServiceName(String16("a\x7f")));
}

TEST(InProcessRegistry, RegistersLooksUpAndRemoves) {
    const sp<InProcessRegistry> registry = sp<InProcessRegistry>::make();
    const sp<IBinder> echo = sp<EchoService>::make();
    EXPECT_EQ(registry->registerService(String16("echo"), echo), OK);
    // A duplicate name gives ERR_NAME_TAKEN. An empty name, a name with a control character, and a
    // null object all give ERR_BAD_VALUE.
    EXPECT_EQ(registry->registerService(String16("echo"), sp<EchoService>::make()), ERR_NAME_TAKEN);
    EXPECT_EQ(registry->registerService(String16(""), echo), ERR_BAD_VALUE);
    EXPECT_EQ(registry->registerService(String16("bad\tname"), echo), ERR_BAD_VALUE);
    EXPECT_EQ(registry->registerService(String16("null"), nullptr), ERR_BAD_VALUE);
    EXPECT_EQ(registry->lookupService(String16("echo")).get(), echo.get());
    // Lookup is case-sensitive.
    EXPECT_TRUE(registry->lookupService(String16("Echo")) == nullptr);
    EXPECT_EQ(registry->removeService(String16("echo")), OK);
    EXPECT_EQ(registry->removeService(String16("echo")), ERR_NOT_FOUND);
    EXPECT_TRUE(registry->lookupService(String16("echo")) == nullptr);
    // After removal the registry holds no reference to the service, so only the local `echo` keeps
    // it alive.
    EXPECT_EQ(echo->strongCount(), 1);
}

TEST(InProcessRegistry, ListsNamesInCodeUnitOrder) {
    const sp<InProcessRegistry> registry = sp<InProcessRegistry>::make();
    // U+1F600 is the pair D83D DE00, so it sorts before U+FFFD.
    for (const char* name : {"b", "\xEF\xBF\xBD", "aa", "\xF0\x9F\x98\x80", "B", "a", "\xC3\xA9"}) {
        ASSERT_EQ(registry->registerService(String16(name), sp<EchoService>::make()), OK);
    }
    std::string listed;
    for (const String16& name : registry->listServiceNames()) listed += name.toUtf8() + "|";
    // Names are compared by UTF-16 code units, so "B" comes before "a", and "a" comes before "aa"
    // because it is a prefix.
    EXPECT_EQ(listed, "B|a|aa|b|\xC3\xA9|\xF0\x9F\x98\x80|\xEF\xBF\xBD|");
}

TEST(StatusToString, ServiceErrorsNumberDownFromMinusOneThousandWithoutOverflow) {
    // serviceError(n) is -1000 minus n, clamped to INT32_MIN for n at or above kMaxServiceError;
    // for example, 7 gives -1007. serviceErrorNumber undoes it, turning INT32_MIN back into
    // kMaxServiceError. -999 lies just above the service range and is an unknown status.
    EXPECT_EQ(serviceError(0), -1000);
    EXPECT_EQ(serviceError(7), -1007);
    EXPECT_EQ(serviceError(kMaxServiceError), INT32_MIN);
    EXPECT_EQ(serviceError(UINT32_MAX), INT32_MIN);
    EXPECT_TRUE(isServiceError(serviceError(0)));
    EXPECT_FALSE(isServiceError(ERR_UNREACHABLE));
    EXPECT_EQ(serviceErrorNumber(serviceError(7)), 7u);
    EXPECT_EQ(serviceErrorNumber(INT32_MIN), kMaxServiceError);
    EXPECT_STREQ(statusToString(-999), "unknown status");
    EXPECT_STREQ(statusToString(serviceError(0)), "service error");
    EXPECT_STREQ(statusToString(INT32_MIN), "service error");
}

}  // namespace
}  // namespace quarnel
