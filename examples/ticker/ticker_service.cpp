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
// calls are refused. The library's SubscriberSet does all of this.
#include <chrono>

#include <platform/ipc.h>
#include <platform/service_host.h>
#include <platform/subscriber_set.h>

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
    explicit Ticker(ServiceHost* host)
        : LocalObject(String16("example.ITicker")),
          subscribers_(host, SubscriberSet::Limits{kMaxSubscribers, kMaxSubscribersPerUid,
                                                   kReservedSubscribers, kMaxTicksInFlight}) {}

    // On the host's loop, as everything here.
    void tick() {
        ++ticks_;
        Parcel event;
        if (event.writeInterfaceToken(String16("example.ITickListener")) != OK ||
            event.writeInt32(ticks_) != OK) {
            return;
        }
        // The set drops a subscriber whose call fails or cannot be made
        // (ERR_LIMIT: too many waiting), or that leaves too many unanswered.
        subscribers_.send(TICK, event);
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
            // The same object passed again is the same proxy. The client's
            // object hears onUnreferenced() once the set lets it go.
            subscribers_.remove(subscriber);
        } else if (code == SUBSCRIBE) {
            // ERR_LIMIT past the user's share; ERR_BAD_VALUE for anything
            // but a client's own object, the one kind that can be watched
            // and called back.
            const status_t added = subscribers_.add(subscriber, caller.uid);
            if (added != OK) return added;
        } else {
            return ERR_UNKNOWN_CODE;
        }
        return reply->writeInt32(static_cast<int32_t>(subscribers_.size()));
    }

private:
    int32_t ticks_ = 0;
    SubscriberSet subscribers_;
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
