// SPDX-License-Identifier: Apache-2.0
// Fuzzes the dispatch that quarnel-idl generates, with arbitrary parcels as
// requests of tests/unit/idl/all_types.qidl, which uses every type.
//
// Input: one byte choosing the code (echo, later, nothing, or one of no
// method), one byte saying whether the interface header is put first, then
// the parcel's data. As the service host does, data that does not validate
// never reaches the service.
//
// Properties:
//   - no crash, leak or undefined behaviour, whatever the request;
//   - the answer is OK, ERR_BAD_VALUE with a message naming what failed
//     (printable ASCII), or ERR_UNKNOWN_CODE;
//   - echo answers only requests in the one encoding of its values: its
//     reply, which writes the same values back, is the request without its
//     header, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "all_types.qidl.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace quarnel;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint32_t kCodes[] = {T::kEcho, T::kLater, T::kNothing, 99};
    const uint32_t code = kCodes[data[0] % 4];
    const bool header = (data[1] & 1) == 0;
    Parcel body;
    if (body.setData(data + 2, size - 2) != OK || body.validate() != OK) return 0;
    Parcel request;
    if (header) FUZZ_CHECK(request.writeInterfaceToken(String16(T::kName)) == OK);
    const size_t headerSize = request.dataSize();
    FUZZ_CHECK(request.appendFrom(body) == OK);

    static const sp<AllTypes> service = sp<AllTypes>::make();
    Parcel reply;
    const status_t status = service->dispatch(code, request, &reply, CallerInfo{1000, 1});
    if (status == ERR_BAD_VALUE) {
        const std::string message = reply.errorMessage().toUtf8();
        FUZZ_CHECK(!message.empty() && quarnel::fuzz::isSafeText(message, false));
    } else if (status == OK) {
        FUZZ_CHECK(header && code != 99);
        if (code == T::kEcho) {
            FUZZ_CHECK(reply.dataSize() == request.dataSize() - headerSize);
            FUZZ_CHECK(std::memcmp(reply.data(), request.data() + headerSize, reply.dataSize()) == 0);
        }
    } else {
        FUZZ_CHECK(status == ERR_UNKNOWN_CODE || status == T::REFUSED);
    }
    return 0;
}
