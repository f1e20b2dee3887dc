// SPDX-License-Identifier: Apache-2.0
// Peer: the far end of one connection that carries calls both ways, as the
// proxies of the objects passed over it reach it. Every proxy of the
// library's is a RemoteObject over a Peer, whichever way this process got
// it: an EndpointConnection when this process called a service (a lookup,
// or an object in a reply), a service host's connection from a client when
// the client passed the host its object.
#pragma once

#include <cstdint>

#include "platform/base/clock.h"
#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"

namespace quarnel {

class Peer : public RefBase {
public:
    // Sends one transaction to `handle` and waits for its reply, at most
    // until `deadline`, from any thread that may wait (see
    // RemoteObject::invoke for the results). With a `generation` (not 0),
    // the call is for an object passed over the connection of that
    // generation, and fails with ERR_DEAD_OBJECT once it is gone.
    [[nodiscard]] virtual status_t transact(uint32_t handle, uint32_t code, const Parcel& request,
                                            Parcel* reply, uint32_t flags, Deadline deadline,
                                            uint64_t generation) = 0;

    // The last reference to `proxy`, the proxy of the peer's object
    // `number` passed over the connection of `generation`, went: its holds
    // are given back (RELEASE), unless that connection is gone.
    virtual void dropped(uint32_t number, uint64_t generation, const IBinder* proxy) = 0;

    // Death watch `id` (see death_watches) of the peer's object `number`
    // passed over the connection of `generation`: fired when that
    // connection goes, or the peer says the object reaches nothing any
    // more (DEAD); false, and not kept, when either happened already.
    [[nodiscard]] virtual bool watchDeath(uint64_t generation, uint32_t number, uint64_t id) = 0;
    virtual void unwatchDeath(uint64_t id) = 0;

protected:
    Peer() = default;
    ~Peer() override = default;
};

}  // namespace quarnel
