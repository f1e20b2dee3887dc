// SPDX-License-Identifier: Apache-2.0
// Service endpoints as files in the registry's folder.
//
// A service host listens on a Unix socket file beside the registry's own,
// named "<registry's file name>.<pid>.<8 hex digits>" (registry.4242.9f3a01bc).
// The registry hands that name to clients as it is, relative; each client
// finds the file in the folder of the registry socket it used. So exactly
// those who can reach the registry's folder can reach its services, and a
// folder mounted elsewhere (a container sharing it but not the network
// namespace) works there too.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/rendezvous/registry_path.h"
#include "platform/base/unique_fd.h"
#include "platform/status.h"
#include "platform/wire/wire.h"

namespace quarnel {

using wire::kMaxSocketPathSize;

// Whether `name` may name an endpoint: a plain file name (1 to
// kMaxSocketPathSize bytes, no '/' nor NUL, not "." nor "..").
bool isEndpointName(std::string_view name);

// The socket path of the endpoint `name` beside the registry socket at
// `registryPath`. ERR_BAD_VALUE when `name` is no endpoint name
// (isEndpointName()) or the path is too long for a socket address; `*path`
// is set all the same.
[[nodiscard]] status_t endpointPath(const std::string& registryPath, const std::string& name,
                                    std::string* path);

// A service host's endpoint file: created listening, removed on destruction
// when it is still the file this object made (and this process made it).
class EndpointFile {
public:
    EndpointFile() = default;
    ~EndpointFile() { remove(); }
    EndpointFile(const EndpointFile&) = delete;
    EndpointFile& operator=(const EndpointFile&) = delete;

    // First removes the endpoint files that hosts of the same registry and
    // user left when they died (sockets of this user's, named for this
    // registry, whose process is gone and on which nobody accepts), then
    // binds a fresh name in the registry's folder and listens on it
    // (non-blocking, close-on-exec) in `listener`. The file gets mode 0666
    // as who may call is decided by the folder, and it is set through the
    // file opened without following links, never by path. ERR_TOO_LARGE
    // when the folder's path leaves no room for the name in a socket
    // address; ERR_PERMISSION_DENIED when the folder may not be written.
    [[nodiscard]] status_t open(const RegistryLocation& location, UniqueFd* listener);

    // The name to register; empty before open().
    const std::string& name() const { return name_; }

    // Unlinks the file if it is still the socket open() made.
    void remove();

private:
    std::string path_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    pid_t creator_ = 0;
};

}  // namespace quarnel
