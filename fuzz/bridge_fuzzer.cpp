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
// registry request, REGISTER, nor a well-formed TRANSACT_TO or CONNECT. After
// a CONNECT the frames are the endpoint connection's, which pass when
// isEndpointFrame() takes them.
//
// As the whole input of a running bridge: its registry and an endpoint
// accept connections and never answer, so every request forwarded stays
// outstanding, and the client has sent the bytes and gone. The bridge ends,
// at the client's hang-up or at a frame it refuses, with requests
// outstanding; it must end with 0 or 1 and tear down without touching
// anything freed (the sanitizers watch).
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge/bridge.h"
#include "fuzz/fuzz_check.h"
#include "platform/binder.h"
#include "platform/rendezvous/bridge_link.h"
#include "platform/transport/connection.h"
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
                            ((type == wire::FrameType::TransactTo || type == wire::FrameType::Connect) &&
                             status == OK);
        FUZZ_CHECK((status == OK) == passes);
        if (status == OK && kind == bridge::RequestKind::Connect) {
            // The endpoint's frames from here on: each passes or ends the bridge.
            for (used += consumed; wire::nextFrame(data + used, size - used, &frame, &consumed) == OK;
                 used += consumed) {
                const bool endpointFrame = bridge::isEndpointFrame(frame);
                FUZZ_CHECK(!endpointFrame || frame.header.type == wire::FrameType::Transact ||
                           frame.header.type == wire::FrameType::Release ||
                           frame.header.type == wire::FrameType::Dead ||
                           frame.header.type == wire::FrameType::Reply);
                if (!endpointFrame) return;
            }
            return;
        }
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

UniqueFd listenAt(const std::string& path) {
    UnixAddress address;
    FUZZ_CHECK(makeUnixAddress(path, &address) == OK);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    FUZZ_CHECK(fd && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0 &&
               listen(fd.get(), 64) == 0);
    return fd;
}

// A registry and an endpoint named "endpoint" in a folder of their own,
// listening and never answering; made once per process.
struct SilentPeers {
    SilentPeers() {
        char made[] = "/tmp/quarnel-bridge-fuzz.XXXXXX";
        FUZZ_CHECK(mkdtemp(made) != nullptr);
        folder = made;
        registry = listenAt(folder + "/registry");
        endpoint = listenAt(folder + "/endpoint");
        quiet.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
        stderrCopy.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        // The bridge's own messages go nowhere; a sanitizer's report still
        // reaches the real standard error.
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(stderrCopy.get())));
    }
    ~SilentPeers() {
        unlink((folder + "/registry").c_str());
        unlink((folder + "/endpoint").c_str());
        rmdir(folder.c_str());
    }
    SilentPeers(const SilentPeers&) = delete;
    SilentPeers& operator=(const SilentPeers&) = delete;

    std::string folder;
    UniqueFd registry;
    UniqueFd endpoint;
    UniqueFd quiet;  // /dev/null: standard error while the bridge runs
    UniqueFd stderrCopy;
};

SilentPeers& silentPeers() {
    static SilentPeers peers;
    return peers;
}

// Closes the connections the bridge made, so the backlog never fills.
void drain(int listener) {
    for (;;) {
        UniqueFd accepted(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) return;
    }
}

// The bytes with every TRANSACT_TO's and CONNECT's owner pid set to this process's, which
// owns the silent endpoint (and the registry); the rest as it is.
Bytes withOurPid(const uint8_t* data, size_t size) {
    Bytes out;
    size_t used = 0;
    for (;;) {
        wire::FrameView frame;
        size_t consumed = 0;
        if (wire::nextFrame(data + used, size - used, &frame, &consumed) != OK) break;
        wire::TransactTo request;
        wire::Connect connect;
        if (frame.header.type == wire::FrameType::Connect && wire::decodeConnect(frame, &connect) == OK) {
            connect.ownerPid = getpid();
            FUZZ_CHECK(wire::encodeConnect(&out, frame.header.id, connect) == OK);
        } else if (frame.header.type == wire::FrameType::TransactTo &&
                   wire::decodeTransactTo(frame, &request) == OK) {
            request.ownerPid = getpid();
            FUZZ_CHECK(wire::encodeTransactToHead(&out, frame.header.id, request) == OK);
            out.insert(out.end(), request.transaction.data,
                       request.transaction.data + request.transaction.dataSize);
        } else {
            out.insert(out.end(), data + used, data + used + consumed);
        }
        used += consumed;
    }
    out.insert(out.end(), data + used, data + size);
    return out;
}

void asBridgeTornDown(const uint8_t* data, size_t size) {
    SilentPeers& peers = silentPeers();
    const Bytes input = withOurPid(data, size);
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    UniqueFd near(ends[0]);
    UniqueFd farIn(ends[1]);
    UniqueFd farOut(fcntl(farIn.get(), F_DUPFD_CLOEXEC, 0));
    FUZZ_CHECK(static_cast<bool>(farOut));
    for (size_t sent = 0; sent < input.size();) {
        const ssize_t n = send(near.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        FUZZ_CHECK(n > 0);
        sent += static_cast<size_t>(n);
    }
    near.reset();
    dup2(peers.quiet.get(), STDERR_FILENO);
    int status = 0;
    {
        bridge::Bridge bridge(peers.folder + "/registry", farIn.get(), farOut.get());
        status = bridge.run();
    }
    dup2(peers.stderrCopy.get(), STDERR_FILENO);
    FUZZ_CHECK(status == 0 || status == 1);
    drain(peers.registry.get());
    drain(peers.endpoint.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The bridge writes to a client that has gone: a failed write, not a
    // signal, as in quarnel-bridge itself.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;  // what a socket buffer holds without a reader
    asFarSide(data, size);
    asBridgeInput(data, size);
    asBridgeTornDown(data, size);
    return 0;
}
