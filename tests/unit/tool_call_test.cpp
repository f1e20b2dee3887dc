// SPDX-License-Identifier: Apache-2.0
// The call command: its error rows and their ordering, and the request it
// sends, value by value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tool_test_support.h"

namespace quarnel::test {
namespace {

using Values = std::vector<std::string>;

class Call : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(OK, registry->registerService(String16("svc"), recorder));
        ASSERT_EQ(OK, registry->registerService(String16("fails"), queryFails));
        ASSERT_EQ(OK, registry->registerService(String16("nameless"), nameless));
    }

    // Runs "call svc 3 ARGS..." with out and err merged.
    Outcome callSvc(const std::vector<std::string>& args) {
        std::vector<std::string> words{"call", "svc", "3"};
        words.insert(words.end(), args.begin(), args.end());
        return runWords(registry, words, /*merged=*/true);
    }

    // The values after the interface header of the request svc received.
    Values sentArguments() {
        Values values = decode(recorder->request);
        EXPECT_FALSE(values.empty());
        if (values.empty()) return values;
        EXPECT_EQ("token:test.IRecorder", values.front());
        return Values(values.begin() + 1, values.end());
    }

    sp<InProcessRegistry> registry = sp<InProcessRegistry>::make();
    sp<Recorder> recorder = sp<Recorder>::make();
    sp<QueryFails> queryFails = sp<QueryFails>::make();
    sp<Recorder> nameless = sp<Recorder>::make("");
};

TEST_F(Call, MissingServiceOrCodeIsUsageErrorAndSendsNothing) {
    const Outcome noService = runWords(registry, {"call"}, true);
    EXPECT_EQ(10, noService.status);
    EXPECT_EQ(std::string("quarnel: No service specified for call\n") + kUsage, noService.out);

    const Outcome noCode = runWords(registry, {"call", "svc"}, true);
    EXPECT_EQ(10, noCode.status);
    EXPECT_EQ(std::string("quarnel: No code specified for call\n") + kUsage, noCode.out);
    EXPECT_TRUE(recorder->codes.empty());
}

// Absent, unanswering and nameless services are all reported the same way,
// without usage text, and get no call transaction.
TEST_F(Call, ServiceWithoutInterfaceNameDoesNotExist) {
    for (const char* name : {"nosuch", "fails", "nameless"}) {
        const Outcome run = runWords(registry, {"call", name, "1", "i32", "5"});
        EXPECT_EQ(10, run.status) << name;
        EXPECT_EQ("", run.out) << name;
        EXPECT_EQ(std::string("quarnel: Service ") + name + " does not exist\n", run.err);
    }
    EXPECT_EQ(std::vector<uint32_t>{INTERFACE_QUERY_CODE}, queryFails->codes);
    EXPECT_EQ(std::vector<uint32_t>{INTERFACE_QUERY_CODE}, nameless->codes);
}

TEST_F(Call, HeaderOnlyRequestAndResultLine) {
    const Outcome run = callSvc({});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(resultLine42(), run.out);
    // The interface query goes to the service before the call.
    EXPECT_EQ((std::vector<uint32_t>{INTERFACE_QUERY_CODE, 3}), recorder->codes);
    EXPECT_EQ(Values{"token:test.IRecorder"}, decode(recorder->request));
}

TEST_F(Call, FailedTransactionPrintsItsReplyWithStatusZero) {
    recorder->answer = ERR_UNKNOWN_CODE;
    const Outcome run = callSvc({"i32", "1"});
    Parcel failed;
    failed.setError(ERR_UNKNOWN_CODE);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(resultLine(failed), run.out);
}

TEST_F(Call, CodeIsReadAsNumberAndPassedUnsigned) {
    const std::vector<std::pair<const char*, uint32_t>> cases{
        {"abc", 0}, {" 42x", 42}, {"-1", 0xFFFFFFFFu}, {"2147483648", 0x80000000u},
        {"4294967295", 0xFFFFFFFFu}, {"99999999999", 0xFFFFFFFFu}, {"-99999999999", 0x80000000u}};
    for (const auto& [word, code] : cases) {
        recorder->codes.clear();
        EXPECT_EQ(0, runWords(registry, {"call", "svc", word}).status);
        EXPECT_EQ((std::vector<uint32_t>{INTERFACE_QUERY_CODE, code}), recorder->codes) << word;
    }
}

TEST_F(Call, IntegersAreWrittenAsAtoiReadsThemClamped) {
    EXPECT_EQ(0, callSvc({"i32", "7", "i32", "x", "i32", "12abc", "i32", " -7", "i32", "-5",
                          "i32", "2147483648", "i32", "-99999999999999999999"})
                     .status);
    EXPECT_EQ((Values{"i32:7", "i32:0", "i32:12", "i32:-7", "i32:-5", "i32:2147483647",
                      "i32:-2147483648"}),
              sentArguments());
}

TEST_F(Call, ArgumentWordsRepeatInCommandLineOrder) {
    const Outcome run = callSvc({"s16", "hi", "null", "i32", "1", "s16", "", "null", "s16",
                                 "caf\xc3\xa9", "i32", "2", "s16", "i32"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(resultLine42(), run.out);
    EXPECT_EQ((Values{"s16:hi", "null", "i32:1", "s16:", "null", "s16:caf\xc3\xa9", "i32:2",
                      "s16:i32"}),
              sentArguments());
}

// An argument error ends the loop, yet the earlier values are sent; the
// message comes first, then the result, then the usage text.
TEST_F(Call, ArgumentErrorsSendEarlierValuesThenPrintUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
        Values sent;
    };
    const std::vector<Case> cases{
        {{"i32", "1", "i32"}, "quarnel: no integer supplied for 'i32'\n", {"i32:1"}},
        {{"s16", "a", "s16"}, "quarnel: no string supplied for 's16'\n", {"s16:a"}},
        {{"null", "I32", "5", "i32", "6"}, "quarnel: unknown option I32\n", {"null"}},
        {{"i32", "1", "", "i32", "2"}, "quarnel: unknown option \n", {"i32:1"}},
    };
    for (const Case& c : cases) {
        const Outcome run = callSvc(c.args);
        EXPECT_EQ(10, run.status) << c.message;
        EXPECT_EQ(c.message + resultLine42() + kUsage, run.out);
        EXPECT_EQ(c.sent, sentArguments()) << c.message;
    }
}

// A value that would take the request past the parcel's size limit is
// reported rather than silently left out; the values that fitted are sent.
TEST_F(Call, ValueThatDoesNotFitIsReported) {
    const std::string big(100 * 1024, 'x');
    std::vector<std::string> args;
    for (int i = 0; i < 8; ++i) args.insert(args.end(), {"s16", big});
    args.insert(args.end(), {"i32", "1"});
    const Outcome run = callSvc(args);
    EXPECT_EQ(10, run.status);
    EXPECT_EQ("quarnel: no room in the request for 's16'\n" + resultLine42(), run.out);
    const Values sent = sentArguments();
    EXPECT_FALSE(sent.empty());
    EXPECT_LT(sent.size(), 8u);
    for (const std::string& value : sent) EXPECT_EQ("s16:" + big, value);
}

// An intent record that does not fit whole is left out whole: a record cut
// short is one no service could read.
TEST_F(Call, IntentThatDoesNotFitIsLeftOutWhole) {
    // One string of 1 MiB - 64 bytes in all leaves room for the first
    // values of the record but not for all seven.
    const std::string big((Parcel::kMaxDataSize - 64 - 40) / 2, 'x');
    const Outcome run = callSvc({"s16", big, "intent", "action=a", "data=d"});
    EXPECT_EQ(10, run.status);
    EXPECT_EQ("quarnel: no room in the request for 'intent'\n" + resultLine42(), run.out);
    EXPECT_EQ(Values{"s16:" + big}, sentArguments());
}

class Intent : public Call {
protected:
    // The record sent for "call svc 3 intent WORDS...".
    Values record(const std::vector<std::string>& words) {
        std::vector<std::string> args{"intent"};
        args.insert(args.end(), words.begin(), words.end());
        const Outcome run = callSvc(args);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(resultLine42(), run.out);
        return sentArguments();
    }
};

TEST_F(Intent, NoWordsWritesDefaultRecord) { EXPECT_EQ(defaultIntent(), record({})); }

TEST_F(Intent, TextFieldsAreSetAndClearedByTheirKeys) {
    EXPECT_EQ((Values{"s16:act", "s16:content://x", "s16:text/plain", "i32:0", "s16:pkg/cls",
                      "i32:0", "i32:-1"}),
              record({"component=pkg/cls", "type=text/plain", "data=content://x", "action=act"}));
    EXPECT_EQ(defaultIntent(), record({"action=a", "action="}));
    EXPECT_EQ(defaultIntent(), record({"data=d", "data"}));
    EXPECT_EQ((Values{"s16:second", "i32:-1", "i32:-1", "i32:0", "i32:-1", "i32:0", "i32:-1"}),
              record({"action=first", "action=second"}));
}

TEST_F(Intent, LaunchFlagsAreReadAsNumber) {
    const auto withFlags = [](const char* flags) {
        Values values = defaultIntent();
        values[3] = flags;
        return values;
    };
    EXPECT_EQ(withFlags("i32:12"), record({"launchFlags=12"}));
    EXPECT_EQ(withFlags("i32:0"), record({"launchFlags=12", "launchFlags=x"}));
    EXPECT_EQ(withFlags("i32:0"), record({"launchFlags=12", "launchFlags"}));
    EXPECT_EQ(withFlags("i32:-3"), record({"launchFlags=-3"}));
    EXPECT_EQ(withFlags("i32:2147483647"), record({"launchFlags=4294967296"}));
}

TEST_F(Intent, SplittingAtEqualsSigns) {
    const auto withAction = [](const char* action) {
        Values values = defaultIntent();
        values[0] = action;
        return values;
    };
    EXPECT_EQ(withAction("s16:a"), record({"action=a=b"}));
    EXPECT_EQ(withAction("s16:b"), record({"action==b"}));
    EXPECT_EQ(defaultIntent(), record({"action=x", "=action"}));
    EXPECT_EQ(withAction("s16:v"), record({"==action==v"}));
}

TEST_F(Intent, CategoriesAndUnknownKeysLeaveRecordUnchanged) {
    std::string many = "categories=";
    for (int i = 0; i < 1000; ++i) many += "c" + std::to_string(i) + ",";
    EXPECT_EQ(defaultIntent(), record({"categories=a,b,c"}));
    EXPECT_EQ(defaultIntent(), record({many, "categories=,,,", "categories"}));
    EXPECT_EQ(defaultIntent(), record({"extra=1", "extra", "Action=x", "i32", "7", "null"}));
}

// A word with no key ends the group unconsumed; the call loop rejects it
// after the record of the words before it was written.
TEST_F(Intent, WordWithoutKeyEndsGroupAndIsRejected) {
    for (const char* stopper : {"", "=", "==="}) {
        const Outcome run = callSvc({"i32", "9", "intent", "action=a", stopper, "type=t"});
        EXPECT_EQ(10, run.status);
        EXPECT_EQ(std::string("quarnel: unknown option ") + stopper + "\n" + resultLine42() +
                      kUsage,
                  run.out);
        EXPECT_EQ((Values{"i32:9", "s16:a", "i32:-1", "i32:-1", "i32:0", "i32:-1", "i32:0",
                          "i32:-1"}),
                  sentArguments());
    }
}

}  // namespace
}  // namespace quarnel::test
