// SPDX-License-Identifier: Apache-2.0
// ticker-service: registers "ticker" (interface example.ITicker) and counts
// ticks, ten a second. A client subscribes an object of its own with code 1
// and unsubscribes it with code 2 (each request: the interface header, then
// the object; each reply: i32 the number of subscribers). Every tick calls
// each subscriber with code 1: the header example.ITickListener, then i32
// the tick's number. A subscriber whose process ends, that fails a call,
// or that leaves several ticks unanswered, is dropped.
//
// Callers are other users too, so no one user may take every subscriber
// slot: each has a share, and the last slots are kept for root and the
// service's own user. A slow subscriber costs only itself: it is dropped
// once a few of its calls are in flight, rather than held on to while its
// calls are refused.
#include <chrono>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

#include <platform/ipc.h>
#include <platform/service_host.h>

using namespace quarnel;

namespace {

constexpr uint32_t SUBSCRIBE = 1;
constexpr uint32_t UNSUBSCRIBE = 2;
constexpr uint32_t TICK = 1;
constexpr size_t kMaxSubscribers = 64;
// Of them, what one user may hold, and what is kept for root and the
// service's own user.
constexpr size_t kMaxSubscribersPerUid = 8;
constexpr size_t kReservedSubscribers = 8;
// Ticks sent to one subscriber and not answered yet: one with this many is
// dropped at the next tick.
constexpr uint32_t kMaxTicksInFlight = 4;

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
        // Dropped after the loop, which must not erase what it walks.
        std::vector<std::pair<IBinder*, uint64_t>> dropped;
        for (auto& [key, subscriber] : subscribers_) {
            IBinder* object = key;
            const uint64_t id = subscriber.id;
            if (subscriber.inFlight >= kMaxTicksInFlight) {
                dropped.emplace_back(object, id);
                continue;
            }
            const status_t status = host_->invokeAsync(
                subscriber.object, TICK, event, [this, object, id](status_t answered, const Parcel&) {
                    const auto it = subscribers_.find(object);
                    if (it == subscribers_.end() || it->second.id != id) return;
                    if (answered != OK) {
                        forget(object, id);
                    } else {
                        --it->second.inFlight;
                    }
                });
            // A call that cannot be made (ERR_LIMIT: too many waiting) is a
            // subscriber that does not keep up, too.
            if (status == OK) {
                ++subscriber.inFlight;
            } else {
                dropped.emplace_back(object, id);
            }
        }
        for (const auto& [object, id] : dropped) forget(object, id);
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override {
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
                if (!roomFor(caller.uid)) return ERR_LIMIT;
                IBinder* object = subscriber.get();
                const uint64_t id = nextId_++;
                uint64_t watch = 0;
                // Only a client's own object can be watched and called back.
                if (host_->watchDeath(subscriber, [this, object, id] { forget(object, id); },
                                      &watch) != OK) {
                    return ERR_BAD_VALUE;
                }
                subscribers_.emplace(object, Subscriber{subscriber, watch, id, caller.uid, 0});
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
        uid_t uid = 0;
        uint32_t inFlight = 0;  // ticks sent, not answered yet
    };

    // Whether a new subscriber of `uid` fits: within its user's share, and
    // outside the reserve unless it is root or the service's own user.
    bool roomFor(uid_t uid) const {
        const auto privileged = [](uid_t user) { return user == 0 || user == geteuid(); };
        size_t ofUid = 0;
        size_t ofOthers = 0;
        for (const auto& [object, subscriber] : subscribers_) {
            if (subscriber.uid == uid) ++ofUid;
            if (!privileged(subscriber.uid)) ++ofOthers;
        }
        if (subscribers_.size() >= kMaxSubscribers || ofUid >= kMaxSubscribersPerUid) return false;
        return privileged(uid) || ofOthers < kMaxSubscribers - kReservedSubscribers;
    }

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
