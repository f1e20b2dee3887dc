// SPDX-License-Identifier: Apache-2.0
// ticker-service: registers "ticker" (interface example.ITicker) and counts
// ticks, ten a second. A client subscribes an object of its own with code 1
// and unsubscribes it with code 2 (each request: the interface header, then
// the object; each reply: i32 the number of subscribers). Every tick calls
// each subscriber with code 1: the header example.ITickListener, then i32
// the tick's number. A subscriber whose process ends, or that fails a
// call, is dropped.
#include <chrono>
#include <map>

#include <platform/ipc.h>
#include <platform/service_host.h>

using namespace quarnel;

namespace {

constexpr uint32_t SUBSCRIBE = 1;
constexpr uint32_t UNSUBSCRIBE = 2;
constexpr uint32_t TICK = 1;
constexpr size_t kMaxSubscribers = 64;

class Ticker final : public LocalObject {
public:
    explicit Ticker(ServiceHost* host) : LocalObject(String16("example.ITicker")), host_(host) {}

    // On the host's loop, as everything here.
    void tick() {
        ++ticks_;
        Parcel event;
        if (event.writeInterfaceToken(String16("example.ITickListener")) != OK ||
            event.writeInt32(ticks_) != OK) {
            return;
        }
        for (const auto& [key, subscriber] : subscribers_) {
            IBinder* object = key;
            const uint64_t id = subscriber.id;
            // A subscriber that is slow to answer (32 calls waiting) misses
            // this tick: ERR_LIMIT, and nothing else happens.
            (void)host_->invokeAsync(subscriber.object, TICK, event,
                                     [this, object, id](status_t status, const Parcel&) {
                                         if (status != OK) forget(object, id);
                                     });
        }
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& /*caller*/) override {
        String16 token;
        sp<IBinder> subscriber;
        if (request.readInterfaceToken(&token) != OK || token != interfaceName() ||
            request.readStrongBinder(&subscriber) != OK || !subscriber ||
            request.expectEnd() != OK) {
            return ERR_BAD_VALUE;
        }
        if (code == UNSUBSCRIBE) {
            // The same object passed again is the same proxy.
            const auto it = subscribers_.find(subscriber.get());
            if (it != subscribers_.end()) forget(it->first, it->second.id);
        } else if (code == SUBSCRIBE) {
            if (subscribers_.count(subscriber.get()) == 0) {
                if (subscribers_.size() >= kMaxSubscribers) return ERR_LIMIT;
                IBinder* object = subscriber.get();
                const uint64_t id = nextId_++;
                uint64_t watch = 0;
                // Only a client's own object can be watched and called back.
                if (host_->watchDeath(subscriber, [this, object, id] { forget(object, id); },
                                      &watch) != OK) {
                    return ERR_BAD_VALUE;
                }
                subscribers_.emplace(object, Subscriber{subscriber, watch, id});
            }
        } else {
            return ERR_UNKNOWN_CODE;
        }
        return reply->writeInt32(static_cast<int32_t>(subscribers_.size()));
    }

private:
    struct Subscriber {
        sp<IBinder> object;
        uint64_t deathWatch = 0;
        uint64_t id = 0;  // tells a later subscription of the same object apart
    };

    void forget(IBinder* object, uint64_t id) {
        const auto it = subscribers_.find(object);
        if (it == subscribers_.end() || it->second.id != id) return;
        host_->unwatchDeath(it->second.deathWatch);
        // The client's object hears onUnreferenced() once this proxy goes.
        subscribers_.erase(it);
    }

    ServiceHost* host_;
    int32_t ticks_ = 0;
    uint64_t nextId_ = 1;
    std::map<IBinder*, Subscriber> subscribers_;
};

}  // namespace

int main() {
    if (!ensureStandardDescriptors()) return 1;
    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    const sp<Ticker> ticker = sp<Ticker>::make(&host);
    if (status == OK) status = host.addService(String16("ticker"), ticker);
    if (status == OK) {
        status = host.runEvery(std::chrono::milliseconds(100), [&ticker] { ticker->tick(); }, nullptr);
    }
    if (status == OK) status = host.run();
    if (status != OK) {
        aerr << "ticker-service: " << statusToString(status) << "\n";
        return 1;
    }
    return 0;
}
