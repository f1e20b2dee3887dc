// SPDX-License-Identifier: Apache-2.0
// BridgeLink: the client's end of a session with a quarnel-bridge. The
// command of an ssh:// or exec: address runs as a child process whose
// standard input and output are one end of a socketpair; its standard error
// stays the caller's, so whatever ssh says reaches the user unchanged.
// Registry requests and transactions (TRANSACT_TO) all travel over that one
// stream, taking turns; the bridge answers by id, and a reply that comes
// after its caller gave up is dropped (ClientChannel::allowLateReplies).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

#include "platform/refbase.h"
#include "platform/strings.h"
#include "platform/transport/connection.h"
#include "platform/wire/wire.h"

namespace quarnel {

// A reply copied out of the stream, so that the stream may move on.
struct ReceivedReply {
    status_t status = OK;
    std::vector<uint8_t> payload;
    String16 message;
};

class BridgeLink final : public RefBase {
public:
    BridgeLink() = default;

    // Starts the command of `address` (see bridgeCommand()). ERR_BAD_VALUE
    // for an address that does not parse; ERR_UNREACHABLE when the command
    // cannot be started. Whether a bridge answers is for the first request
    // to tell.
    [[nodiscard]] static status_t start(const std::string& address, sp<BridgeLink>* link);

    // Closes the stream, which ends the bridge and so the command, and
    // reaps the child: it gets kCloseGrace to exit by itself, then SIGKILL.
    ~BridgeLink() override;

    // Sends one frame of `type` with `body` and waits until `deadline` for
    // its reply. Returns the transport's failure (ERR_DEAD_OBJECT when the
    // session ended, ERR_TIMED_OUT, ERR_PROTOCOL), else OK with `reply`
    // filled.
    [[nodiscard]] status_t request(wire::FrameType type, const std::vector<uint8_t>& body,
                                   Deadline deadline, ReceivedReply* reply);
    // A TRANSACT_TO for the endpoint `endpoint` owned by `ownerPid`; `id`
    // (optional) receives the request's id.
    [[nodiscard]] status_t transact(const std::string& endpoint, pid_t ownerPid,
                                    const wire::Transaction& transaction, Deadline deadline,
                                    ReceivedReply* reply, uint32_t* id = nullptr);
    // A session made the connection to the endpoint `endpoint` owned by
    // `ownerPid` (CONNECT): this link's own session the first time, when
    // no reply is owed on it (it then carries no more requests: isOpen()
    // is false, handedOver() true, and the registry starts a new session
    // when it needs one), else a session of its own on a new bridge of the
    // same address. `*session` holds the bridge's process, `*stream` the
    // stream, which from then on carries the endpoint connection's frames
    // as a socket would. The bridge's status when it refused (ERR_DEAD_OBJECT: nothing
    // listens there; ERR_PERMISSION_DENIED: another owner), else the
    // transport's; ERR_DEAD_OBJECT for a link that was attached rather
    // than started.
    [[nodiscard]] status_t connectEndpoint(const std::string& endpoint, pid_t ownerPid,
                                           Deadline deadline, sp<BridgeLink>* session,
                                           UniqueFd* stream);
    // Whether this link's session became an endpoint's connection.
    bool handedOver();
    // The bridge command's process (-1 for an attached stream).
    pid_t child() const { return child_; }

    // Whether the answer to request `id`, given up at its deadline, has not
    // come yet (while the session lasts).
    bool stillOwed(uint32_t id);

    // Uses a stream opened elsewhere instead of a child's (tests, fuzzing).
    void attach(UniqueFd fd);

    bool isOpen();
    // The stream's descriptor, for a reader that takes the whole session
    // over once its requests are done (a name watch); -1 when closed.
    int fd();

    static constexpr std::chrono::milliseconds kCloseGrace{1000};

private:
    [[nodiscard]] status_t connectLocked(const std::string& endpoint, pid_t ownerPid,
                                         Deadline deadline, UniqueFd* stream);
    [[nodiscard]] status_t exchange(const iovec* parts, int count, uint32_t id, Deadline deadline,
                                    ReceivedReply* reply);

    std::mutex mutex_;
    ClientChannel channel_;
    pid_t child_ = -1;
    // The address it was started for, to start endpoint sessions alike.
    std::string address_;
    // The session may still become an endpoint's connection; and it did.
    bool spare_ = true;
    bool handedOver_ = false;
};

}  // namespace quarnel
