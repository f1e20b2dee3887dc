// SPDX-License-Identifier: Apache-2.0
// The list command: the interface query and the narrowing of names as the
// listing shows them.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tool_test_support.h"

namespace quarnel::test {
namespace {

TEST(List, EmptyRegistryPrintsOnlyTheCount) {
    const Outcome run = runWords(sp<InProcessRegistry>::make(), {"list"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Found 0 services:\n", run.out);
    EXPECT_EQ("", run.err);
}

TEST(List, EveryServiceGetsANumberedLineWithItsInterface) {
    auto registry = sp<InProcessRegistry>::make();
    ASSERT_EQ(OK, registry->registerService(String16("beta"), sp<Recorder>::make("test.IBeta")));
    ASSERT_EQ(OK, registry->registerService(String16("alpha"), sp<Recorder>::make("test.IAlpha")));
    const Outcome run = runWords(registry, {"list", "ignored", "words"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Found 2 services:\n"
              "0\talpha: [test.IAlpha]\n"
              "1\tbeta: [test.IBeta]\n",
              run.out);
    EXPECT_EQ("", run.err);
}

// The manager's order is kept, and indices from 10 up have no padding.
TEST(List, ManagerOrderAndUnpaddedIndices) {
    auto registry = sp<ScriptedRegistry>::make();
    std::string expected = "Found 12 services:\n";
    for (int i = 0; i < 12; ++i) {
        const std::string name = "s" + std::to_string(11 - i);
        registry->add(String16(name.c_str()), sp<Recorder>::make("I"));
        expected += std::to_string(i) + "\t" + name + ": [I]\n";
    }
    EXPECT_EQ(expected, runWords(registry, {"list"}).out);
}

// A service that cannot be asked, will not answer or answers nothing still
// gets its line, and the listing goes on.
TEST(List, UnanswerableServicesGetEmptyBrackets) {
    auto registry = sp<ScriptedRegistry>::make();
    registry->add(String16("fails"), sp<QueryFails>::make());
    registry->add(String16("nameless"), sp<Recorder>::make(""));
    registry->add(String16("vanished"), nullptr);
    registry->add(String16("last"), sp<Recorder>::make("test.ILast"));
    const Outcome run = runWords(registry, {"list"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Found 4 services:\n"
              "0\tfails: []\n"
              "1\tnameless: []\n"
              "2\tvanished: []\n"
              "3\tlast: [test.ILast]\n",
              run.out);
    EXPECT_EQ("", run.err);
}

// Names and interface names come from services: one byte per code unit,
// nothing that could drive the terminal or split the line.
TEST(List, NonAsciiAndControlCodeUnitsArePrintedAsQuestionMarks) {
    auto registry = sp<ScriptedRegistry>::make();
    registry->add(String16(std::u16string(u"caf\u00e9\U0001F600")),
                  sp<Recorder>::make("i\x1b[2J\ttab\nnl\x7f" "end"));
    registry->add(String16(std::u16string(u"a\0b\r", 4)), sp<Recorder>::make("\x1f ~\xe2\x82\xac"));
    const Outcome run = runWords(registry, {"list"});
    EXPECT_EQ("Found 2 services:\n"
              "0\tcaf???: [i?[2J?tab?nl?end]\n"
              "1\tab?: [? ~?]\n",
              run.out);
}

}  // namespace
}  // namespace quarnel::test
