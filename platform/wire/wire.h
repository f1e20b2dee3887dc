// SPDX-License-Identifier: Apache-2.0
// The wire protocol shared by the registry daemon, service hosts and clients:
// the frame header, the frame types and the encoding of each body.
// docs/protocol.md describes the same bytes for someone writing a second
// client; keep the two in step.
//
// Every frame is a 16-byte header followed by its body:
//
//   offset  size  field
//   0       4     magic      0x4C4E5251 (the bytes 'Q' 'R' 'N' 'L')
//   4       2     version    1
//   6       2     type       FrameType
//   8       4     id         chosen by the requester, echoed by the reply
//   12      4     bodySize   at most kMaxBodySize
//
// All integers are little-endian, whatever the host's byte order. A header
// that fails any check costs the sender its connection: the receiver never
// reads or allocates a body larger than kMaxBodySize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/parcel.h"
#include "platform/service_name.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel::wire {

inline constexpr uint32_t kMagic = 0x4C4E5251;
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;

// The longest endpoint address: the size of sun_path in sockaddr_un. An
// abstract name may fill it; a path leaves room for its NUL, so a path is
// at most kMaxSocketPathSize bytes.
inline constexpr size_t kMaxEndpointAddressSize = 108;
inline constexpr size_t kMaxSocketPathSize = kMaxEndpointAddressSize - 1;

// A TRANSACT body is 12 bytes of fixed fields and the request parcel, a
// REPLY body 4 bytes and the reply parcel; the slack also covers the largest
// registry body (a LIST reply is filled up to kMaxListReplyBytes).
inline constexpr size_t kMaxBodySize = Parcel::kMaxDataSize + 64;
// TRANSACT_TO adds the endpoint, owner pid and timeout to a TRANSACT body,
// so that a bridge carries every parcel a socket carries.
inline constexpr size_t kMaxTransactToBodySize = kMaxBodySize + 4 + kMaxEndpointAddressSize + 8;
inline constexpr size_t kMaxFrameSize = kHeaderSize + kMaxBodySize;

// The most names the registry holds at once; a client listing names stops
// there whatever a registry claims.
inline constexpr size_t kMaxRegisteredNames = 65536;

// A LIST reply carries names up to this many body bytes, then says "more".
inline constexpr size_t kMaxListReplyBytes = 256 * 1024;

// The requests one connection may have in flight at a service host: sent
// and not yet answered. A host dispatches a connection's next request only
// while fewer of its replies are deferred than this, and the library's
// blocking client (invoke()) sends no more than this many at once on one
// connection.
inline constexpr size_t kMaxRequestsInFlight = 32;

enum class FrameType : uint16_t {
    // Registry requests, on a connection to the registry socket.
    Ping = 1,
    Lookup = 2,
    List = 3,
    Register = 4,
    // LIST with each name's endpoint, for a client that wants both in one
    // round trip. The platform's client lists with it but keeps only the
    // names: it asks for an endpoint when the name is looked up, so that the
    // answer is the registry's at that moment. (5 is left unassigned.)
    ListEntries = 6,
    // Makes the connection a watch of the registry's names: after its REPLY
    // the registry sends NAME_EVENT frames (name_events.h).
    Watch = 7,
    // A transaction, on a connection to a service endpoint.
    Transact = 16,
    // A transaction for the endpoint it names, on a bridge's stream.
    TransactTo = 17,
    // Gives back holds of an object passed over the connection; unanswered.
    Release = 18,
    // Makes a bridge's session the connection to the endpoint it names:
    // after its REPLY, TRANSACT, RELEASE and REPLY frames pass both ways.
    Connect = 19,
    // Tells the holder that an object passed over the connection can no
    // longer be reached (a relay whose object is gone); unanswered.
    Dead = 20,
    // The answer to any request, carrying the request's id.
    Reply = 32,
    // A registration or removal, sent by the registry to a watch unasked,
    // with the WATCH request's id.
    NameEvent = 33,
};

// The largest body a frame of `type` may carry.
constexpr size_t maxBodySize(FrameType type) {
    return type == FrameType::TransactTo ? kMaxTransactToBodySize : kMaxBodySize;
}

struct FrameHeader {
    FrameType type = FrameType::Reply;
    uint32_t id = 0;
    uint32_t bodySize = 0;
};

// A complete frame found in a buffer; `body` points into that buffer.
struct FrameView {
    FrameHeader header;
    const uint8_t* body = nullptr;
};

// Checks the header at the start of `data`. ERR_NOT_ENOUGH_DATA when fewer
// than kHeaderSize bytes are there (wait for more); ERR_PROTOCOL for a bad
// magic, version or type; ERR_TOO_LARGE for a body over kMaxBodySize.
[[nodiscard]] status_t decodeHeader(const uint8_t* data, size_t size, FrameHeader* header);

// Finds the first complete frame in `data`. OK: `frame` describes it and
// `*consumed` is its total size. ERR_NOT_ENOUGH_DATA: the frame is not
// complete yet (the header, if present, is valid). Any other status: the
// bytes are not a frame, and the connection must be closed.
[[nodiscard]] status_t nextFrame(const uint8_t* data, size_t size, FrameView* frame, size_t* consumed);

// How many bytes to read next into a buffer that holds the `have` bytes of
// `data` from a stream: at least `minRead`, or the rest of the frame whose
// header is in, but at most as much again as has arrived. A 16-byte header
// may claim a body of kMaxBodySize, and a peer that stalls after it must
// not cost that much memory: buffers grow with the bytes really sent.
size_t nextReadSize(const uint8_t* data, size_t have, size_t minRead);

// The policy of every stream buffer: a read asks for at least kMinRead
// bytes (see nextReadSize), and a buffer that grew beyond kKeepBuffer for a
// large frame is given back once it is empty.
inline constexpr size_t kMinRead = 4096;
inline constexpr size_t kKeepBuffer = 64 * 1024;

// Little-endian encoding into a growing byte buffer.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>* out) : out_(out) {}
    void u16(uint16_t value);
    void u32(uint32_t value);
    void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
    void bytes(const void* data, size_t size);
    // A String16 as a u32 count of code units and the units, 2 bytes each.
    void string16(const String16& text);
    // A byte string as a u32 length and the bytes.
    void blob(const std::string& data);

private:
    std::vector<uint8_t>* out_;
};

// Little-endian decoding of a body. Every read is checked against what is
// left and, when short (a field cut off, or a count claiming more than
// remains), fails with ERR_NOT_ENOUGH_DATA without moving, as a Parcel read
// does; a value over its limit is ERR_BAD_VALUE. The decode functions below
// answer ERR_BAD_VALUE for either: to a peer, a short body is malformed.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    [[nodiscard]] status_t u32(uint32_t* value);
    [[nodiscard]] status_t i32(int32_t* value);
    // At most `maxUnits` code units; more is ERR_BAD_VALUE, and a count past
    // the end ERR_NOT_ENOUGH_DATA, both decided before anything is allocated.
    [[nodiscard]] status_t string16(String16* text, size_t maxUnits);
    [[nodiscard]] status_t blob(std::string* data, size_t maxSize);
    size_t remaining() const { return left_; }
    const uint8_t* position() const { return data_; }

private:
    const uint8_t* data_;
    size_t left_;
};

// Starts a frame at the end of `out` with a placeholder body size and
// returns the frame's offset for finishFrame().
size_t beginFrame(std::vector<uint8_t>* out, FrameType type, uint32_t id);
// Fills in the body size of the frame begun at `start`. ERR_TOO_LARGE (and
// the frame removed again) when the body exceeds kMaxBodySize.
[[nodiscard]] status_t finishFrame(std::vector<uint8_t>* out, size_t start);
// Appends a whole frame: the header and the `size` bytes of `body`.
// ERR_TOO_LARGE (nothing appended) for a body over maxBodySize(type).
[[nodiscard]] status_t encodeFrame(std::vector<uint8_t>* out, FrameType type, uint32_t id,
                                   const uint8_t* body, size_t size);

// TRANSACT: the handle, the code and the flags, then the request parcel's
// bytes to the end of the body.
inline constexpr size_t kTransactFixedSize = 12;
struct Transaction {
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    const uint8_t* data = nullptr;  // the request parcel's bytes
    size_t dataSize = 0;
};
// Appends the header and the fixed fields of a TRANSACT frame whose request
// parcel (transaction.dataSize bytes, not copied) the caller sends right
// after them. ERR_TOO_LARGE (nothing appended) when the body would exceed
// kMaxBodySize.
[[nodiscard]] status_t encodeTransactHead(std::vector<uint8_t>* out, uint32_t id,
                                          const Transaction& transaction);
// Appends only the fixed fields of a TRANSACT body (handle, code, flags),
// for a sender whose channel writes the frame's header itself.
void encodeTransactFields(std::vector<uint8_t>* out, const Transaction& transaction);
// The fields of a TRANSACT frame; `data` points into the frame's body.
// ERR_PROTOCOL for a frame of another type or a body shorter than the fixed
// fields.
[[nodiscard]] status_t decodeTransact(const FrameView& frame, Transaction* transaction);

// TRANSACT_TO, sent to a bridge: the endpoint (an address as LOOKUP gives
// it), the pid that must own it, the caller's time left in milliseconds
// (0: none given), then the fields and parcel of a TRANSACT.
struct TransactTo {
    std::string endpoint;
    pid_t ownerPid = 0;
    uint32_t timeoutMs = 0;
    Transaction transaction;
};
// Appends the header and fixed fields; the request parcel follows on the
// wire, as for encodeTransactHead(). ERR_BAD_VALUE for an empty or
// over-long endpoint, ERR_TOO_LARGE for a parcel over the limit.
[[nodiscard]] status_t encodeTransactToHead(std::vector<uint8_t>* out, uint32_t id,
                                            const TransactTo& request);
// ERR_PROTOCOL for another frame type; ERR_BAD_VALUE for a body shorter
// than the fields, an empty endpoint or a pid that is not positive.
[[nodiscard]] status_t decodeTransactTo(const FrameView& frame, TransactTo* request);

// CONNECT, sent to a bridge: the endpoint (an address as LOOKUP gives it)
// and the pid that must own it; answered by a REPLY with the status alone.
struct Connect {
    std::string endpoint;
    pid_t ownerPid = 0;
};
// ERR_BAD_VALUE for an empty or over-long endpoint.
[[nodiscard]] status_t encodeConnect(std::vector<uint8_t>* out, uint32_t id, const Connect& request);
// ERR_PROTOCOL for another frame type; ERR_BAD_VALUE for a body that is not
// exactly the two fields, an empty endpoint or a pid that is not positive.
[[nodiscard]] status_t decodeConnect(const FrameView& frame, Connect* request);

// REPLY: the request's status (i32), then the payload. With status OK the
// payload is what the request's type says; with any other status it is
// empty or one error message: a u32 count of UTF-16 code units, 1 to
// kMaxErrorMessageUnits, then the units.
inline constexpr size_t kReplyFixedSize = 4;
inline constexpr size_t kMaxErrorMessageUnits = Parcel::kMaxErrorMessageLength;
struct ReplyView {
    status_t status = OK;
    // Status OK: the payload, pointing into the frame's body.
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    // Any other status: the error message; empty when none came.
    String16 message;
};
// Appends a REPLY frame answering request `id`. ERR_BAD_VALUE when the
// status is not OK and the payload is neither empty nor one error message;
// ERR_TOO_LARGE when the body would exceed kMaxBodySize. Nothing is appended
// on failure.
[[nodiscard]] status_t encodeReply(std::vector<uint8_t>* out, uint32_t id, status_t status,
                                   const uint8_t* payload, size_t size);
// The fields of a REPLY frame. ERR_PROTOCOL for a frame of another type, a
// body shorter than the status, or a status other than OK with a payload
// that is neither empty nor one error message: such a reply is a broken
// peer's, and is never delivered.
[[nodiscard]] status_t decodeReply(const FrameView& frame, ReplyView* reply);
// The payload of a failed reply that carries a message. ERR_BAD_VALUE for
// an empty message or one over kMaxErrorMessageUnits.
[[nodiscard]] status_t encodeErrorMessage(std::vector<uint8_t>* out, const String16& message);

// Objects passed over a connection (docs/protocol.md, "Passing objects").
// A handle with this bit names an object its owner passed over the
// connection, numbered by the owner from 1; so does a reference in a parcel
// from the owner. A reference without it, from the holder, names the
// receiver's own object by that number.
inline constexpr uint32_t kPassedObjectBit = 0x80000000;

// RELEASE: the holder gives back `count` holds of the owner's object
// `reference` (kPassedObjectBit | number). The frame's id is 0; nothing
// answers it.
inline constexpr size_t kReleaseBodySize = 8;
struct Release {
    uint32_t reference = 0;
    uint32_t count = 0;
};
void encodeRelease(std::vector<uint8_t>* out, const Release& release);
// ERR_PROTOCOL for a frame of another type or a body that is not exactly
// the two fields, a reference without kPassedObjectBit or with number 0,
// or a count of 0.
[[nodiscard]] status_t decodeRelease(const FrameView& frame, Release* release);

// DEAD: the owner's object `reference` (kPassedObjectBit | number) can no
// longer be reached; its holds stay until the holder gives them back. The
// frame's id is 0; nothing answers it.
inline constexpr size_t kDeadBodySize = 4;
void encodeDead(std::vector<uint8_t>* out, uint32_t reference);
// ERR_PROTOCOL for a frame of another type, a body that is not exactly the
// one field, or a reference without kPassedObjectBit or with number 0.
[[nodiscard]] status_t decodeDead(const FrameView& frame, uint32_t* reference);

// Where a registered object lives: the service process's socket address,
// the object's handle there, and the owner's credentials as the registry
// saw them on the registering connection.
struct EndpointRef {
    // The endpoint's file name in the registry's folder, as registered; a
    // client finds it beside the registry socket it used.
    std::string address;
    uint32_t handle = 0;
    pid_t pid = 0;
    uid_t uid = 0;
};

// Registry request and reply bodies. Each decoder requires the body to be
// consumed exactly; trailing bytes are ERR_BAD_VALUE.
void encodeName(std::vector<uint8_t>* out, const String16& name);
[[nodiscard]] status_t decodeName(const uint8_t* body, size_t size, String16* name);

void encodeLookupReply(std::vector<uint8_t>* out, const EndpointRef& ref);
[[nodiscard]] status_t decodeLookupReply(const uint8_t* body, size_t size, EndpointRef* ref);

struct RegisterRequest {
    String16 name;
    uint32_t handle = 0;
    std::string address;
};
void encodeRegisterRequest(std::vector<uint8_t>* out, const RegisterRequest& request);
[[nodiscard]] status_t decodeRegisterRequest(const uint8_t* body, size_t size, RegisterRequest* request);

// LIST: the request carries the last name already received (empty to start
// at the beginning); the reply a count, a "more" flag and the names.
struct ListReply {
    Vector<String16> names;
    bool more = false;
};
void encodeListReply(std::vector<uint8_t>* out, const ListReply& reply);
[[nodiscard]] status_t decodeListReply(const uint8_t* body, size_t size, ListReply* reply);

// LIST_ENTRIES: the request is LIST's (a cursor); the reply a "more" flag,
// a count and, per name, the name followed by the fields of a LOOKUP reply.
struct ListEntry {
    String16 name;
    EndpointRef ref;
};
struct ListEntriesReply {
    std::vector<ListEntry> entries;
    bool more = false;
};
// The smallest entry: an empty name, handle, pid, uid and a 1-byte address.
inline constexpr size_t kMinListEntrySize = 4 + 12 + 4 + 1;
// The bytes an entry takes in a reply body.
size_t listEntrySize(const String16& name, const EndpointRef& ref);
// The reply is written in two steps, so that the registry can encode from
// its table without copying it: the head, then each entry.
void encodeListEntriesHead(std::vector<uint8_t>* out, bool more, uint32_t count);
void encodeListEntry(std::vector<uint8_t>* out, const String16& name, const EndpointRef& ref);
[[nodiscard]] status_t decodeListEntriesReply(const uint8_t* body, size_t size, ListEntriesReply* reply);

}  // namespace quarnel::wire
