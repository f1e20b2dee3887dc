// SPDX-License-Identifier: Apache-2.0
// Failures the tool must not report as success: a registry lost during the
// run, output nobody reads any more, output that cannot be written.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tool_test_support.h"

namespace quarnel::test {
namespace {

// A registry that answers its first `answered` requests (the listing counts
// as one) and then stops answering, as one that died mid-run.
class DyingRegistry final : public ServiceRegistry {
public:
    DyingRegistry(int answered, sp<IBinder> service) : left_(answered), service_(service) {}

    sp<IBinder> lookupService(const String16&) override { return service_; }
    Vector<String16> listServiceNames() override { return {}; }

    status_t findService(const String16&, sp<IBinder>* service) override {
        if (left_-- <= 0) return ERR_DEAD_OBJECT;
        *service = service_;
        return OK;
    }
    status_t fetchServiceNames(Vector<String16>* names) override {
        if (left_-- <= 0) return ERR_DEAD_OBJECT;
        for (const char* name : {"a", "b", "c"}) names->add(String16(name));
        return OK;
    }

private:
    int left_;
    sp<IBinder> service_;
};

constexpr const char* kLost = "quarnel: Lost the service manager: dead object\n";

TEST(LostRegistry, EveryCommandReportsItInsteadOfAnAnswer) {
    const auto service = sp<Recorder>::make("test.I");
    // Gone before the listing: no count line that would claim an empty registry.
    Outcome run = runWords(sp<DyingRegistry>::make(0, service), {"list"});
    EXPECT_EQ(20, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(kLost, run.err);
    // Gone after the listing and one lookup: the lines so far stay.
    run = runWords(sp<DyingRegistry>::make(2, service), {"list"});
    EXPECT_EQ(20, run.status);
    EXPECT_EQ("Found 3 services:\n0\ta: [test.I]\n", run.out);
    EXPECT_EQ(kLost, run.err);
    // Not "not found", not "does not exist", and nothing sent.
    const auto untouched = sp<Recorder>::make("test.I");
    for (const char* command : {"check", "call"}) {
        run = runWords(sp<DyingRegistry>::make(0, untouched), {command, "a", "1"});
        EXPECT_EQ(20, run.status) << command;
        EXPECT_EQ("", run.out) << command;
        EXPECT_EQ(kLost, run.err) << command;
    }
    EXPECT_TRUE(untouched->codes.empty());
}

// Standard output whose reader leaves after `readLines` lines: every line
// after those is lost (EPIPE).
class ReaderLeaves final : public TextOutput {
public:
    explicit ReaderLeaves(int readLines) : left_(readLines) {}
    void write(const char* text, size_t length) override {
        for (size_t i = 0; i < length; ++i) left_ -= text[i] == '\n';
        text_.append(text, length);
    }
    int error() const override { return left_ < 0 ? EPIPE : 0; }
    const std::string& text() const { return text_; }

private:
    int left_;
    std::string text_;
};

TEST(List, StopsAskingServicesOnceNobodyReadsItsOutput) {
    auto registry = sp<InProcessRegistry>::make();
    sp<Recorder> services[3];
    for (int i = 0; i < 3; ++i) {
        services[i] = sp<Recorder>::make();
        ASSERT_EQ(OK, registry->registerService(String16(std::to_string(i).c_str()), services[i]));
    }
    std::string program = "quarnel", command = "list";
    char* argv[] = {program.data(), command.data(), nullptr};
    ReaderLeaves out(/*readLines=*/1);  // `list | head -1`
    StringTextOutput err;
    const int status = finishOutput(runTool(2, argv, registry, out, err), out, err);

    EXPECT_EQ(1u, services[0]->codes.size());
    EXPECT_TRUE(services[1]->codes.empty());
    EXPECT_TRUE(services[2]->codes.empty());
    EXPECT_EQ("Found 3 services:\n0\t0: [test.IRecorder]\n", out.text());
    EXPECT_EQ(30, status);
    EXPECT_EQ("quarnel: cannot write to standard output: Broken pipe\n", err.text());
}

}  // namespace
}  // namespace quarnel::test
