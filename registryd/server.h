// SPDX-License-Identifier: Apache-2.0
// RegistryServer: registryd's socket and event loop around the Registry.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/transport/connection.h"
#include "platform/transport/frame_server.h"
#include "platform/transport/event_loop.h"
#include "platform/text_output.h"
#include "registryd/registry.h"

namespace quarnel {

class RegistryServer final : public FrameServer::Delegate, private WatchSink {
public:
    RegistryServer(EventLog* log, RegistryLimits limits = {});
    ~RegistryServer() override;

    // Binds and listens at `path`, holding the lock file `path`.lock for the
    // registry's whole life, so that of any number of registries started on
    // one path exactly one serves. A socket file that nothing is bound to
    // any more (a registry that died) is replaced. ERR_NAME_TAKEN when
    // another registry holds the lock, a live socket of any kind is bound
    // there, or the path is some other kind of file; other failures as the
    // status of the failing call. `why` gets a one-line explanation.
    [[nodiscard]] status_t open(const std::string& path, std::string* why);
    // Serves on `listener`, a listening Unix stream socket bound by someone
    // else (a service manager), which owns its file: it is never removed.
    [[nodiscard]] status_t adopt(UniqueFd listener, std::string* why);

    // Makes SIGTERM and SIGINT end run(); the caller must have blocked both
    // (in every thread) before, so that they wait for the loop.
    [[nodiscard]] status_t stopOnSignals();

    // Serves until a signal arrives (see stopOnSignals()) or stop(), then
    // removes the socket file if it is still the one bound by open().
    [[nodiscard]] status_t run();
    void stop() { loop_.stop(); }

    const Registry& registry() const { return registry_; }
    EventLoop* loop() { return &loop_; }

    [[nodiscard]] status_t onConnect(uint64_t id, const PeerCredentials& peer) override;
    const ConnectionCounts* counts() const override { return &registry_.connections(); }
    Outcome onFrame(uint64_t id, const PeerCredentials& peer, const wire::FrameView& request,
                    std::vector<uint8_t>* payload) override;
    void onDisconnect(uint64_t id, const PeerCredentials& peer, status_t reason) override;
    void onDrained(uint64_t id) override;

private:
    void push(uint64_t id, const uint8_t* frame, size_t size) override;
    size_t pendingBytes(uint64_t id) const override;
    void endStream(uint64_t id) override;
    bool fits(uint64_t id, size_t size) const override;

private:
    void removeSocketFile();
    [[nodiscard]] status_t serve(UniqueFd listener, const std::string& path, std::string* why);

    EventLog* log_;
    Registry registry_;
    EventLoop loop_;
    status_t loopStatus_ = OK;
    FrameServer server_;
    uint64_t pumpWork_ = 0;
    UniqueFd signals_;
    uint64_t signalToken_ = 0;
    UniqueFd lock_;
    // The socket file to remove at the end; empty when it is not ours.
    std::string path_;
    // Identifies the socket file bound, so that a registry never removes a
    // file some later registry put in its place.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace quarnel
