// SPDX-License-Identifier: Apache-2.0
// Fuzzes quarnelctl's values of a described interface (ctl/values.h) with
// tests/unit/idl/all_types.qidl, which uses every type: replies from a
// hostile service, and arguments as JSON.
//
// Input: one byte, whose lowest bit chooses the mode (0: a reply, 1: JSON
// arguments) and whose next bits the method (echo, later, nothing); then
// the reply's data, or the JSON text.
//
// Properties:
//   - no crash, leak, exception or undefined behaviour, whatever the input;
//   - results that read print as printable ASCII on one line;
//   - echo's results, which have the types of its parameters, encode back
//     as its arguments, to the very bytes read when no surrogate was
//     replaced on the way through JSON;
//   - arguments that encode are accepted by the generated dispatch.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "all_types.qidl.h"
#include "ctl/values.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace quarnel;
using namespace quarnel::ctl;
namespace T = quarnel::test::IAllTypes;

class AllTypes final : public T::Service {
protected:
    status_t echo(T::Call&, int32_t number, int64_t big, bool flag, const String16& text,
                  const std::optional<String16>& maybe, T::Colour colour, const T::Outer& outer,
                  const std::vector<std::vector<int32_t>>& grid, int32_t* number2, int64_t* big2,
                  bool* flag2, String16* text2, std::optional<String16>* maybe2, T::Colour* colour2,
                  T::Outer* outer2, std::vector<std::vector<int32_t>>* grid2) override {
        *number2 = number, *big2 = big, *flag2 = flag, *text2 = text, *maybe2 = maybe;
        *colour2 = colour, *outer2 = outer, *grid2 = grid;
        return OK;
    }
    status_t later(T::Call& call, int32_t value, int32_t* doubled) override {
        if (value < 0) return call.fail(T::REFUSED, String16("negative"));
        *doubled = value / 2;
        return OK;
    }
    status_t nothing(T::Call&) override { return OK; }
};

const idl::Interface& allTypes() {
    static const idl::Interface interface = [] {
        idl::Interface parsed;
        idl::Diagnostic error;
        FUZZ_CHECK(idl::parse(T::kDescription.text, &parsed, &error));
        return parsed;
    }();
    return interface;
}

void fuzzReply(const idl::Method& method, const uint8_t* data, size_t size) {
    Parcel reply;
    if (reply.setData(data, size) != OK) return;
    std::vector<Value> results;
    std::string error;
    if (!decodeResults(allTypes(), method, reply, &results, &error)) return;
    Json arguments = Json::object();
    bool surrogates = false;
    for (size_t i = 0; i < results.size(); ++i) {
        const idl::Field& result = method.results[i];
        const std::string text = valueText(allTypes(), result.type, results[i]);
        FUZZ_CHECK(fuzz::isSafeText(text, /*lines=*/false));
        surrogates = surrogates || text.find("\\ud") != std::string::npos;
        // echo's results are its parameters' names with a "2".
        arguments[result.name.substr(0, result.name.size() - 1)] = valueJson(allTypes(), result.type, results[i]);
    }
    (void)jsonLine(arguments);
    if (method.name != "echo") return;
    Parcel request;
    FUZZ_CHECK(encodeRequest(allTypes(), method, arguments, &request, &error));
    if (surrogates) return;
    Parcel header;
    FUZZ_CHECK(header.writeInterfaceToken(String16(T::kName)) == OK);
    FUZZ_CHECK(request.dataSize() == header.dataSize() + size);
    FUZZ_CHECK(std::equal(data, data + size, request.data() + header.dataSize()));
}

void fuzzArguments(const idl::Method& method, const uint8_t* data, size_t size) {
    Json arguments;
    std::string error;
    if (!parseJson(std::string_view(reinterpret_cast<const char*>(data), size), &arguments, &error)) return;
    Parcel request;
    if (!encodeRequest(allTypes(), method, arguments, &request, &error)) return;
    static const sp<AllTypes> service = sp<AllTypes>::make();
    Parcel reply;
    const status_t status = service->dispatch(method.code, request, &reply, CallerInfo{});
    FUZZ_CHECK(status == OK || (method.name == "later" && status == T::REFUSED));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const idl::Interface& interface = allTypes();
    const idl::Method& method = interface.methods[(data[0] >> 1) % interface.methods.size()];
    if ((data[0] & 1) == 0) {
        fuzzReply(method, data + 1, size - 1);
    } else {
        fuzzArguments(method, data + 1, size - 1);
    }
    return 0;
}
