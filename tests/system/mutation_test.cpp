// Mutation sweeps: valid parcels and frames with every byte replaced by
// several values and every length field set to 0, one less, one more and
// the largest values, each of which must end in a clean read or a clean
// error: in process for the Parcel reader, the frame decoder and the
// registry's request handling, and against a live registryd and a live
// service, which must keep serving with their descriptors at baseline.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "registryd/registry.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

// The values every byte is replaced by; the original flipped is added.
constexpr uint8_t kByteValues[] = {0x00, 0x01, 0x7f, 0x80, 0xff};

// A u32 length field at `offset` that holds `value` in the valid bytes.
struct LengthField {
    size_t offset;
    uint32_t value;
};

uint32_t lengthValues(uint32_t value, size_t i) {
    const uint32_t values[] = {0, value - 1, value + 1, 0x7fffffff, 0x80000000, 0xffffffff};
    return values[i];
}
constexpr size_t kLengthValueCount = 6;

void storeU32(Bytes* bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Calls `check` with every mutation of `valid`: each byte replaced, then
// each length field set to each of the length values.
void forEachMutation(const Bytes& valid, const std::vector<LengthField>& lengths,
                     const std::function<void(const Bytes&, const std::string&)>& check) {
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
    for (const LengthField& field : lengths) {
        for (size_t v = 0; v < kLengthValueCount; ++v) {
            Bytes mutated = valid;
            storeU32(&mutated, field.offset, lengthValues(field.value, v));
            check(mutated, "length at " + std::to_string(field.offset) + " = " +
                               std::to_string(lengthValues(field.value, v)));
        }
    }
}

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
    size_t mutations = 0;
    size_t refused = 0;
    for (const ParcelSample& sample : parcelSamples()) {
        SCOPED_TRACE(sample.name);
        ASSERT_EQ(checkParcelBytes(sample.bytes, "unmutated"), OK);
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            ++mutations;
            refused += checkParcelBytes(mutated, what) != OK;
        });
    }
    EXPECT_GT(refused, 0u);
    reportFigure("parcel_mutations", static_cast<double>(mutations), "cases");
}

TEST(ParcelMutation, HugeStringCountsFailBeforeAllocating) {
    for (const ParcelSample& sample : parcelSamples()) {
        for (const LengthField& field : sample.lengths) {
            for (const uint32_t count : {0x7fffffffu, 0x80000000u, 0xffffffffu}) {
                Bytes mutated = sample.bytes;
                storeU32(&mutated, field.offset, count);
                // A count beyond the data fails as "not enough data"; under
                // the sanitizers an allocation of that size would abort.
                EXPECT_EQ(checkParcelBytes(mutated, sample.name), ERR_NOT_ENOUGH_DATA);
            }
        }
    }
}

// Valid frames of every type, with the offsets of their length fields.
struct FrameSample {
    const char* name;
    Bytes bytes;
    std::vector<LengthField> lengths;
};

std::vector<FrameSample> frameSamples() {
    Parcel request;
    EXPECT_EQ(request.writeInterfaceToken(String16("quarnel.test.IEcho")), OK);
    EXPECT_EQ(request.writeInt32(7), OK);
    EXPECT_EQ(request.writeString16(String16("hi")), OK);
    const std::string address("\0endpoint", 9);
    const Bytes transact = transactBody(1, 7, request);

    std::vector<FrameSample> samples;
    auto add = [&samples](const char* name, wire::FrameType type, const Bytes& body,
                          std::vector<LengthField> lengths) {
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
    size_t mutations = 0;
    for (const FrameSample& sample : frameSamples()) {
        SCOPED_TRACE(sample.name);
        checkFrameBytes(registry, sample.bytes, "unmutated");
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            ++mutations;
            checkFrameBytes(registry, mutated, what);
        });
    }
    registry.disconnect(2, ERR_DEAD_OBJECT);
    EXPECT_EQ(registry.nameCount(), 0u);
    reportFigure("frame_mutations", static_cast<double>(mutations), "cases");
}

TEST(FrameMutation, HeaderFaultsAreNamed) {
    const Bytes ping = frame(wire::FrameType::Ping, 1, {});
    wire::FrameView view;
    size_t consumed = 0;
    Bytes bad = ping;
    bad[0] ^= 0xff;  // magic
    EXPECT_EQ(wire::nextFrame(bad.data(), bad.size(), &view, &consumed), ERR_PROTOCOL);
    bad = ping;
    bad[4] = 2;  // version
    EXPECT_EQ(wire::nextFrame(bad.data(), bad.size(), &view, &consumed), ERR_PROTOCOL);
    bad = ping;
    bad[6] = 99;  // type
    EXPECT_EQ(wire::nextFrame(bad.data(), bad.size(), &view, &consumed), ERR_PROTOCOL);
    for (const uint32_t size : {static_cast<uint32_t>(wire::kMaxBodySize + 1), 0x7fffffffu, 0xffffffffu}) {
        bad = ping;
        storeU32(&bad, 12, size);
        EXPECT_EQ(wire::nextFrame(bad.data(), bad.size(), &view, &consumed), ERR_TOO_LARGE);
    }
    bad = ping;
    storeU32(&bad, 12, static_cast<uint32_t>(wire::kMaxBodySize));
    EXPECT_EQ(wire::nextFrame(bad.data(), bad.size(), &view, &consumed), ERR_NOT_ENOUGH_DATA);
}

class LiveMutation : public SystemTest {
protected:
    // Sends each mutation of `sample` on a connection of its own to
    // `address`, half-closes, and requires the peer to answer with at most
    // one reply and close within a bound.
    void sweep(const std::string& address, const FrameSample& sample, size_t* count,
               size_t* answered) {
        forEachMutation(sample.bytes, sample.lengths, [&](const Bytes& mutated, const std::string& what) {
            SCOPED_TRACE(std::string(sample.name) + ": " + what);
            ++*count;
            RawPeer peer;
            ASSERT_TRUE(peer.connect(address));
            ASSERT_TRUE(peer.send(mutated));
            peer.finishSending();
            size_t replies = 0;
            EXPECT_TRUE(peer.readToEnd(std::chrono::seconds(5), &replies));
            EXPECT_LE(replies, 1u);
            *answered += replies;
        });
    }
};

TEST_F(LiveMutation, RegistryAnswersOrClosesAndKeepsServing) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"svc.name=echo"}));
    const size_t baseline = openDescriptors(registryPid());
    size_t mutations = 0;
    size_t answered = 0;
    for (const FrameSample& sample : frameSamples()) {
        if (sample.bytes[6] == static_cast<uint8_t>(wire::FrameType::Transact)) continue;
        sweep(registryPath(), sample, &mutations, &answered);
    }
    // Changing an id or a name leaves a request that is answered.
    EXPECT_GT(answered, mutations / 4);
    // Whatever the mutations registered went with their connections.
    EXPECT_TRUE(waitForDescriptors(registryPid(), baseline));
    const Vector<String16> names = client()->listServiceNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], String16("svc.name"));
    EXPECT_TRUE(registry_.running());
    reportFigure("live_registry_mutations", static_cast<double>(mutations), "connections");
    reportFigure("live_registry_mutations_answered", static_cast<double>(answered), "replies");
}

TEST_F(LiveMutation, ServiceAnswersOrClosesAndKeepsServing) {
    ASSERT_TRUE(startRegistry());
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"svc.name=echo"}, &service));
    const wire::EndpointRef ref = endpointOf("svc.name");
    const size_t baseline = openDescriptors(service->pid());
    size_t mutations = 0;
    size_t answered = 0;
    for (const FrameSample& sample : frameSamples()) {
        if (sample.bytes[6] != static_cast<uint8_t>(wire::FrameType::Transact)) continue;
        sweep(ref.address, sample, &mutations, &answered);
    }
    EXPECT_GT(answered, mutations / 4);
    EXPECT_TRUE(waitForDescriptors(service->pid(), baseline));
    const sp<IBinder> echo = client()->lookupService(String16("svc.name"));
    ASSERT_NE(echo, nullptr);
    Parcel request;
    Parcel reply;
    ASSERT_EQ(request.writeInt32(9), OK);
    ASSERT_EQ(echo->invoke(3, request, &reply, 0), OK);
    StringTextOutput dump;
    reply.print(dump);
    EXPECT_EQ(dump.text(), "Parcel(16 bytes) { i32 3, i32 9 }");
    reportFigure("live_service_mutations", static_cast<double>(mutations), "connections");
    reportFigure("live_service_mutations_answered", static_cast<double>(answered), "replies");
}

}  // namespace
}  // namespace quarnel::testing
