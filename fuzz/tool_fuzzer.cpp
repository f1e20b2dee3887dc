// SPDX-License-Identifier: Apache-2.0
// Fuzzes the tool's command line: the input, split at NUL bytes, is the
// argument words after "quarnel", run through runTool against an in-process
// registry with a recording service, a service with a hostile interface name
// and one that answers with bytes that are no parcel.
//
// Properties:
//   - runTool never crashes and returns 0, 10 or 20;
//   - every request that reaches a service is a well-formed parcel that
//     starts with the service's interface header;
//   - `list` prints only safe text (printable ASCII, tab, newline), whatever
//     the services call themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/ipc.h"
#include "tests/support/in_process_registry.h"
#include "tool/commands.h"

namespace {

using namespace quarnel;

// The most words handed to the tool; more add nothing but time.
constexpr size_t kMaxWords = 256;

class Recorder final : public LocalObject {
public:
    explicit Recorder(const char* interfaceName) : LocalObject(String16(interfaceName)) {}
    size_t calls = 0;

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo&) override {
        ++calls;
        FUZZ_CHECK(request.validate() == OK);
        String16 token;
        FUZZ_CHECK(request.readInterfaceToken(&token) == OK);
        FUZZ_CHECK(token == interfaceName());
        if (status_t status = reply->writeInt32(static_cast<int32_t>(code)); status != OK) {
            return status;
        }
        return reply->appendFrom(request);
    }
};

// Answers with bytes that do not form entries.
class Garbage final : public LocalObject {
public:
    Garbage() : LocalObject(String16("fuzz.IGarbage")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, const CallerInfo&) override {
        static const uint8_t kBytes[] = {3, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0x1b, 0x5b, 0x32, 0x4a};
        return reply->setData(kBytes, sizeof(kBytes));
    }
};

struct World {
    sp<InProcessRegistry> registry = sp<InProcessRegistry>::make();
    sp<Recorder> recorder = sp<Recorder>::make("fuzz.IRecorder");
    sp<Recorder> hostile = sp<Recorder>::make("evil\x1b[2J\n\t\x7f\xc3\xa9");
};

World& world() {
    static World* instance = [] {
        static World made;
        FUZZ_CHECK(made.registry->registerService(String16("rec"), made.recorder) == OK);
        FUZZ_CHECK(made.registry->registerService(String16("caf\xc3\xa9"), made.hostile) == OK);
        FUZZ_CHECK(made.registry->registerService(String16("garbage"), sp<Garbage>::make()) == OK);
        return &made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // getopt would print its own complaint about every unknown option.
    opterr = 0;
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"quarnel"};
    std::string word;
    for (size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty() && words.size() <= kMaxWords) words.push_back(word);

    const std::vector<std::string> given = words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    StringTextOutput out;
    StringTextOutput err;
    const sp<ServiceRegistry> manager = world().registry;
    const int status =
        runTool(static_cast<int>(words.size()), argv.data(), manager, out, err);
    FUZZ_CHECK(status == kExitSuccess || status == kExitUsage || status == kExitNoManager);
    if (words.size() > 1 && words[1] == "list") {
        FUZZ_CHECK(status == kExitSuccess);
        FUZZ_CHECK(quarnel::fuzz::isSafeText(out.text(), /*lines=*/true));
        FUZZ_CHECK(err.text().empty());
    }
    // The tool never changes the words it was given.
    for (size_t i = 0; i < words.size(); ++i) {
        FUZZ_CHECK(argv[i] == words[i].data() && words[i] == given[i]);
    }
    return 0;
}
