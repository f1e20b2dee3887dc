// SPDX-License-Identifier: Apache-2.0
// RemoteRegistry: the ServiceRegistry that talks to registryd over its
// socket. defaultServiceManager() holds one; a ServiceHost holds its own,
// whose connection owns the names the host registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/rendezvous/bridge_link.h"
#include "platform/transport/connection.h"
#include "platform/wire/wire.h"

namespace quarnel {

// How long opening the registry connection and its PING may take together.
inline constexpr std::chrono::milliseconds kRegistryHelloTimeout{1000};

// How long starting a bridge's session and its PING may take: a login over
// ssh, or entering a container, takes far longer than connecting a socket,
// and does not depend on how long the calls after it may take.
inline constexpr std::chrono::milliseconds kBridgeHelloTimeout{10000};

class RemoteRegistry final : public ServiceRegistry {
public:
    // `reconnect`: open the connection again when it broke. A client wants
    // that; a service host does not, since its names die with its
    // connection and must not silently move to another.
    // `path` is a socket path, or the ssh:// or exec: address of a bridge
    // (registry_address.h), whose session then carries the transactions of
    // the objects looked up here as well.
    explicit RemoteRegistry(std::string path, bool reconnect = true);

    // Connects to the registry socket and sends PING; OK once the registry
    // answered. Bounded by kRegistryHelloTimeout (or the call timeout when
    // that is shorter): ERR_UNREACHABLE, ERR_TIMED_OUT, ERR_DEAD_OBJECT...
    // A bridge gets kBridgeHelloTimeout instead.
    [[nodiscard]] status_t connect();
    // connect() with the LOOKUP of `name` sent together with the PING. When
    // the connection is made (OK), `*found` and `*service` are what
    // findService(name, service) would give right after connect(): the
    // LOOKUP's answer is awaited from the PING's answer on, for the call
    // deadline. Over a bridge, whose session carries one request at a time,
    // and for a name no registry could hold, it is connect() then
    // findService().
    [[nodiscard]] status_t connectAndFind(const String16& name, sp<IBinder>* service,
                                          status_t* found);

    sp<IBinder> lookupService(const String16& name) override;
    // All names, fetched in pages of LIST requests, in the order of
    // their UTF-16 code units; at most kMaxRegisteredNames of them. Empty
    // when the registry cannot be asked.
    Vector<String16> listServiceNames() override;
    // The two above with the reason for "nothing": ERR_NOT_FOUND for a name
    // that is not registered (or could not be), else the request's failure
    // (ERR_DEAD_OBJECT, ERR_UNREACHABLE when the registry went away,
    // ERR_TIMED_OUT, ERR_PROTOCOL...).
    [[nodiscard]] status_t findService(const String16& name, sp<IBinder>* service) override;
    [[nodiscard]] status_t fetchServiceNames(Vector<String16>* names) override;
    // The LOOKUPs of all the names are sent together, in batches of up to
    // ClientChannel::kMaxPipelinedBytes, and their replies taken together
    // (over a bridge: one after the other).
    [[nodiscard]] status_t findServices(const Vector<String16>& names,
                                        Vector<sp<IBinder>>* services) override;

    // LOOKUP: where `name` lives, as the registry says it (the endpoint's
    // name relative to its folder). ERR_NOT_FOUND when it is not registered,
    // ERR_BAD_VALUE for an invalid name, ERR_PROTOCOL for a reply that is
    // no LOOKUP reply, or the request's failure.
    [[nodiscard]] status_t lookupEndpoint(const String16& name, wire::EndpointRef* ref);
    // The path of the endpoint that the registry calls `name`: the file of
    // that name in the folder of this registry's socket.
    std::string resolveEndpoint(const std::string& name) const;
    // REGISTER: `name` for the object `handle` at the endpoint `address`,
    // owned by this connection.
    [[nodiscard]] status_t registerEndpoint(const String16& name, uint32_t handle,
                                            const std::string& address);

    // The registry's socket path (or bridge address) this client talks to.
    const std::string& path() const { return path_; }

    // The connection's descriptor, for a host that watches it for the
    // registry's end; -1 when not connected.
    int fd() const { return channel_.fd(); }

private:
    Deadline helloDeadline() const;
    // The PING and LOOKUP of connectAndFind() on the socket: the status of
    // the PING (the connection's), and in `*found` the LOOKUP's.
    [[nodiscard]] status_t pingAndLookupLocked(const String16& name, wire::EndpointRef* ref,
                                               status_t* found);
    // Sends one request and waits for its reply. Returns the transport's
    // failure or the registry's status; `payload` gets the reply body after
    // the status. A connection that broke is opened again when reconnect_.
    [[nodiscard]] status_t request(wire::FrameType type, const std::vector<uint8_t>& body,
                                   std::vector<uint8_t>* payload, Deadline deadline);
    [[nodiscard]] status_t requestLocked(wire::FrameType type, const std::vector<uint8_t>& body,
                                         std::vector<uint8_t>* payload, Deadline deadline);
    // Opens the socket connection, or starts the bridge's session.
    [[nodiscard]] status_t openLocked(Deadline deadline);
    bool isOpenLocked();

    // The object at the endpoint a LOOKUP reply names, over `link` if any.
    [[nodiscard]] status_t objectAt(wire::EndpointRef ref, const sp<BridgeLink>& link,
                                    sp<IBinder>* service) const;
    // One batch of findServices(): looks up names[*next...] until the
    // batch is full, moving *next past them.
    [[nodiscard]] status_t findBatch(const Vector<String16>& names, size_t* next,
                                     Vector<sp<IBinder>>* services);

    // The names of the listing, page by page (LIST).
    [[nodiscard]] status_t listNames(Vector<String16>* names);

    std::mutex mutex_;
    const std::string path_;
    ClientChannel channel_;
    const bool reconnect_;
    // The session with a bridge, when path_ names one (else null).
    const bool bridged_;
    sp<BridgeLink> link_;
};

}  // namespace quarnel
