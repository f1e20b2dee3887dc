// RegistryServer: registryd's socket and event loop around the Registry.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/internal/connection.h"
#include "platform/internal/frame_server.h"
#include "platform/internal/event_loop.h"
#include "platform/text_output.h"
#include "registryd/registry.h"

namespace quarnel {

class RegistryServer final : public FrameServer::Delegate {
public:
    RegistryServer(TextOutput* log, RegistryLimits limits = {});
    ~RegistryServer() override;

    // Binds and listens at `path`. A socket file left by a registry that is
    // gone (nothing accepts on it) is replaced. ERR_NAME_TAKEN when a live
    // registry accepts there, or the path is some other kind of file; other
    // failures as the negated errno. `why` gets a one-line explanation.
    [[nodiscard]] status_t open(const std::string& path, std::string* why);

    // Makes SIGTERM and SIGINT end run(); the caller must have blocked both
    // (in every thread) before, so that they wait for the loop.
    [[nodiscard]] status_t stopOnSignals();

    // Serves until a signal arrives (see stopOnSignals()) or stop(), then
    // removes the socket file if it is still the one bound by open().
    [[nodiscard]] status_t run();
    void stop() { loop_.stop(); }

    const Registry& registry() const { return registry_; }

    status_t onConnect(uint64_t id, const PeerCredentials& peer) override;
    Outcome onFrame(uint64_t id, const PeerCredentials& peer, const wire::FrameView& request,
                    std::vector<uint8_t>* payload) override;
    void onDisconnect(uint64_t id, const PeerCredentials& peer, status_t reason) override;

private:
    void removeSocketFile();

    TextOutput* log_;
    Registry registry_;
    EventLoop loop_;
    status_t loopStatus_ = OK;
    FrameServer server_;
    UniqueFd signals_;
    uint64_t signalToken_ = 0;
    std::string path_;
    // Identifies the socket file bound, so that a registry never removes a
    // file some later registry put in its place.
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace quarnel
