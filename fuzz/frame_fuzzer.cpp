// SPDX-License-Identifier: Apache-2.0
// Fuzzes the transport's frame decoder with arbitrary bytes as the stream a
// peer sends, two ways: the buffer decoder (wire::nextFrame) over the whole
// stream, and a real ServerConnection reading the same bytes from a socket
// in small pieces, as a server would.
//
// Properties:
//   - a frame found is exactly its header plus bodySize bytes, bodySize is
//     within its type's limit, and re-encoding the header gives the same bytes;
//   - "not enough data" is only said of a stream that ends inside a frame
//     whose header is valid (or inside the header);
//   - every registry body that decodes encodes back to the same bytes;
//   - the ServerConnection hands over exactly the frames the buffer decoder
//     finds, in order, however the bytes are split, and then closes for the
//     same reason (bytes that are no frame) or at the end of the stream.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/transport/server_connection.h"
#include "platform/wire/wire.h"

namespace {

using namespace quarnel;
using Bytes = std::vector<uint8_t>;

struct Frame {
    wire::FrameType type;
    uint32_t id;
    Bytes body;
    friend bool operator==(const Frame&, const Frame&) = default;
};

bool sameBytes(const Bytes& encoded, const uint8_t* body, size_t size) {
    return encoded.size() == size && (size == 0 || std::memcmp(encoded.data(), body, size) == 0);
}

// Every registry body that decodes must encode back to the same bytes.
void checkBodies(const uint8_t* body, size_t size) {
    String16 name;
    if (wire::decodeName(body, size, &name) == OK) {
        FUZZ_CHECK(name.size() <= kMaxServiceNameLength);
        Bytes again;
        wire::encodeName(&again, name);
        FUZZ_CHECK(sameBytes(again, body, size));
    }
    wire::EndpointRef ref;
    if (wire::decodeLookupReply(body, size, &ref) == OK) {
        FUZZ_CHECK(ref.pid > 0 && ref.handle != 0 && !ref.address.empty());
        FUZZ_CHECK(ref.address.size() <= wire::kMaxEndpointAddressSize);
        Bytes again;
        wire::encodeLookupReply(&again, ref);
        FUZZ_CHECK(sameBytes(again, body, size));
    }
    wire::RegisterRequest request;
    if (wire::decodeRegisterRequest(body, size, &request) == OK) {
        Bytes again;
        wire::encodeRegisterRequest(&again, request);
        FUZZ_CHECK(sameBytes(again, body, size));
    }
    wire::ListReply list;
    if (wire::decodeListReply(body, size, &list) == OK) {
        Bytes again;
        wire::encodeListReply(&again, list);
        FUZZ_CHECK(sameBytes(again, body, size));
    }
    wire::ListEntriesReply entries;
    if (wire::decodeListEntriesReply(body, size, &entries) == OK) {
        Bytes again;
        wire::encodeListEntriesHead(&again, entries.more,
                                    static_cast<uint32_t>(entries.entries.size()));
        for (const wire::ListEntry& entry : entries.entries) {
            FUZZ_CHECK(entry.ref.pid > 0 && entry.ref.handle != 0 && !entry.ref.address.empty());
            wire::encodeListEntry(&again, entry.name, entry.ref);
        }
        FUZZ_CHECK(sameBytes(again, body, size));
    }
}

// A TRANSACT or REPLY frame that decodes is encoded again to the same bytes.
void checkFrame(const wire::FrameView& frame, const uint8_t* bytes, size_t size) {
    Bytes again;
    wire::Transaction transaction;
    if (wire::decodeTransact(frame, &transaction) == OK) {
        FUZZ_CHECK(wire::encodeTransactHead(&again, frame.header.id, transaction) == OK);
        again.insert(again.end(), transaction.data, transaction.data + transaction.dataSize);
        FUZZ_CHECK(sameBytes(again, bytes, size));
    }
    wire::ReplyView reply;
    if (wire::decodeReply(frame, &reply) == OK) {
        Bytes payload(reply.payload, reply.payload + reply.payloadSize);
        if (!reply.message.empty()) FUZZ_CHECK(wire::encodeErrorMessage(&payload, reply.message) == OK);
        FUZZ_CHECK(wire::encodeReply(&again, frame.header.id, reply.status, payload.data(),
                                     payload.size()) == OK);
        FUZZ_CHECK(sameBytes(again, bytes, size));
    }
}

// The frames of `data` as the buffer decoder finds them, and the status it
// ends on: OK (the stream ends between frames), ERR_NOT_ENOUGH_DATA (inside
// one), or the fault of bytes that are no frame.
[[nodiscard]] status_t decodeStream(const uint8_t* data, size_t size, std::vector<Frame>* frames) {
    size_t offset = 0;
    while (offset < size) {
        const uint8_t* at = data + offset;
        const size_t left = size - offset;
        wire::FrameView frame;
        size_t consumed = 0;
        const status_t status = wire::nextFrame(at, left, &frame, &consumed);
        if (status == ERR_NOT_ENOUGH_DATA) {
            wire::FrameHeader header;
            if (left >= wire::kHeaderSize) {
                FUZZ_CHECK(wire::decodeHeader(at, left, &header) == OK);
                FUZZ_CHECK(wire::kHeaderSize + header.bodySize > left);
            }
            return status;
        }
        if (status != OK) {
            FUZZ_CHECK(status == ERR_PROTOCOL || status == ERR_TOO_LARGE);
            return status;
        }
        FUZZ_CHECK(frame.header.bodySize <= wire::maxBodySize(frame.header.type));
        FUZZ_CHECK(consumed == wire::kHeaderSize + frame.header.bodySize);
        FUZZ_CHECK(consumed <= left);
        FUZZ_CHECK(frame.body == at + wire::kHeaderSize);

        Bytes again;
        const size_t start = wire::beginFrame(&again, frame.header.type, frame.header.id);
        again.insert(again.end(), frame.body, frame.body + frame.header.bodySize);
        FUZZ_CHECK(wire::finishFrame(&again, start) == OK);
        FUZZ_CHECK(sameBytes(again, at, consumed));

        checkBodies(frame.body, frame.header.bodySize);
        checkFrame(frame, at, consumed);
        frames->push_back(
            Frame{frame.header.type, frame.header.id,
                  Bytes(frame.body, frame.body + frame.header.bodySize)});
        offset += consumed;
    }
    return OK;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

// Does for `connection` what a server does while its peer reads every
// reply: reads while it may and serves each whole request in turn, until
// nothing is left to do. OK while the connection stays usable, else the
// status it is closed with (ERR_DEAD_OBJECT once the peer's stream ended).
status_t serveAll(ServerConnection& connection, int peer, const ServerConnection::FrameHandler& handler,
                  ServerScratch* scratch) {
    for (;;) {
        uint8_t sink[4096];
        while (recv(peer, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
        status_t status = connection.wantsWrite() ? connection.flush() : OK;
        if (status == OK && connection.canServe()) {
            status = connection.serveNext(handler, scratch);
            if (status == OK) continue;
        }
        if (status != OK) return status;
        if (connection.finished()) return ERR_DEAD_OBJECT;
        if (connection.wantsWrite()) continue;
        if (!connection.wantsRead() || !readable(connection.fd())) return OK;
        bool served = false;
        status = connection.receive(handler, scratch, &served);
        if (status != OK) return status;
    }
}

// Sends `data` over a socket pair in pieces of varying size and lets a
// ServerConnection read it. Returns the status the connection closed with.
[[nodiscard]] status_t serveStream(const uint8_t* data, size_t size, std::vector<Frame>* frames) {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    UniqueFd peer(pair[0]);
    ServerConnection connection(UniqueFd(pair[1]), PeerCredentials{});
    ServerScratch scratch;
    const ServerConnection::FrameHandler handler = [frames](const wire::FrameView& frame,
                                                            Bytes*) {
        frames->push_back(
            Frame{frame.header.type, frame.header.id,
                  Bytes(frame.body, frame.body + frame.header.bodySize)});
        return Outcome::reply(OK);
    };

    // Piece sizes follow the data itself, so the fuzzer steers the splits.
    size_t offset = 0;
    size_t piece = 0;
    status_t status = OK;
    while (offset < size && status == OK) {
        const size_t length = std::min<size_t>(size - offset, 1 + data[piece++ % size] % 64);
        FUZZ_CHECK(send(peer.get(), data + offset, length, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(length));
        offset += length;
        status = serveAll(connection, peer.get(), handler, &scratch);
    }
    if (status == OK) {
        shutdown(peer.get(), SHUT_WR);
        status = serveAll(connection, peer.get(), handler, &scratch);
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Frame> decoded;
    const status_t end = decodeStream(data, size, &decoded);

    std::vector<Frame> served;
    const status_t closed = serveStream(data, size, &served);
    FUZZ_CHECK(served == decoded);
    if (end == OK || end == ERR_NOT_ENOUGH_DATA) {
        FUZZ_CHECK(closed == ERR_DEAD_OBJECT);
    } else {
        FUZZ_CHECK(closed == end);
    }
    return 0;
}
