// SPDX-License-Identifier: Apache-2.0
#include "platform/rendezvous/bridge_link.h"

#include <cerrno>
#include <sys/auxv.h>
#include <sys/socket.h>

#include "platform/base/child_process.h"
#include "platform/base/system_status.h"
#include "platform/rendezvous/registry_address.h"

namespace quarnel {
namespace {

// Where a setuid, setgid or capable process looks its commands up, and
// the PATH its children get: never the caller's, who could put a program of
// theirs first.
constexpr char kSecurePath[] = "/usr/bin:/bin";

// Starts `argv` with `fd` as its standard input and output. The child gets
// an empty signal mask and SIGPIPE at its default, whatever this process
// chose for itself; its standard error is ours.
status_t spawnWithStdio(const std::vector<std::string>& argv, int fd, pid_t* pid) {
    SpawnOptions options;
    options.argv = argv;
    if (getauxval(AT_SECURE) != 0) {
        options.argv[0] = findProgram(argv[0], kSecurePath);
        options.environment = environmentWith({std::string("PATH=") + kSecurePath});
    }
    options.stdinFd = fd;
    options.stdoutFd = fd;
    SpawnedProcess spawned;
    if (spawnProcess(options, &spawned) != OK) return ERR_UNREACHABLE;
    *pid = spawned.pid;
    return OK;
}

}  // namespace

status_t BridgeLink::start(const std::string& address, sp<BridgeLink>* link) {
    std::vector<std::string> argv;
    if (status_t status = bridgeCommand(address, &argv); status != OK) return status;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return statusFromErrno(errno, ERR_NO_MEMORY);
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    auto made = sp<BridgeLink>::make();
    if (status_t status = spawnWithStdio(argv, theirs.get(), &made->child_); status != OK) {
        return status;
    }
    made->attach(std::move(ours));
    made->address_ = address;
    *link = made;
    return OK;
}

status_t BridgeLink::connectEndpoint(const std::string& endpoint, pid_t ownerPid, Deadline deadline,
                                     sp<BridgeLink>* session, UniqueFd* stream) {
    if (address_.empty()) return ERR_DEAD_OBJECT;
    {
        // The first endpoint a session reaches takes that session over when
        // nothing else is owed on it, so that a client that looks up one
        // name and calls it (quarnel call) starts one bridge, not two.
        std::unique_lock lock(mutex_);
        if (spare_ && channel_.isOpen() && !channel_.owesAny()) {
            spare_ = false;
            const status_t status = connectLocked(endpoint, ownerPid, deadline, stream);
            if (status == OK) {
                handedOver_ = true;
                *session = sp<BridgeLink>(this);
                return OK;
            }
            // A refusal leaves the session as it was, with the registry's.
            if (channel_.isOpen()) return status;
        }
    }
    sp<BridgeLink> made;
    if (status_t status = start(address_, &made); status != OK) {
        return status == ERR_UNREACHABLE ? ERR_DEAD_OBJECT : status;
    }
    std::lock_guard lock(made->mutex_);
    made->spare_ = false;
    if (status_t status = made->connectLocked(endpoint, ownerPid, deadline, stream); status != OK) {
        return status;
    }
    *session = made;
    return OK;
}

status_t BridgeLink::connectLocked(const std::string& endpoint, pid_t ownerPid, Deadline deadline,
                                   UniqueFd* stream) {
    const uint32_t id = channel_.nextId();
    std::vector<uint8_t> frame;
    if (status_t status = wire::encodeConnect(&frame, id, wire::Connect{endpoint, ownerPid}); status != OK) {
        return status;
    }
    const iovec part{frame.data(), frame.size()};
    ReceivedReply reply;
    if (status_t status = exchange(&part, 1, id, deadline, &reply); status != OK) return status;
    if (reply.status != OK) return reply.status;
    *stream = channel_.release();
    return OK;
}

bool BridgeLink::handedOver() {
    std::lock_guard lock(mutex_);
    return handedOver_;
}

BridgeLink::~BridgeLink() {
    channel_.close();
    if (child_ <= 0) return;
    // The bridge sees the end of its input and exits, and the command (ssh)
    // with it: it normally takes a round trip.
    (void)stopChild(child_, kCloseGrace, 0);
}

bool BridgeLink::stillOwed(uint32_t id) {
    std::lock_guard lock(mutex_);
    return channel_.isOpen() && channel_.owes(id);
}

void BridgeLink::attach(UniqueFd fd) {
    std::lock_guard lock(mutex_);
    channel_.adopt(std::move(fd));
    channel_.allowLateReplies();
}

int BridgeLink::fd() {
    std::lock_guard lock(mutex_);
    // The session is the watch's from now on.
    spare_ = false;
    return channel_.fd();
}

bool BridgeLink::isOpen() {
    std::lock_guard lock(mutex_);
    return channel_.isOpen();
}

status_t BridgeLink::exchange(const iovec* parts, int count, uint32_t id, Deadline deadline,
                              ReceivedReply* reply) {
    wire::ReplyView view;
    if (status_t status = channel_.roundTrip(parts, count, id, deadline, &view); status != OK) {
        return status;
    }
    reply->status = view.status;
    reply->payload.assign(view.payload, view.payload + view.payloadSize);
    reply->message = view.message;
    return OK;
}

status_t BridgeLink::request(wire::FrameType type, const std::vector<uint8_t>& body,
                             Deadline deadline, ReceivedReply* reply) {
    std::lock_guard lock(mutex_);
    const uint32_t id = channel_.nextId();
    std::vector<uint8_t> frame;
    if (status_t status = wire::encodeFrame(&frame, type, id, body.data(), body.size());
        status != OK) {
        return status;
    }
    const iovec part{frame.data(), frame.size()};
    return exchange(&part, 1, id, deadline, reply);
}

status_t BridgeLink::transact(const std::string& endpoint, pid_t ownerPid,
                              const wire::Transaction& transaction, Deadline deadline,
                              ReceivedReply* reply, uint32_t* sentId) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // The bridge gives up when the caller does, so that a hung service
    // holds neither side longer than the caller's deadline.
    const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ERR_TIMED_OUT;
    const wire::TransactTo request{endpoint, ownerPid,
                                   static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)),
                                   transaction};
    std::lock_guard lock(mutex_);
    const uint32_t id = channel_.nextId();
    if (sentId != nullptr) *sentId = id;
    std::vector<uint8_t> head;
    if (status_t status = wire::encodeTransactToHead(&head, id, request); status != OK) {
        return status;
    }
    const iovec parts[2] = {
        {head.data(), head.size()},
        {const_cast<uint8_t*>(transaction.data), transaction.dataSize},
    };
    return exchange(parts, transaction.dataSize > 0 ? 2 : 1, id, deadline, reply);
}

}  // namespace quarnel
