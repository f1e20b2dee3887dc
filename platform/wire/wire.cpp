// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/wire.h"

#include <algorithm>
#include <cstring>

#include "platform/base/endian.h"

namespace quarnel::wire {
namespace {

// Only the frame types listed here are accepted. Any other 16-bit value, including the unassigned
// 5, falls out of the switch to false, and decodeHeader then answers ERR_PROTOCOL.
bool isKnownType(uint16_t type) {
    switch (static_cast<FrameType>(type)) {
        case FrameType::Ping:
        case FrameType::Lookup:
        case FrameType::List:
        case FrameType::Register:
        case FrameType::ListEntries:
        case FrameType::Watch:
        case FrameType::Transact:
        case FrameType::TransactTo:
        case FrameType::Release:
        case FrameType::Connect:
        case FrameType::Dead:
        case FrameType::Reply:
        case FrameType::NameEvent:
            return true;
    }
    return false;
}

// Runs a body decoder and insists that it used every byte.
template <typename Decode>
[[nodiscard]] status_t decodeWhole(const uint8_t* body, size_t size, Decode decode) {
    Reader reader(body, size);
    // The frame is whole, so a body cut short is malformed like any other:
    // its peer sees ERR_BAD_VALUE, never the reader's ERR_NOT_ENOUGH_DATA.
    if (status_t status = decode(reader); status != OK) {
        return status == ERR_NOT_ENOUGH_DATA ? ERR_BAD_VALUE : status;
    }
    // A decoder that stopped before the end leaves bytes behind, and those trailing bytes make the
    // body ERR_BAD_VALUE even though every field read succeeded.
    return reader.remaining() == 0 ? OK : ERR_BAD_VALUE;
}

// The fields of a LOOKUP reply, also found in each LIST_ENTRIES entry.
[[nodiscard]] status_t readEndpoint(Reader& reader, EndpointRef* ref) {
    // The pid and uid are read into wire-sized locals and stored only after every field is read
    // and checked. The sign test therefore runs on the signed 32-bit value.
    int32_t pid = 0;
    uint32_t uid = 0;
    // The field order is handle, pid, uid, address, which is the order encodeLookupReply writes.
    // Each read runs only while the earlier ones succeeded, so the first failure is the status
    // returned.
    status_t status = reader.u32(&ref->handle);
    if (status == OK) status = reader.i32(&pid);
    if (status == OK) status = reader.u32(&uid);
    if (status == OK) status = reader.blob(&ref->address, kMaxEndpointAddressSize);
    if (status != OK) return status;
    // A zero handle, a pid of zero or less, or an empty address is refused. Any uid is accepted.
    if (pid <= 0 || ref->handle == 0 || ref->address.empty()) return ERR_BAD_VALUE;
    ref->pid = static_cast<pid_t>(pid);
    ref->uid = static_cast<uid_t>(uid);
    return OK;
}

// The head of a listing page: the "more" flag (0 or 1) and an entry count.
// A count of more entries than the remaining bytes could hold, at
// `minEntrySize` bytes an entry, is refused before anything is reserved.
[[nodiscard]] status_t readPageHead(Reader& reader, size_t minEntrySize, bool* more, uint32_t* count) {
    uint32_t moreFlag = 0;
    status_t status = reader.u32(&moreFlag);
    if (status == OK) status = reader.u32(count);
    if (status != OK) return status;
    // Only 0 and 1 are valid flags. A value of 2 or more is malformed rather than read as true.
    if (moreFlag > 1) return ERR_BAD_VALUE;
    // Example: with 40 bytes left and 4-byte minimum entries, at most 10 entries fit, so a count
    // of 11 is refused. Answering ERR_NOT_ENOUGH_DATA lets decodeWhole turn it into ERR_BAD_VALUE
    // like any short body, and the caller's reserve() never sees a count the body cannot back.
    if (*count > reader.remaining() / minEntrySize) return ERR_NOT_ENOUGH_DATA;
    *more = moreFlag == 1;
    return OK;
}

}  // namespace

// The checks run in header order: length, magic, version, type, then the body size against the
// limit for that type, so only TRANSACT_TO may exceed kMaxBodySize. `header` is written only after
// every check passes.
status_t decodeHeader(const uint8_t* data, size_t size, FrameHeader* header) {
    if (size < kHeaderSize) return ERR_NOT_ENOUGH_DATA;
    if (loadU32(data) != kMagic) return ERR_PROTOCOL;
    if (loadU16(data + 4) != kVersion) return ERR_PROTOCOL;
    const uint16_t type = loadU16(data + 6);
    if (!isKnownType(type)) return ERR_PROTOCOL;
    const uint32_t bodySize = loadU32(data + 12);
    if (bodySize > maxBodySize(static_cast<FrameType>(type))) return ERR_TOO_LARGE;
    header->type = static_cast<FrameType>(type);
    header->id = loadU32(data + 8);
    header->bodySize = bodySize;
    return OK;
}

// When no valid header is in yet, only minRead is asked for. Otherwise the rest of the frame is
// capped at `have`. Example: a header claiming a 100000-byte body with 8192 bytes held gives 16 +
// 100000 - 8192 = 91824, capped to 8192. With only the 16 header bytes held, the cap is 16 and a
// minRead of 4096 wins.
size_t nextReadSize(const uint8_t* data, size_t have, size_t minRead) {
    FrameHeader header;
    if (decodeHeader(data, have, &header) != OK) return minRead;
    return std::max(minRead, std::min(kHeaderSize + header.bodySize - have, have));
}

// ERR_NOT_ENOUGH_DATA comes both from decodeHeader (fewer than 16 bytes) and from the length check
// below, and in both cases it means read more.
status_t nextFrame(const uint8_t* data, size_t size, FrameView* frame, size_t* consumed) {
    FrameHeader header;
    if (status_t status = decodeHeader(data, size, &header); status != OK) return status;
    const size_t total = kHeaderSize + header.bodySize;
    if (size < total) return ERR_NOT_ENOUGH_DATA;
    frame->header = header;
    // The body is not copied: `frame` points into `data`, so it stays meaningful only while the
    // caller's buffer is unchanged.
    frame->body = data + kHeaderSize;
    *consumed = total;
    return OK;
}

// The value goes through storeU16 into a local array before insertion, so the output is
// little-endian whatever the host's byte order.
void Writer::u16(uint16_t value) {
    uint8_t bytes[2];
    storeU16(bytes, value);
    out_->insert(out_->end(), bytes, bytes + 2);
}

void Writer::u32(uint32_t value) {
    uint8_t bytes[4];
    storeU32(bytes, value);
    out_->insert(out_->end(), bytes, bytes + 4);
}

// A zero size returns before `data` is used, so an empty range with a null pointer appends
// nothing.
void Writer::bytes(const void* data, size_t size) {
    if (size == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    out_->insert(out_->end(), p, p + size);
}

// The count is in code units, not bytes. For example, a 3-unit string takes 4 + 3 * 2 = 10 bytes.
void Writer::string16(const String16& text) {
    u32(static_cast<uint32_t>(text.size()));
    for (char16_t unit : text.units()) u16(static_cast<uint16_t>(unit));
}

void Writer::blob(const std::string& data) {
    u32(static_cast<uint32_t>(data.size()));
    bytes(data.data(), data.size());
}

// On a short buffer neither the cursor nor the remaining count moves, so a failed read leaves the
// reader where it was.
status_t Reader::u32(uint32_t* value) {
    if (left_ < 4) return ERR_NOT_ENOUGH_DATA;
    *value = loadU32(data_);
    data_ += 4;
    left_ -= 4;
    return OK;
}

// The raw bits are reinterpreted as signed, so 0xFFFFFFFF becomes -1, which readEndpoint,
// decodeConnect and decodeTransactTo all refuse as a pid.
status_t Reader::i32(int32_t* value) {
    uint32_t raw = 0;
    if (status_t status = u32(&raw); status != OK) return status;
    *value = static_cast<int32_t>(raw);
    return OK;
}

status_t Reader::string16(String16* text, size_t maxUnits) {
    if (left_ < 4) return ERR_NOT_ENOUGH_DATA;
    const uint32_t count = loadU32(data_);
    // Both checks before anything is allocated: the count is the peer's claim.
    if (count > maxUnits) return ERR_BAD_VALUE;
    // The remaining bytes are divided rather than the count multiplied, so no product can
    // overflow. Example: with 14 bytes left, 10 follow the count, so at most 5 units fit and a
    // count of 6 is short.
    if ((left_ - 4) / 2 < count) return ERR_NOT_ENOUGH_DATA;
    std::u16string units(count, u'\0');
    const uint8_t* p = data_ + 4;
    for (uint32_t i = 0; i < count; ++i) units[i] = static_cast<char16_t>(loadU16(p + 2 * i));
    *text = String16(std::move(units));
    // The cursor moves past the count and the units only on success, which keeps a failed read
    // from moving the reader.
    data_ += 4 + 2 * static_cast<size_t>(count);
    left_ -= 4 + 2 * static_cast<size_t>(count);
    return OK;
}

status_t Reader::blob(std::string* data, size_t maxSize) {
    if (left_ < 4) return ERR_NOT_ENOUGH_DATA;
    const uint32_t size = loadU32(data_);
    // The limit is tested before the length, so an over-long blob is ERR_BAD_VALUE even when it is
    // also cut short. The earlier left_ >= 4 test keeps left_ - 4 from wrapping.
    if (size > maxSize) return ERR_BAD_VALUE;
    if (left_ - 4 < size) return ERR_NOT_ENOUGH_DATA;
    data->assign(reinterpret_cast<const char*>(data_ + 4), size);
    data_ += 4 + static_cast<size_t>(size);
    left_ -= 4 + static_cast<size_t>(size);
    return OK;
}

// The frame is marked by an offset rather than a pointer because later appends may reallocate
// `out`. finishFrame uses the offset to find the type at start + 6 and the size field at start +
// 12.
size_t beginFrame(std::vector<uint8_t>* out, FrameType type, uint32_t id) {
    const size_t start = out->size();
    Writer writer(out);
    writer.u32(kMagic);
    writer.u16(kVersion);
    writer.u16(static_cast<uint16_t>(type));
    writer.u32(id);
    writer.u32(0);  // body size, filled in by finishFrame()
    return start;
}

status_t finishFrame(std::vector<uint8_t>* out, size_t start) {
    // The body is everything appended since beginFrame, so between the two calls the caller must
    // append this frame's body and nothing else.
    const size_t bodySize = out->size() - start - kHeaderSize;
    // The type is read back from the header written by beginFrame, so a TRANSACT_TO frame is held
    // to its larger limit.
    if (bodySize > maxBodySize(static_cast<FrameType>(loadU16(out->data() + start + 6)))) {
        // Truncating to `start` removes the header as well, leaving `out` as it was before
        // beginFrame.
        out->resize(start);
        return ERR_TOO_LARGE;
    }
    storeU32(out->data() + start + 12, static_cast<uint32_t>(bodySize));
    return OK;
}

status_t encodeFrame(std::vector<uint8_t>* out, FrameType type, uint32_t id, const uint8_t* body,
                     size_t size) {
    // This check comes before beginFrame, so a refused body leaves `out` unchanged.
    if (size > maxBodySize(type)) return ERR_TOO_LARGE;
    const size_t start = beginFrame(out, type, id);
    Writer(out).bytes(body, size);
    return finishFrame(out, start);
}

namespace {

// Ends the head of a transaction frame begun at `start`, whose body so far
// is `before` bytes: writes the transaction's fixed part (handle, code,
// flags) and sets the header's body size. The parcel's bytes follow on the
// wire without passing through `out`, but the header counts them.
void finishTransactHead(std::vector<uint8_t>* out, size_t start, size_t before,
                        const Transaction& transaction) {
    encodeTransactFields(out, transaction);
    // The size written counts transaction.dataSize parcel bytes that never enter `out`. The header
    // matches the wire only if the caller sends exactly that many bytes right after.
    storeU32(out->data() + start + 12,
             static_cast<uint32_t>(before + kTransactFixedSize + transaction.dataSize));
}

}  // namespace

void encodeTransactFields(std::vector<uint8_t>* out, const Transaction& transaction) {
    Writer writer(out);
    writer.u32(transaction.handle);
    writer.u32(transaction.code);
    writer.u32(transaction.flags);
}

status_t encodeTransactHead(std::vector<uint8_t>* out, uint32_t id, const Transaction& transaction) {
    // Only the parcel varies in a TRANSACT body, so bounding dataSize by kMaxBodySize minus the 12
    // fixed bytes bounds the whole body. The check precedes beginFrame, so nothing is appended on
    // refusal.
    if (transaction.dataSize > kMaxBodySize - kTransactFixedSize) return ERR_TOO_LARGE;
    const size_t start = beginFrame(out, FrameType::Transact, id);
    // `before` is 0 because the fixed fields open a TRANSACT body.
    finishTransactHead(out, start, 0, transaction);
    return OK;
}

status_t decodeTransact(const FrameView& frame, Transaction* transaction) {
    // A body shorter than the fixed fields is ERR_PROTOCOL. A body of exactly 12 bytes is valid
    // and gives an empty parcel with dataSize 0.
    if (frame.header.type != FrameType::Transact || frame.header.bodySize < kTransactFixedSize) {
        return ERR_PROTOCOL;
    }
    transaction->handle = loadU32(frame.body);
    transaction->code = loadU32(frame.body + 4);
    transaction->flags = loadU32(frame.body + 8);
    // The parcel is not copied; `data` points into the frame's buffer.
    transaction->data = frame.body + kTransactFixedSize;
    transaction->dataSize = frame.header.bodySize - kTransactFixedSize;
    return OK;
}

status_t encodeTransactToHead(std::vector<uint8_t>* out, uint32_t id, const TransactTo& request) {
    const Transaction& transaction = request.transaction;
    if (request.endpoint.empty() || request.endpoint.size() > kMaxEndpointAddressSize) {
        return ERR_BAD_VALUE;
    }
    // Endpoint (count and bytes), owner pid and time left come first.
    const size_t before = 4 + request.endpoint.size() + 8;
    // `before` is at most 4 + 108 + 8 = 120, and the limit includes that room, so the subtraction
    // cannot wrap. Example: a 20-byte endpoint gives before = 32, so the parcel may take up to
    // kMaxTransactToBodySize - 44 bytes.
    if (transaction.dataSize > kMaxTransactToBodySize - before - kTransactFixedSize) {
        return ERR_TOO_LARGE;
    }
    const size_t start = beginFrame(out, FrameType::TransactTo, id);
    Writer writer(out);
    writer.blob(request.endpoint);
    writer.i32(request.ownerPid);
    writer.u32(request.timeoutMs);
    finishTransactHead(out, start, before, transaction);
    return OK;
}

status_t decodeTransactTo(const FrameView& frame, TransactTo* request) {
    if (frame.header.type != FrameType::TransactTo) return ERR_PROTOCOL;
    Reader reader(frame.body, frame.header.bodySize);
    int32_t pid = 0;
    // The reads are chained, so the first short field stops the rest.
    status_t status = reader.blob(&request->endpoint, kMaxEndpointAddressSize);
    if (status == OK) status = reader.i32(&pid);
    if (status == OK) status = reader.u32(&request->timeoutMs);
    if (status == OK) status = reader.u32(&request->transaction.handle);
    if (status == OK) status = reader.u32(&request->transaction.code);
    if (status == OK) status = reader.u32(&request->transaction.flags);
    // Any read failure, an empty endpoint and a non-positive pid all give the same ERR_BAD_VALUE.
    // decodeWhole is not used here because the parcel takes whatever bytes remain, so nothing can
    // trail.
    if (status != OK || request->endpoint.empty() || pid <= 0) return ERR_BAD_VALUE;
    request->ownerPid = pid;
    // Like decodeTransact, the parcel is a view into the frame's body.
    request->transaction.data = reader.position();
    request->transaction.dataSize = reader.remaining();
    return OK;
}

status_t encodeConnect(std::vector<uint8_t>* out, uint32_t id, const Connect& request) {
    if (request.endpoint.empty() || request.endpoint.size() > kMaxEndpointAddressSize) {
        return ERR_BAD_VALUE;
    }
    std::vector<uint8_t> body;
    Writer writer(&body);
    writer.blob(request.endpoint);
    writer.i32(request.ownerPid);
    return encodeFrame(out, FrameType::Connect, id, body.data(), body.size());
}

status_t decodeConnect(const FrameView& frame, Connect* request) {
    if (frame.header.type != FrameType::Connect) return ERR_PROTOCOL;
    int32_t pid = 0;
    const status_t status = decodeWhole(frame.body, frame.header.bodySize, [&](Reader& reader) {
        status_t read = reader.blob(&request->endpoint, kMaxEndpointAddressSize);
        if (read == OK) read = reader.i32(&pid);
        return read;
    });
    // A decodeWhole failure and a bad field both answer ERR_BAD_VALUE. The pid is stored only when
    // every test passed.
    if (status != OK || request->endpoint.empty() || pid <= 0) return ERR_BAD_VALUE;
    request->ownerPid = pid;
    return OK;
}

status_t encodeErrorMessage(std::vector<uint8_t>* out, const String16& message) {
    // Only the payload is written, a count and the units, with no header. It is meant to be passed
    // to encodeReply as the payload of a failed reply.
    if (message.empty() || message.size() > kMaxErrorMessageUnits) return ERR_BAD_VALUE;
    Writer(out).string16(message);
    return OK;
}

namespace {

// The payload of a failed reply: nothing, or exactly one error message.
[[nodiscard]] status_t decodeFailurePayload(const uint8_t* payload, size_t size, String16* message) {
    if (size == 0) {
        *message = String16();
        return OK;
    }
    return decodeWhole(payload, size, [&](Reader& reader) -> status_t {
        const status_t status = reader.string16(message, kMaxErrorMessageUnits);
        // A message whose count is 0 is refused, because a missing message is spelled as an empty
        // payload, not as an empty string.
        return status == OK && message->empty() ? ERR_BAD_VALUE : status;
    });
}

}  // namespace

status_t encodeReply(std::vector<uint8_t>* out, uint32_t id, status_t status, const uint8_t* payload,
                     size_t size) {
    // The 4-byte status is counted with the payload, so the whole body is at most kMaxBodySize.
    if (size > kMaxBodySize - kReplyFixedSize) return ERR_TOO_LARGE;
    if (status != OK) {
        String16 message;
        // A failure payload is checked with the same decoder that decodeReply uses, so this
        // encoder never writes a failed reply that decodeReply would refuse. The decoded message
        // itself is dropped.
        if (decodeFailurePayload(payload, size, &message) != OK) return ERR_BAD_VALUE;
    }
    const size_t start = beginFrame(out, FrameType::Reply, id);
    Writer writer(out);
    writer.i32(status);
    writer.bytes(payload, size);
    return finishFrame(out, start);
}

status_t decodeReply(const FrameView& frame, ReplyView* reply) {
    if (frame.header.type != FrameType::Reply || frame.header.bodySize < kReplyFixedSize) {
        return ERR_PROTOCOL;
    }
    // The status is loaded as u32 and cast back, so a negative status written through i32 arrives
    // unchanged.
    reply->status = static_cast<status_t>(loadU32(frame.body));
    const uint8_t* payload = frame.body + kReplyFixedSize;
    const size_t size = frame.header.bodySize - kReplyFixedSize;
    if (reply->status == OK) {
        reply->payload = payload;
        reply->payloadSize = size;
        reply->message = String16();
        return OK;
    }
    // For a failure the payload fields are cleared. A malformed message is reported as
    // ERR_PROTOCOL rather than ERR_BAD_VALUE.
    reply->payload = nullptr;
    reply->payloadSize = 0;
    return decodeFailurePayload(payload, size, &reply->message) == OK ? OK : ERR_PROTOCOL;
}

void encodeRelease(std::vector<uint8_t>* out, const Release& release) {
    // The id is 0 because nothing answers a RELEASE.
    const size_t start = beginFrame(out, FrameType::Release, 0);
    Writer writer(out);
    writer.u32(release.reference);
    writer.u32(release.count);
    // Cannot fail: the body is 8 bytes.
    (void)finishFrame(out, start);
}

status_t decodeRelease(const FrameView& frame, Release* release) {
    if (frame.header.type != FrameType::Release || frame.header.bodySize != kReleaseBodySize) {
        return ERR_PROTOCOL;
    }
    release->reference = loadU32(frame.body);
    release->count = loadU32(frame.body + 4);
    // Example: 0x80000003 with a count of 1 passes. 0x00000003 lacks the bit, 0x80000000 names
    // number 0, and a count of 0 gives nothing back, so each of those is ERR_PROTOCOL.
    const bool valid = (release->reference & kPassedObjectBit) != 0 &&
                       release->reference != kPassedObjectBit && release->count > 0;
    return valid ? OK : ERR_PROTOCOL;
}

void encodeDead(std::vector<uint8_t>* out, uint32_t reference) {
    const size_t start = beginFrame(out, FrameType::Dead, 0);
    Writer(out).u32(reference);
    // Cannot fail: the body is 4 bytes.
    (void)finishFrame(out, start);
}

status_t decodeDead(const FrameView& frame, uint32_t* reference) {
    if (frame.header.type != FrameType::Dead || frame.header.bodySize != kDeadBodySize) {
        return ERR_PROTOCOL;
    }
    *reference = loadU32(frame.body);
    // This is the same reference rule as decodeRelease, without a count.
    const bool valid = (*reference & kPassedObjectBit) != 0 && *reference != kPassedObjectBit;
    return valid ? OK : ERR_PROTOCOL;
}

void encodeName(std::vector<uint8_t>* out, const String16& name) {
    Writer(out).string16(name);
}

status_t decodeName(const uint8_t* body, size_t size, String16* name) {
    return decodeWhole(body, size, [&](Reader& reader) -> status_t {
        // A name of zero units decodes as OK at this layer; only its length limit is enforced.
        return reader.string16(name, kMaxServiceNameLength);
    });
}

// The order (handle, pid, uid, address) must match readEndpoint, and encodeListEntry reuses it.
// The pid and uid are narrowed to 32 bits.
void encodeLookupReply(std::vector<uint8_t>* out, const EndpointRef& ref) {
    Writer writer(out);
    writer.u32(ref.handle);
    writer.i32(static_cast<int32_t>(ref.pid));
    writer.u32(static_cast<uint32_t>(ref.uid));
    writer.blob(ref.address);
}

status_t decodeLookupReply(const uint8_t* body, size_t size, EndpointRef* ref) {
    // Because decodeWhole is used, a LOOKUP reply with bytes after the address is refused.
    return decodeWhole(body, size, [&](Reader& reader) -> status_t { return readEndpoint(reader, ref); });
}

void encodeRegisterRequest(std::vector<uint8_t>* out, const RegisterRequest& request) {
    Writer writer(out);
    // A REGISTER body puts the name between the handle and the address, unlike a LOOKUP reply.
    // decodeRegisterRequest reads the fields in this same order.
    writer.u32(request.handle);
    writer.string16(request.name);
    writer.blob(request.address);
}

status_t decodeRegisterRequest(const uint8_t* body, size_t size, RegisterRequest* request) {
    return decodeWhole(body, size, [&](Reader& reader) -> status_t {
        status_t status = reader.u32(&request->handle);
        if (status == OK) status = reader.string16(&request->name, kMaxServiceNameLength);
        if (status == OK) status = reader.blob(&request->address, kMaxEndpointAddressSize);
        // Only the size limits are enforced here: a zero handle, an empty name or an empty address
        // decodes as OK.
        return status;
    });
}

void encodeListReply(std::vector<uint8_t>* out, const ListReply& reply) {
    // LIST shares the LIST_ENTRIES head, with the "more" flag first and then the count, which is
    // the layout readPageHead expects. The name count is narrowed to u32.
    encodeListEntriesHead(out, reply.more, static_cast<uint32_t>(reply.names.size()));
    Writer writer(out);
    for (const String16& name : reply.names) writer.string16(name);
}

status_t decodeListReply(const uint8_t* body, size_t size, ListReply* reply) {
    return decodeWhole(body, size, [&](Reader& reader) -> status_t {
        uint32_t count = 0;
        // Each name takes at least its 4-byte count.
        status_t status = readPageHead(reader, 4, &reply->more, &count);
        if (status != OK) return status;
        reply->names.clear();
        // This reservation is bounded, since readPageHead refused any count that the remaining
        // bytes, at 4 per name, could not hold.
        reply->names.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            String16 name;
            if (status = reader.string16(&name, kMaxServiceNameLength); status != OK) return status;
            reply->names.add(std::move(name));
        }
        return OK;
    });
}

size_t listEntrySize(const String16& name, const EndpointRef& ref) {
    // The size is the name's 4-byte count plus 2 bytes per unit, 12 for handle, pid and uid, and 4
    // for the address length plus its bytes. Example: a 5-unit name and a 10-byte address give 4 +
    // 10 + 12 + 4 + 10 = 40.
    return 4 + 2 * name.size() + 12 + 4 + ref.address.size();
}

void encodeListEntriesHead(std::vector<uint8_t>* out, bool more, uint32_t count) {
    Writer writer(out);
    writer.u32(more ? 1 : 0);
    writer.u32(count);
}

void encodeListEntry(std::vector<uint8_t>* out, const String16& name, const EndpointRef& ref) {
    Writer(out).string16(name);
    // An entry is the name followed by the LOOKUP reply fields, which is the order
    // decodeListEntriesReply reads with string16 and then readEndpoint.
    encodeLookupReply(out, ref);
}

status_t decodeListEntriesReply(const uint8_t* body, size_t size, ListEntriesReply* reply) {
    return decodeWhole(body, size, [&](Reader& reader) -> status_t {
        uint32_t count = 0;
        // Each entry takes at least kMinListEntrySize (21) bytes, so the count is bounded by the
        // remaining bytes divided by 21 before anything is reserved.
        status_t status = readPageHead(reader, kMinListEntrySize, &reply->more, &count);
        if (status != OK) return status;
        reply->entries.clear();
        reply->entries.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            ListEntry entry;
            status = reader.string16(&entry.name, kMaxServiceNameLength);
            // Each entry's endpoint passes the same checks as a LOOKUP reply: a non-zero handle, a
            // positive pid and a non-empty address.
            if (status == OK) status = readEndpoint(reader, &entry.ref);
            if (status != OK) return status;
            reply->entries.push_back(std::move(entry));
        }
        return OK;
    });
}

}  // namespace quarnel::wire
