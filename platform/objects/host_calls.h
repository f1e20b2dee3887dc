// SPDX-License-Identifier: Apache-2.0
// HostCalls: what a service host does on its loop for its own code, beside
// serving: calls to other objects that do not block the loop, and work
// handed to the loop from other threads (the way back of deferred replies).
//
// Everything but Mailbox::post() runs on the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/transport/async_channel.h"
#include "platform/transport/event_loop.h"
#include "platform/object.h"
#include "platform/objects/remote_object.h"
#include "platform/objects/remote_registry.h"
#include "platform/service_host.h"

namespace quarnel {

// The loop's address for other threads, which may outlive the loop: posts
// after close() are dropped.
class Mailbox {
public:
    explicit Mailbox(EventLoop* loop) : loop_(loop) {}
    // Hands `task` to the loop; false (and `task` dropped) once closed.
    bool post(EventLoop::Task task) {
        std::lock_guard lock(mutex_);
        if (loop_ == nullptr) return false;
        loop_->post(std::move(task));
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
    }

private:
    std::mutex mutex_;
    EventLoop* loop_;
};

class HostCalls {
public:
    // Connections a host opens to one service process for its calls; calls
    // beyond one per connection go, in flight together, on the least busy.
    static constexpr size_t kMaxConnectionsPerEndpoint = ServiceHost::kMaxCallConnections;
    // Calls a host may have waiting for replies at once.
    static constexpr size_t kMaxPendingCalls = ServiceHost::kMaxPendingCalls;
    // Service processes whose connections are kept before closed ones are
    // let go.
    static constexpr size_t kMaxIdleEndpoints = 64;

    explicit HostCalls(EventLoop* loop)
        : loop_(loop), mailbox_(std::make_shared<Mailbox>(loop)) {}
    // Drops every callback still waiting, uncalled.
    ~HostCalls();
    HostCalls(const HostCalls&) = delete;
    HostCalls& operator=(const HostCalls&) = delete;

    const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

    // ServiceHost::invokeAsync.
    [[nodiscard]] status_t invoke(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                                  const CallOptions& options, ReplyCallback done);
    // ServiceHost::lookupAsync, from the registry `registry` talks to, over
    // a connection of its own that carries the lookups one after another.
    [[nodiscard]] status_t lookup(const sp<RemoteRegistry>& registry, const String16& name,
                                  ServiceHost::LookupCallback done);

    size_t pendingCalls() const { return pendingCalls_; }

    // Calls that may carry objects (a request with objects, or a call to
    // an object a service passed) in flight at once, each waited for by a
    // thread of its own.
    static constexpr size_t kMaxCarryingCalls = 64;

private:
    [[nodiscard]] status_t invokeCarrying(const sp<EndpointConnection>& connection,
                                          const sp<IBinder>& target, uint32_t code,
                                          const Parcel& request, const CallOptions& options,
                                          ReplyCallback done);
    using EndpointKey = std::pair<pid_t, std::string>;

    // A connection for a call to the endpoint: an idle one, a closed one
    // opened again or a new one while under the bound, else the least busy.
    AsyncChannel* channelFor(const EndpointKey& key, status_t* status);

    EventLoop* loop_;
    std::shared_ptr<Mailbox> mailbox_;
    std::map<EndpointKey, std::vector<std::unique_ptr<AsyncChannel>>> channels_;
    std::unique_ptr<AsyncChannel> registryChannel_;
    size_t pendingCalls_ = 0;
    size_t threadedCalls_ = 0;
    bool sweepPosted_ = false;
    bool closing_ = false;
    // Expires with this object: a callback that runs after it is gone
    // (posted work) must do nothing.
    std::shared_ptr<char> life_ = std::make_shared<char>();
};

}  // namespace quarnel
