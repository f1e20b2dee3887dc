// SPDX-License-Identifier: Apache-2.0
#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include "platform/text_output.h"

namespace quarnel::testing {
namespace {

// The values every byte is replaced by; the original flipped is added.
constexpr uint8_t kByteValues[] = {0x00, 0x01, 0x7f, 0x80, 0xff};

// The v-th of the six values a length field is swept through: zero, one below and one above the
// valid value, then the three fixed extremes. The arithmetic is unsigned, so a valid value of 0
// makes the second entry wrap to 0xffffffff. `i` must stay below kLengthValueCount.
uint32_t lengthValues(uint32_t value, size_t i) {
    const uint32_t values[] = {0, value - 1, value + 1, 0x7fffffff, 0x80000000, 0xffffffff};
    return values[i];
}
constexpr size_t kLengthValueCount = 6;

}  // namespace

// Collects what print writes into a StringTextOutput and returns its text.
std::string dumpOf(const Parcel& parcel) {
    StringTextOutput out;
    parcel.print(out);
    return out.text();
}

// Least significant byte first, as headerClaiming writes the body size: 0x01020304 becomes 04 03
// 02 01. No bounds check, so offset + 4 must fit in the bytes.
void storeU32(Bytes* bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void forEachMutation(const Bytes& valid, const std::vector<LengthField>& lengths,
                     const std::function<void(const Bytes&, const std::string&)>& check) {
    // Values equal to the valid byte are skipped, so the byte sweep never passes the unchanged
    // frame; a zero byte gets 0xff twice, once as its flip.
    for (size_t i = 0; i < valid.size(); ++i) {
        std::vector<uint8_t> values(std::begin(kByteValues), std::end(kByteValues));
        values.push_back(static_cast<uint8_t>(valid[i] ^ 0xff));
        for (const uint8_t value : values) {
            if (value == valid[i]) continue;
            Bytes mutated = valid;
            mutated[i] = value;
            check(mutated, "byte " + std::to_string(i) + " = " + std::to_string(value));
        }
    }
    // Each value overwrites all four bytes of the field, and the valid value is not skipped here,
    // so a field holding 0 is checked once unchanged.
    for (const LengthField& field : lengths) {
        for (size_t v = 0; v < kLengthValueCount; ++v) {
            Bytes mutated = valid;
            storeU32(&mutated, field.offset, lengthValues(field.value, v));
            check(mutated, "length at " + std::to_string(field.offset) + " = " +
                               std::to_string(lengthValues(field.value, v)));
        }
    }
}

// beginFrame returns where the header starts and finishFrame fills in the size afterwards, so the
// body must be appended between the two calls; a failure is recorded by EXPECT but the bytes are
// still returned.
Bytes frame(wire::FrameType type, uint32_t id, const Bytes& body) {
    Bytes out;
    const size_t start = wire::beginFrame(&out, type, id);
    out.insert(out.end(), body.begin(), body.end());
    EXPECT_EQ(wire::finishFrame(&out, start), OK);
    return out;
}

// Overwrites bytes 12 to 15, the body size, of an empty frame; no body follows, so any nonzero
// claim leaves the frame short.
Bytes headerClaiming(wire::FrameType type, uint32_t bodySize, uint32_t id) {
    Bytes header = frame(type, id);
    for (size_t i = 0; i < 4; ++i) header[12 + i] = static_cast<uint8_t>(bodySize >> (8 * i));
    return header;
}

Bytes registerBody(const std::string& name, uint32_t handle, const std::string& address) {
    Bytes body;
    wire::encodeRegisterRequest(&body, wire::RegisterRequest{String16(name.c_str()), handle, address});
    return body;
}

Bytes nameBody(const std::string& name) {
    Bytes body;
    wire::encodeName(&body, String16(name.c_str()));
    return body;
}

Bytes transactBody(uint32_t handle, uint32_t code, const Parcel& request) {
    Bytes body;
    wire::Writer writer(&body);
    writer.u32(handle);
    writer.u32(code);
    writer.u32(0);
    writer.bytes(request.data(), request.dataSize());
    return body;
}

// Every frame carries the same body and only the id changes; a count of 0 gives no bytes.
Bytes pipelinedTransacts(uint32_t handle, uint32_t code, uint32_t count, const Parcel& request) {
    const Bytes body = transactBody(handle, code, request);
    Bytes all;
    for (uint32_t id = 1; id <= count; ++id) {
        const Bytes one = frame(wire::FrameType::Transact, id, body);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// Reads the leading i32 with wire::Reader; when that read fails, ERR_PROTOCOL is returned rather
// than whatever is in status.
status_t replyStatus(const Bytes& body) {
    wire::Reader reader(body.data(), body.size());
    status_t status = ERR_PROTOCOL;
    return reader.i32(&status) == OK ? status : ERR_PROTOCOL;
}

std::vector<FrameSample> frameSamples() {
    Parcel request;
    EXPECT_EQ(request.writeInterfaceToken(String16("quarnel.test.IEcho")), OK);
    EXPECT_EQ(request.writeInt32(7), OK);
    EXPECT_EQ(request.writeString16(String16("hi")), OK);
    const std::string address("endpoint");
    const Bytes transact = transactBody(1, 7, request);

    std::vector<FrameSample> samples;
    auto add = [&samples](const char* name, wire::FrameType type, const Bytes& body,
                          std::vector<LengthField> lengths) {
        // Every sample uses id 5. Body-relative offsets are moved past the header and the header's
        // own size field at 12 is added, so lookup's {0, 8} becomes {kHeaderSize, 8} plus {12,
        // body size}.
        Bytes bytes = frame(type, 5, body);
        for (LengthField& field : lengths) field.offset += wire::kHeaderSize;
        lengths.push_back({12, static_cast<uint32_t>(body.size())});
        samples.push_back({name, std::move(bytes), std::move(lengths)});
    };
    add("ping", wire::FrameType::Ping, {}, {});
    add("lookup", wire::FrameType::Lookup, nameBody("svc.name"), {{0, 8}});
    add("list", wire::FrameType::List, nameBody("a"), {{0, 1}});
    add("list entries", wire::FrameType::ListEntries, nameBody("a"), {{0, 1}});
    add("register", wire::FrameType::Register, registerBody("svc.name", 3, address),
        {{4, 8}, {24, 9}});
    add("transact", wire::FrameType::Transact, transact, {{16, 18}, {68, 2}});
    return samples;
}

// One frame through the decoder and, when it is one, an in-process
// registry: a REPLY with the request's id, or ERR_PROTOCOL for frames that
}  // namespace quarnel::testing
