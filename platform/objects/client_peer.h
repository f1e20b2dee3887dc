// SPDX-License-Identifier: Apache-2.0
// ClientPeer: a service host's connection from one client, with everything
// that connection carries besides the requests the host serves: the
// objects passed over it both ways, the death watches of the client's
// objects, the host's calls to those objects in flight, and the replies
// the host deferred. The proxies of the client's objects are RemoteObjects
// over it, and may be used and let go on any thread, also after the host
// is gone; the rest is the host's, on its loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "platform/base/clock.h"
#include "platform/object.h"
#include "platform/objects/host_calls.h"
#include "platform/objects/passing.h"
#include "platform/objects/peer.h"
#include "platform/objects/reply_slot.h"
#include "platform/transport/call_table.h"
#include "platform/wire/wire.h"

namespace quarnel {

class ClientPeer final : public Peer {
public:
    // What the client connections of one host share with it; it may
    // outlive the host. The functions run on the loop, from work posted to
    // the mailbox, which runs only while the host lives.
    struct Host {
        std::shared_ptr<Mailbox> mailbox;
        // The thread in run(), which must not wait for a client's answer.
        std::atomic<std::thread::id> loopThread{};
        // A call to the client's object `number`, as invokeAsync() makes it.
        std::function<status_t(ClientPeer&, uint32_t number, uint32_t code, const Parcel&, Deadline,
                               ReplyCallback)>
            call;
        // Writes whole unanswered frames (RELEASE, DEAD) to the client.
        std::function<void(ClientPeer&, const std::vector<uint8_t>& frames)> send;
    };

    ClientPeer(std::shared_ptr<Host> host, uint64_t connection, uid_t uid);

    // Peer, from any thread. transact() waits for the loop, so on the
    // loop's own thread it fails at once with ERR_BAD_VALUE (invokeAsync()
    // is the way there). The generation of the client's objects is the id
    // of the connection's table, which lasts as long as the connection.
    [[nodiscard]] status_t transact(uint32_t handle, uint32_t code, const Parcel& request,
                                    Parcel* reply, uint32_t flags, Deadline deadline,
                                    uint64_t generation) override;
    void dropped(uint32_t number, uint64_t generation, const IBinder* proxy) override;
    [[nodiscard]] bool watchDeath(uint64_t generation, uint32_t number, uint64_t id) override;
    void unwatchDeath(uint64_t id) override;

    uint64_t connection() const { return connection_; }
    uid_t uid() const { return uid_; }
    bool ofHost(const Host* host) const { return host_.get() == host; }

    // The rest runs on the host's loop.

    // The objects passed over the connection, counted (see PassedObjects).
    // `exportLimit`, `importLimit`: what the host's other connections leave
    // of its shares.
    [[nodiscard]] status_t encode(const Parcel& parcel, std::vector<uint8_t>* wire, size_t exportLimit);
    [[nodiscard]] status_t decode(const uint8_t* data, size_t size, Parcel* out,
                                  std::vector<wire::Release>* giveBack, size_t importLimit);
    sp<LocalObject> exported(uint32_t handle);
    [[nodiscard]] status_t release(const wire::Release& release, sp<LocalObject>* dropped,
                                   bool* unreferenced);
    size_t importCount();
    size_t exportCount();
    // The client says (DEAD) that its object `reference` reaches nothing
    // any more: the watches of its proxy, to fire.
    std::vector<uint64_t> markDead(uint32_t reference);
    // Whether the client still holds the relay it was passed as `reference`.
    bool holds(uint32_t reference);
    // The connection closed: every reference passed over it goes both ways
    // (this host's objects into `dropped`, with whether nobody holds them
    // any more), and the watches of the client's objects are returned, to
    // fire. Calls to the client's objects fail from then on.
    std::vector<uint64_t> close(std::vector<std::pair<sp<LocalObject>, bool>>* dropped);

    // The host's calls to the client's objects in flight.
    struct OutgoingCall {
        ReplyCallback done;
        uint64_t timer = 0;
    };
    CallTable<OutgoingCall> outgoing;
    // The replies the host deferred, by request id.
    std::map<uint32_t, std::shared_ptr<detail::ReplySlot>> deferred;

private:
    const std::shared_ptr<Host> host_;
    const uint64_t connection_;
    const uid_t uid_;
    // Guards what follows. Nothing is destroyed under it: a proxy's
    // destructor comes back here.
    std::mutex mutex_;
    PassedObjects objects_;
    // The death watches of the client's objects, each with its number.
    std::map<uint64_t, uint32_t> deaths_;
    bool open_ = true;
};

}  // namespace quarnel
