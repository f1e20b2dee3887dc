// SPDX-License-Identifier: Apache-2.0
// ticker-watch: subscribes to "ticker", prints "tick N" for each of the
// next COUNT ticks (3 by default), unsubscribes and exits 0. A program
// without a ServiceHost: the library runs a thread of its own for the
// connection over which the listener was passed, and the ticks arrive there.
//
//   $ ticker-watch 2
//   tick 41
//   tick 42
#include <condition_variable>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include <platform/ipc.h>

#include "ticker.qidl.h"

using namespace quarnel;

namespace {

namespace T = example::ITicker;

// Called by the ticker, on the library's thread.
class Listener final : public T::ITickListener::Service {
public:
    explicit Listener(int wanted) : wanted_(wanted) {}

    // Waits until the ticks wanted have come (at most `bound`).
    bool waitForAll(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, bound, [this] { return seen_ >= wanted_; });
    }

protected:
    status_t tick(T::Call&, int32_t number) override {
        std::lock_guard lock(mutex_);
        // Ticks that come after the last one wanted, before the ticker heard
        // of the unsubscription, are not printed.
        if (seen_ < wanted_) {
            aout << "tick " << number << "\n";
            aout.flush();
            if (++seen_ == wanted_) done_.notify_all();
        }
        return OK;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    const int wanted_;
    int seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (!ensureStandardDescriptors()) return 1;
    int count = 3;
    if (argc == 2) {
        const char* end = argv[1] + std::strlen(argv[1]);
        const auto [rest, error] = std::from_chars(argv[1], end, count);
        if (error != std::errc() || rest != end) count = 0;
    }
    if (argc > 2 || count < 1 || count > 1000) {
        aerr << "usage: ticker-watch [COUNT]   (1 to 1000)\n";
        return 2;
    }
    const T::Client ticker(defaultServiceManager()->lookupService(String16("ticker")));
    if (!ticker.binder()) {
        aerr << "ticker-watch: no service \"ticker\"\n";
        return 1;
    }
    const sp<Listener> listener = sp<Listener>::make(count);
    const T::ITickListener::Client passed(listener);
    int32_t subscribers = 0;
    status_t status = ticker.subscribe(passed, &subscribers);
    if (status == OK && !listener->waitForAll(std::chrono::seconds(10 + count))) status = ERR_TIMED_OUT;
    // Unsubscribing is the polite end; exiting would do too, as the ticker
    // hears of it.
    if (status == OK) status = ticker.unsubscribe(passed, &subscribers);
    if (status != OK) {
        aerr << "ticker-watch: " << statusToString(status) << "\n";
        return 1;
    }
    return 0;
}
