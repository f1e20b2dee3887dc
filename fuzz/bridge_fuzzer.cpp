// SPDX-License-Identifier: Apache-2.0
// Fuzzes both directions of a bridge's stream with arbitrary bytes.
//
// As the far side's output, read by the client: a BridgeLink over a
// socketpair whose other end has sent the bytes and then closed, asked for a
// PING, a LOOKUP, a listing page and a transaction, as a client would.
// Properties: every request ends (the stream's end answers what is left),
// with OK or a transport status; a decoded LOOKUP reply names a usable
// endpoint; a transaction's reply prints as one line of safe text.
//
// As the bridge's input: the frames cut from the bytes are classified as
// the bridge classifies them; a TRANSACT_TO that decodes encodes back to the
// same bytes, and what the bridge refuses is exactly what is neither a
// registry request, REGISTER, nor a well-formed TRANSACT_TO.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge/bridge.h"
#include "fuzz/fuzz_check.h"
#include "platform/rendezvous/bridge_link.h"
#include "platform/text_output.h"

namespace {

using namespace quarnel;
using Bytes = std::vector<uint8_t>;

bool isTransportStatus(status_t status) {
    return status == OK || status == ERR_DEAD_OBJECT || status == ERR_PROTOCOL ||
           status == ERR_TIMED_OUT;
}

void asFarSide(const uint8_t* data, size_t size) {
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    UniqueFd peer(ends[1]);
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = send(peer.get(), data + sent, size - sent, MSG_NOSIGNAL);
        FUZZ_CHECK(n > 0);
        sent += static_cast<size_t>(n);
    }
    shutdown(peer.get(), SHUT_WR);
    auto link = sp<BridgeLink>::make();
    link->attach(UniqueFd(ends[0]));
    const Deadline deadline = Clock::now() + std::chrono::seconds(5);

    ReceivedReply reply;
    FUZZ_CHECK(isTransportStatus(link->request(wire::FrameType::Ping, {}, deadline, &reply)));
    Bytes name;
    wire::encodeName(&name, String16("echo"));
    if (link->request(wire::FrameType::Lookup, name, deadline, &reply) == OK && reply.status == OK) {
        wire::EndpointRef ref;
        if (wire::decodeLookupReply(reply.payload.data(), reply.payload.size(), &ref) == OK) {
            FUZZ_CHECK(ref.pid > 0 && ref.handle != 0 && !ref.address.empty());
        }
    }
    Bytes cursor;
    wire::encodeName(&cursor, String16());
    if (link->request(wire::FrameType::ListEntries, cursor, deadline, &reply) == OK && reply.status == OK) {
        wire::ListEntriesReply page;
        (void)wire::decodeListEntriesReply(reply.payload.data(), reply.payload.size(), &page);
    }
    const uint8_t request[] = {1, 0, 0, 0, 7, 0, 0, 0};
    const status_t status =
        link->transact("endpoint", 42, wire::Transaction{1, 3, 0, request, sizeof(request)}, deadline, &reply);
    FUZZ_CHECK(isTransportStatus(status));
    if (status == OK) {
        Parcel parcel;
        if (reply.status != OK) {
            parcel.setError(reply.status);
        } else if (parcel.setData(reply.payload.data(), reply.payload.size()) != OK) {
            parcel.setError(ERR_TOO_LARGE);
        }
        StringTextOutput out;
        parcel.print(out, 0);
        FUZZ_CHECK(quarnel::fuzz::isSafeText(out.text(), /*lines=*/false));
    }
    // Every failure above closes the stream: nothing more is read from it.
    if (!link->isOpen()) {
        FUZZ_CHECK(link->request(wire::FrameType::Ping, {}, deadline, &reply) == ERR_DEAD_OBJECT);
    }
}

void asBridgeInput(const uint8_t* data, size_t size) {
    size_t used = 0;
    for (;;) {
        wire::FrameView frame;
        size_t consumed = 0;
        if (wire::nextFrame(data + used, size - used, &frame, &consumed) != OK) return;
        bridge::RequestKind kind{};
        wire::TransactTo transaction;
        const status_t status = bridge::classify(frame, &kind, &transaction);
        const wire::FrameType type = frame.header.type;
        const bool passes = type == wire::FrameType::Ping || type == wire::FrameType::Lookup ||
                            type == wire::FrameType::List || type == wire::FrameType::ListEntries ||
                            type == wire::FrameType::Register || type == wire::FrameType::Watch ||
                            (type == wire::FrameType::TransactTo && status == OK);
        FUZZ_CHECK((status == OK) == passes);
        if (status == OK && kind == bridge::RequestKind::Transaction) {
            FUZZ_CHECK(transaction.ownerPid > 0 && !transaction.endpoint.empty());
            Bytes again;
            FUZZ_CHECK(wire::encodeTransactToHead(&again, frame.header.id, transaction) == OK);
            again.insert(again.end(), transaction.transaction.data,
                         transaction.transaction.data + transaction.transaction.dataSize);
            FUZZ_CHECK(again.size() == consumed && std::memcmp(again.data(), data + used, consumed) == 0);
        }
        if (status != OK) return;  // the bridge stops here
        used += consumed;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;  // what a socket buffer holds without a reader
    asFarSide(data, size);
    asBridgeInput(data, size);
    return 0;
}
