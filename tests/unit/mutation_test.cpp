// Mutation sweeps in process: valid parcels and frames with every byte
// replaced by several values and every length field set to 0, one less, one
// more and the largest values, each of which must end in a clean read or a
// clean error, for the Parcel reader, the frame decoder and the registry's
// request handling.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "registryd/registry.h"
#include "tests/support/frames.h"

namespace quarnel::testing {
namespace {

bool isSafeText(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    }
    return true;
}

// Reads every entry of `parcel`, copying each into `copy`; returns whether
// the reads reached the end.
bool readAll(const Parcel& parcel, Parcel* copy) {
    ValueKind kind{};
    while (parcel.dataPosition() < parcel.dataSize() && parcel.peekKind(&kind)) {
        const size_t before = parcel.dataPosition();
        status_t status = OK;
        String16 text;
        int32_t i32 = 0;
        int64_t i64 = 0;
        sp<IBinder> object;
        switch (kind) {
            case ValueKind::Int32:
                if ((status = parcel.readInt32(&i32)) == OK) {
                    EXPECT_EQ(copy->writeInt32(i32), OK);
                }
                break;
            case ValueKind::Int64:
                if ((status = parcel.readInt64(&i64)) == OK) {
                    EXPECT_EQ(copy->writeInt64(i64), OK);
                }
                break;
            case ValueKind::String16:
                if ((status = parcel.readString16(&text)) == OK) {
                    EXPECT_EQ(copy->writeString16(text), OK);
                }
                break;
            case ValueKind::InterfaceToken:
                if ((status = parcel.readInterfaceToken(&text)) == OK) {
                    EXPECT_EQ(copy->writeInterfaceToken(text), OK);
                }
                break;
            case ValueKind::Object:
                if ((status = parcel.readStrongBinder(&object)) == OK) {
                    EXPECT_EQ(copy->writeStrongBinder(object), OK);
                }
                break;
        }
        if (status != OK) {
            EXPECT_EQ(parcel.dataPosition(), before) << "a failed read moved the position";
            return false;
        }
    }
    return parcel.dataPosition() == parcel.dataSize();
}

// The clean outcome of reading `bytes` as a parcel: validate() and the
// reads agree, data that validates rewrites to the same bytes, the dump is
// safe text. Returns validate()'s status.
status_t checkParcelBytes(const Bytes& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    Parcel parcel;
    EXPECT_EQ(parcel.setData(bytes.data(), bytes.size()), OK);
    const status_t valid = parcel.validate();
    EXPECT_TRUE(valid == OK || valid == ERR_NOT_ENOUGH_DATA || valid == ERR_BAD_VALUE) << valid;
    Parcel copy;
    EXPECT_EQ(readAll(parcel, &copy), valid == OK);
    if (valid == OK) {
        EXPECT_EQ(Bytes(copy.data(), copy.data() + copy.dataSize()), bytes);
    }
    StringTextOutput dump;
    parcel.print(dump);
    EXPECT_TRUE(isSafeText(dump.text())) << dump.text();
    EXPECT_EQ(dump.text().rfind("Parcel(" + std::to_string(bytes.size()) + " bytes) {", 0), 0u);
    return valid;
}

// Valid parcels, with the offsets of their string counts.
struct ParcelSample {
    const char* name;
    Bytes bytes;
    std::vector<LengthField> lengths;
};

std::vector<ParcelSample> parcelSamples() {
    std::vector<ParcelSample> samples;
    auto add = [&samples](const char* name, const std::function<void(Parcel&)>& fill) {
        Parcel parcel;
        fill(parcel);
        ParcelSample sample{name, Bytes(parcel.data(), parcel.data() + parcel.dataSize()), {}};
        // Walk the entries to find each string's count.
        ValueKind kind{};
        while (parcel.peekKind(&kind)) {
            const size_t at = parcel.dataPosition();
            String16 text;
            int32_t i32 = 0;
            int64_t i64 = 0;
            sp<IBinder> object;
            if (kind == ValueKind::String16) {
                EXPECT_EQ(parcel.readString16(&text), OK);
                sample.lengths.push_back({at + 4, static_cast<uint32_t>(text.size())});
            } else if (kind == ValueKind::InterfaceToken) {
                EXPECT_EQ(parcel.readInterfaceToken(&text), OK);
                sample.lengths.push_back({at + 4, static_cast<uint32_t>(text.size())});
            } else if (kind == ValueKind::Int32) {
                EXPECT_EQ(parcel.readInt32(&i32), OK);
            } else if (kind == ValueKind::Int64) {
                EXPECT_EQ(parcel.readInt64(&i64), OK);
            } else {
                EXPECT_EQ(parcel.readStrongBinder(&object), OK);
            }
        }
        samples.push_back(std::move(sample));
    };
    add("call request", [](Parcel& p) {
        EXPECT_EQ(p.writeInterfaceToken(String16("quarnel.demo.IEcho")), OK);
        EXPECT_EQ(p.writeInt32(-5), OK);
        EXPECT_EQ(p.writeString16(String16("hi")), OK);
        EXPECT_EQ(p.writeStrongBinder(nullptr), OK);
    });
    add("every kind", [](Parcel& p) {
        EXPECT_EQ(p.writeInterfaceToken(String16("q.I")), OK);
        EXPECT_EQ(p.writeInt64(-2), OK);
        EXPECT_EQ(p.writeString16(String16("caf\xc3\xa9")), OK);
        EXPECT_EQ(p.writeString16(String16("")), OK);
        EXPECT_EQ(p.writeInt32(7), OK);
    });
    add("intent record", [](Parcel& p) {
        EXPECT_EQ(p.writeString16(String16("demo")), OK);
        EXPECT_EQ(p.writeInt32(-1), OK);
        EXPECT_EQ(p.writeInt32(-1), OK);
        EXPECT_EQ(p.writeInt32(12), OK);
        EXPECT_EQ(p.writeString16(String16("pkg/cls")), OK);
        EXPECT_EQ(p.writeInt32(0), OK);
        EXPECT_EQ(p.writeInt32(-1), OK);
    });
    return samples;
}

TEST(ParcelMutation, EveryByteAndLengthReadsCleanlyOrFailsCleanly) {
    size_t accepted = 0;
    size_t refused = 0;
    for (const ParcelSample& sample : parcelSamples()) {
        SCOPED_TRACE(sample.name);
        ASSERT_EQ(checkParcelBytes(sample.bytes, "unmutated"), OK);
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            ++(checkParcelBytes(mutated, what) == OK ? accepted : refused);
        });
    }
    // The sweep reaches both outcomes: values that stay entries, and not.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

// One frame through the decoder and, when it is one, an in-process
// registry: a REPLY it can send, or ERR_PROTOCOL for frames that
// are no registry request.
void checkFrameBytes(Registry& registry, const Bytes& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    wire::FrameView view;
    size_t consumed = 0;
    const status_t decoded = wire::nextFrame(bytes.data(), bytes.size(), &view, &consumed);
    if (decoded != OK) {
        EXPECT_TRUE(decoded == ERR_NOT_ENOUGH_DATA || decoded == ERR_PROTOCOL || decoded == ERR_TOO_LARGE)
            << decoded;
        return;
    }
    EXPECT_EQ(consumed, wire::kHeaderSize + view.header.bodySize);
    Bytes payload;
    const Outcome outcome = registry.handle(2, view, &payload);
    if (outcome.action == Outcome::Action::Close) {
        EXPECT_EQ(outcome.status, ERR_PROTOCOL);
        EXPECT_TRUE(view.header.type == wire::FrameType::Transact ||
                    view.header.type == wire::FrameType::Reply);
        return;
    }
    // Whatever the registry answers must be a REPLY it can send.
    Bytes out;
    EXPECT_EQ(wire::encodeReply(&out, view.header.id, outcome.status, payload.data(), payload.size()),
              OK);
}

TEST(FrameMutation, EveryByteAndLengthDecodesCleanlyOrFailsCleanly) {
    StringTextOutput log;
    Registry registry(0, &log);
    ASSERT_EQ(registry.connect(2, PeerCredentials{42, 0, 0}), OK);
    for (const FrameSample& sample : frameSamples()) {
        SCOPED_TRACE(sample.name);
        checkFrameBytes(registry, sample.bytes, "unmutated");
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            checkFrameBytes(registry, mutated, what);
        });
    }
    registry.disconnect(2, ERR_DEAD_OBJECT);
    EXPECT_EQ(registry.nameCount(), 0u);
}

}  // namespace
}  // namespace quarnel::testing
