// SPDX-License-Identifier: Apache-2.0
// Bytes of frames for tests that play a peer by hand, the mutation sweep
// that turns a valid frame or parcel into its near misses, and a parcel's
// dump as text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wire/wire.h"
#include "platform/binder.h"
#include "platform/parcel.h"

namespace quarnel::testing {

using Bytes = std::vector<uint8_t>;

// One whole frame.
Bytes frame(wire::FrameType type, uint32_t id, const Bytes& body = {});
// A frame header of `type` that claims a body of `bodySize` bytes.
Bytes headerClaiming(wire::FrameType type, uint32_t bodySize, uint32_t id = 1);
// The bytes of a REGISTER, LOOKUP or TRANSACT body.
Bytes registerBody(const std::string& name, uint32_t handle, const std::string& address);
Bytes nameBody(const std::string& name);
Bytes transactBody(uint32_t handle, uint32_t code, const Parcel& request);
// `count` TRANSACT frames of `code` with `request` for `handle`, ids 1 to
// `count`, back to back: what a peer that pipelines sends.
Bytes pipelinedTransacts(uint32_t handle, uint32_t code, uint32_t count, const Parcel& request = {});
// The status of a REPLY body, or ERR_PROTOCOL when it has none.
[[nodiscard]] status_t replyStatus(const Bytes& body);

// What Parcel::print shows of `parcel`.
std::string dumpOf(const Parcel& parcel);

// A u32 length field at `offset` that holds `value` in the valid bytes.
struct LengthField {
    size_t offset;
    uint32_t value;
};

void storeU32(Bytes* bytes, size_t offset, uint32_t value);

// Calls `check` with every mutation of `valid`: each byte replaced by
// several values (0, 1, 0x7f, 0x80, 0xff and the byte flipped), then each
// length field set to 0, one less, one more and the largest values.
void forEachMutation(const Bytes& valid, const std::vector<LengthField>& lengths,
                     const std::function<void(const Bytes&, const std::string&)>& check);

// Valid frames of every type, with the offsets of their length fields.
struct FrameSample {
    const char* name;
    Bytes bytes;
    std::vector<LengthField> lengths;
};
std::vector<FrameSample> frameSamples();

}  // namespace quarnel::testing
