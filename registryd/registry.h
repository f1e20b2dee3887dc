// SPDX-License-Identifier: Apache-2.0
// The registry's name table and policy, apart from any socket: it takes the
// frames of each connection and answers them. registryd's server feeds it
// from the event loop; tests and fuzzers feed it directly.
#pragma once

#include <cstdint>
#include <map>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/transport/connection.h"
#include "platform/transport/frame_server.h"
#include "platform/wire/wire.h"
#include "platform/status.h"
#include "platform/strings.h"
#include "registryd/log.h"

namespace quarnel {

// Documented in docs/protocol.md ("Limits").
struct RegistryLimits {
    size_t maxConnections = 4096;
    size_t maxConnectionsPerUid = 1024;
    size_t maxNamesPerConnection = 4096;
    size_t maxNames = wire::kMaxRegisteredNames;
};

class Registry {
public:
    // `ownUid`: the registry's user; REGISTER is allowed to that user and
    // root only. `log` receives one line per registration, removal and
    // refused request or connection.
    Registry(uid_t ownUid, EventLog* log, RegistryLimits limits = {});

    // A peer connected. ERR_LIMIT (logged) refuses it.
    [[nodiscard]] status_t connect(uint64_t id, const PeerCredentials& peer);

    // Answers one request of connection `id`: the reply's status, with its
    // payload appended to `payload`. A request whose body cannot be decoded
    // is answered with ERR_BAD_VALUE. A frame that is no registry request
    // (TRANSACT, REPLY) closes the connection with ERR_PROTOCOL.
    [[nodiscard]] Outcome handle(uint64_t id, const wire::FrameView& request,
                                 std::vector<uint8_t>* payload);

    // Connection `id` closed: all its names go at once (logged). `reason`
    // is ERR_DEAD_OBJECT for a peer that closed it, else the fault for which
    // the server closed it (logged as well).
    void disconnect(uint64_t id, status_t reason);

    size_t nameCount() const { return names_.size(); }
    size_t connectionCount() const { return clients_.size(); }

private:
    struct Entry {
        uint64_t owner = 0;
        wire::EndpointRef ref;
    };
    using NameTable = std::map<String16, Entry>;
    struct Client {
        PeerCredentials peer;
        // The client's entries in names_; map iterators stay valid until
        // their own entry is erased, which only disconnect() does.
        std::vector<NameTable::iterator> names;
    };

    [[nodiscard]] status_t handleRegister(Client& client, uint64_t id, const uint8_t* body, size_t size);
    [[nodiscard]] status_t lookup(const uint8_t* body, size_t size, std::vector<uint8_t>* payload);
    [[nodiscard]] status_t list(const uint8_t* body, size_t size, std::vector<uint8_t>* payload);
    [[nodiscard]] status_t listEntries(const uint8_t* body, size_t size, std::vector<uint8_t>* payload);
    void logRefusal(const char* what, const String16& name, const PeerCredentials& peer,
                    status_t status, const char* why = nullptr);

    const uid_t ownUid_;
    EventLog* log_;
    const RegistryLimits limits_;
    NameTable names_;
    std::unordered_map<uint64_t, Client> clients_;
    ConnectionCounts connections_;
};

}  // namespace quarnel
