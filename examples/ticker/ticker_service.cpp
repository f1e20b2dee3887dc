// SPDX-License-Identifier: Apache-2.0
// ticker-service: registers "ticker" (interface example.ITicker, described
// in ticker.qidl) and counts ticks, ten a second. A client subscribes an
// object of its own and unsubscribes it; every tick calls each subscriber's
// tick(). A subscriber whose process ends, that fails a call, or that
// leaves several ticks unanswered, is dropped.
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

#include "ticker.qidl.h"

using namespace quarnel;

namespace {

namespace T = example::ITicker;
namespace L = T::ITickListener;

constexpr size_t kMaxSubscribers = 64;
// Of them, what one user may hold, and what is kept for root and the
// service's own user.
constexpr size_t kMaxSubscribersPerUid = 8;
constexpr size_t kReservedSubscribers = 8;
// Ticks sent to one subscriber and not answered yet: one with this many is
// dropped at the next tick.
constexpr uint32_t kMaxTicksInFlight = 4;

class Ticker final : public T::Service {
public:
    explicit Ticker(ServiceHost* host)
        : subscribers_(host, SubscriberSet::Limits{kMaxSubscribers, kMaxSubscribersPerUid,
                                                   kReservedSubscribers, kMaxTicksInFlight}) {}

    // On the host's loop, as everything here.
    void tick() {
        ++ticks_;
        Parcel event;
        if (L::writeRequestOfTick(&event, ticks_) != OK) return;
        // The set drops a subscriber whose call fails or cannot be made
        // (ERR_LIMIT: too many waiting), or that leaves too many unanswered.
        subscribers_.send(L::kTick, event);
    }

protected:
    status_t subscribe(T::Call& call, const L::Client& listener, int32_t* subscribers) override {
        // ERR_LIMIT past the user's share; ERR_BAD_VALUE for anything but a
        // client's own object, the one kind that can be watched and called
        // back.
        if (status_t added = subscribers_.add(listener.binder(), call.caller().uid); added != OK) return added;
        *subscribers = static_cast<int32_t>(subscribers_.size());
        return OK;
    }

    status_t unsubscribe(T::Call&, const L::Client& listener, int32_t* subscribers) override {
        // The same object passed again is the same proxy. The client's
        // object hears onUnreferenced() once the set lets it go.
        subscribers_.remove(listener.binder());
        *subscribers = static_cast<int32_t>(subscribers_.size());
        return OK;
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
