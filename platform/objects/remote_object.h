// SPDX-License-Identifier: Apache-2.0
// The client side of objects in other processes: RemoteObject, the IBinder
// that lookupService() returns, and the connection to a service process that
// all such objects of one process share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

#include "platform/object.h"
#include "platform/rendezvous/bridge_link.h"
#include "platform/transport/connection.h"
#include "platform/wire/wire.h"

namespace quarnel {

// One connection to one service process, made on the first transaction and
// made again after it broke. Transactions on it take turns; the wait for a
// turn counts against each one's deadline. With a bridge link, the
// transactions go over the bridge's session instead, naming the endpoint;
// the bridge keeps the connection.
//
// An endpoint that let a transaction time out is hung: within a process it
// is not waited on again until it shows that it serves again, so a stopped
// service costs a caller one deadline, not one per call or per name
// (`quarnel list`). The timed-out connection is closed at once (the service
// sees its caller go, and drops a reply it deferred for it); a probe, the
// interface query on a connection of its own, tells when the service
// answers again or closes. Over a bridge, the endpoint is hung until the
// bridge's late answer to the transaction has come.
class EndpointConnection final : public RefBase {
public:
    EndpointConnection(std::string address, pid_t ownerPid, sp<BridgeLink> link = nullptr)
        : address_(std::move(address)), ownerPid_(ownerPid), link_(std::move(link)) {}

    // Sends one TRANSACT frame and waits for its reply, at most until the
    // call deadline. See RemoteObject::invoke for the results.
    [[nodiscard]] status_t transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags);

    // The same transaction (flags 0) to several objects of this endpoint:
    // the requests are sent together and the replies taken together, in
    // batches of up to ClientChannel::kMaxPipelinedBytes, each batch within
    // one call deadline. `replies[i]` gets the reply to `handles[i]`, as
    // transact() would fill it; a failure fails the replies not yet taken.
    void transactEach(const std::vector<uint32_t>& handles, uint32_t code, const Parcel& request,
                      const std::vector<Parcel*>& replies);

    const std::string& address() const { return address_; }
    pid_t ownerPid() const { return ownerPid_; }
    // Whether the endpoint is reached through a bridge's session.
    bool bridged() const { return link_ != nullptr; }
    // Whether a transaction timed out and the endpoint has shown no sign of
    // life since: its transactions then fail with ERR_TIMED_OUT at once
    // instead of waiting out another deadline.
    bool hung() const { return hung_.load(std::memory_order_relaxed); }

private:
    [[nodiscard]] status_t connectLocked(Deadline deadline);
    // Sends the probe after a transaction on `handle` timed out.
    void probeLocked(uint32_t handle);
    // Whether the probe is still unanswered; the first call after it waits
    // for it a little (kProbeGrace, within its `deadline`).
    bool stillStalledLocked(Deadline deadline);
    [[nodiscard]] status_t transactOverLinkLocked(uint32_t handle, uint32_t code, const Parcel& request,
                                                  Parcel* reply, uint32_t flags, Deadline deadline);

    std::timed_mutex mutex_;
    const std::string address_;
    const pid_t ownerPid_;
    const sp<BridgeLink> link_;
    ClientChannel channel_;
    // The probe's connection, while hung, and whether a call waited for it.
    UniqueFd stalled_;
    bool probeWaited_ = false;
    // Over a bridge: the id of the transaction that timed out, while the
    // link still owes its answer (0: none).
    uint32_t stalledId_ = 0;
    std::atomic<bool> hung_{false};
};

// The shared connection to the service process at `ref`'s endpoint. A
// process keeps one per endpoint (address and owner pid) and bridge link
// (null for none), so a listing of many names served by a few processes
// opens a few connections.
sp<EndpointConnection> endpointConnection(const wire::EndpointRef& ref,
                                          const sp<BridgeLink>& link = nullptr);

class RemoteObject final : public IBinder {
public:
    RemoteObject(sp<EndpointConnection> connection, uint32_t handle)
        : connection_(std::move(connection)), handle_(handle) {}

    // Sends the transaction to the service process and waits for the reply.
    // Returns the service's status, or the transport's failure:
    //   ERR_BAD_VALUE          the request holds object references, or flags
    //                          are not 0 (refused before anything is sent);
    //   ERR_DEAD_OBJECT        the service process is gone, or closed the
    //                          connection, before the reply came;
    //   ERR_TIMED_OUT          the call deadline passed (callTimeout());
    //   ERR_PERMISSION_DENIED  the endpoint belongs to another process than
    //                          the one that registered the name;
    //   ERR_PROTOCOL           the service broke the wire protocol.
    // On any failure the reply is empty with its error state set to the
    // status. A successful reply holds the bytes the service sent, which
    // every read checks; they are not required to form whole entries.
    [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) override;

    uint32_t handle() const { return handle_; }
    const sp<EndpointConnection>& connection() const { return connection_; }

private:
    sp<EndpointConnection> connection_;
    const uint32_t handle_;
};

}  // namespace quarnel
