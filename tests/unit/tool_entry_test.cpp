// SPDX-License-Identifier: Apache-2.0
// Option scanning, dispatch, the usage text, the missing manager and check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tool_test_support.h"

namespace quarnel::test {
namespace {

// Registers one Recorder under "svc" in a fresh in-process registry; when `recorder` is given, the
// same Recorder is handed back so a test can later check that no codes reached it. A failed
// registration is recorded by EXPECT_EQ but does not stop the test.
sp<ServiceRegistry> registryWithRecorder(sp<Recorder>* recorder = nullptr) {
    auto registry = sp<InProcessRegistry>::make();
    auto service = sp<Recorder>::make();
    EXPECT_EQ(OK, registry->registerService(String16("svc"), service));
    if (recorder) *recorder = service;
    return registry;
}

TEST(Entry, NoArgumentsPrintsUsageOnly) {
    const Outcome run = runWords(registryWithRecorder(), {});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(kUsage, run.out);
    EXPECT_EQ("", run.err);
}

// Every case starts with -h or -?, alone or combined as "-h?", before any command word; each must
// print only the usage with status 0, and the shared Recorder must get no codes across all cases.
TEST(Entry, HelpOptionsPrintUsageAndRunNoCommand) {
    sp<Recorder> recorder;
    const sp<ServiceRegistry> registry = registryWithRecorder(&recorder);
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"-h"}, {"-?"}, {"-h", "check", "svc"}, {"-?", "call", "svc", "1"},
             {"-h", "-?", "list"}, {"-h?", "Bogus"}}) {
        const Outcome run = runWords(registry, words);
        EXPECT_EQ(0, run.status) << words[0];
        EXPECT_EQ(kUsage, run.out) << words[0];
        EXPECT_EQ("", run.err) << words[0];
    }
    EXPECT_TRUE(recorder->codes.empty());
}

// getopt reports an unknown option on the process's standard error itself;
// the tool adds the usage text and keeps status 0.
TEST(Entry, UnknownOptionBeforeCommandPrintsUsageWithStatusZero) {
    // mkstemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char path[] = "/tmp/quarnel-getopt-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    // Flushing before the swap keeps earlier buffered stderr text out of the capture file, and
    // flushing again before restoring makes sure getopt's message has reached the file.
    fflush(stderr);
    const int savedErr = dup(STDERR_FILENO);
    ASSERT_EQ(STDERR_FILENO, dup2(capture, STDERR_FILENO));
    const Outcome run = runWords(registryWithRecorder(), {"-x", "check", "svc"});
    fflush(stderr);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);

    std::string diagnostic(256, '\0');
    // pread at offset 0 is needed because the writes through the duplicated descriptor left the
    // shared file offset at the end of the text.
    const ssize_t got = pread(capture, diagnostic.data(), diagnostic.size(), 0);
    close(capture);
    unlink(path);
    ASSERT_GE(got, 0);
    diagnostic.resize(static_cast<size_t>(got));

    EXPECT_EQ(0, run.status);
    EXPECT_EQ(kUsage, run.out);
    EXPECT_EQ("", run.err);
#ifdef __GLIBC__
    EXPECT_EQ("quarnel: invalid option -- 'x'\n", diagnostic);
#else
    EXPECT_FALSE(diagnostic.empty());
#endif
}

// Option-like words after the command word belong to the command.
TEST(Entry, OptionsAfterCommandWordAreNotScanned) {
    const Outcome run = runWords(registryWithRecorder(), {"check", "svc", "-h"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Service svc: found\n", run.out);
}

// Command words match exactly and case-sensitively, so a miscased word, an extra letter, a missing
// letter and the empty word all give status 10, one error line and the usage.
TEST(Entry, UnknownOrMiscasedCommandIsUsageError) {
    for (const char* word : {"List", "CHECK", "lists", "cal", ""}) {
        const Outcome run = runWords(registryWithRecorder(), {word, "svc"});
        EXPECT_EQ(10, run.status) << word;
        EXPECT_EQ(std::string("quarnel: Unknown command ") + word + "\n", run.err);
        EXPECT_EQ(kUsage, run.out) << word;
    }
}

// The missing manager is reported before options or the command are looked at, so even no words at
// all, or -h, give status 20 and no usage.
TEST(Entry, NullManagerPrintsOneLineWhateverTheCommandLine) {
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"list"}, {"check", "svc"}, {"call"}, {"Bogus"}}) {
        const Outcome run = runWords(nullptr, words);
        EXPECT_EQ(20, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("quarnel: Unable to get default service manager!\n", run.err);
    }
}

TEST(Check, RegisteredNameIsFoundWithoutContactingService) {
    sp<Recorder> recorder;
    const Outcome run = runWords(registryWithRecorder(&recorder), {"check", "svc", "more"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Service svc: found\n", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(recorder->codes.empty());
}

TEST(Check, UnregisteredNameIsNotFoundWithStatusZero) {
    const Outcome run = runWords(registryWithRecorder(), {"check", "Svc"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("Service Svc: not found\n", run.out);
    EXPECT_EQ("", run.err);
}

TEST(Check, NameIsEchoedExactlyAsTyped) {
    auto registry = sp<InProcessRegistry>::make();
    ASSERT_EQ(OK, registry->registerService(String16("caf\xc3\xa9"), sp<Recorder>::make()));
    const Outcome run = runWords(registry, {"check", "caf\xc3\xa9"});
    EXPECT_EQ("Service caf\xc3\xa9: found\n", run.out);
}

TEST(Check, MissingNameIsUsageError) {
    // Merged output puts both streams into one string, which checks the order: the error line
    // comes before the usage.
    const Outcome run = runWords(registryWithRecorder(), {"check"}, /*merged=*/true);
    EXPECT_EQ(10, run.status);
    EXPECT_EQ(std::string("quarnel: No service specified for check\n") + kUsage, run.out);
}

TEST(Number, AgreesWithAtoiInRange) {
    // The inputs cover leading whitespace, signs, trailing junk, text with no digits, signs with
    // no digits, leading zeros, both int32 limits, and forms atoi does not parse, such as hex,
    // exponents and decimals.
    for (const char* text :
         {"0", "7", "-7", "+7", "  \t\n\v\f\r12", "12abc", "abc", "", "-", "+", " - 3", "--3",
          "007", "2147483647", "-2147483648", "0x10", "1e3", "3.9", "\xc2\xa0 5"}) {
        EXPECT_EQ(atoi(text), readNumber(text)) << '"' << text << '"';
    }
}

TEST(Number, ClampsOutOfRangeValues) {
    // Values past the int32 range saturate at INT32_MAX or INT32_MIN, even when junk follows the
    // digits.
    EXPECT_EQ(INT32_MAX, readNumber("2147483648"));
    EXPECT_EQ(INT32_MAX, readNumber("99999999999999999999999999999999"));
    EXPECT_EQ(INT32_MIN, readNumber("-2147483649"));
    EXPECT_EQ(INT32_MIN, readNumber(" -99999999999999999999999999999999x"));
    // Leading zeros do not count toward overflow: 33 digits holding 42 still read as 42, while the
    // padded 2147483648 clamps.
    EXPECT_EQ(INT32_MAX, readNumber("+000000000000000000000002147483648"));
    EXPECT_EQ(42, readNumber("000000000000000000000000000000042"));
}

}  // namespace
}  // namespace quarnel::test
