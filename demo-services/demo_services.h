// SPDX-License-Identifier: Apache-2.0
// The demo services: echo, counter and kv. docs/services.md documents their
// transaction codes; counter.qidl and kv.qidl describe the last two.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "counter.qidl.h"
#include "kv.qidl.h"
#include "platform/ipc.h"
#include "platform/subscriber_set.h"

namespace quarnel::demo {

// Answers every transaction with its code (as an Int32) followed by a copy
// of every entry of the request, so the reply shows what was sent. It takes
// any request, so it has no description.
class EchoService final : public LocalObject {
public:
    EchoService() : LocalObject(String16("quarnel.demo.IEcho")) {}

protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override;
};

// One signed 32-bit counter, shared by all callers. With a host, callers
// may subscribe an object of their own (counter.qidl), which is then told
// of every change until it unsubscribes, its process ends, it fails a call,
// or it falls behind; without one, subscribe and unsubscribe are unknown
// codes.
class CounterService final : public ICounter::Service {
public:
    // Subscribers at once; more are refused with ERR_LIMIT. One user may
    // hold kMaxSubscribersPerUid of them, and the last
    // kReservedSubscribers are kept for root and the service's own user,
    // so that other users filling the rest never lock them out.
    static constexpr size_t kMaxSubscribers = 256;
    static constexpr size_t kMaxSubscribersPerUid = 32;
    static constexpr size_t kReservedSubscribers = 32;
    // Changes told to one subscriber and not yet answered: a subscriber
    // with this many is dropped at the next change, as one whose call
    // fails (or cannot be made) is.
    static constexpr uint32_t kMaxChangesInFlight = 8;

    CounterService() = default;
    // Calls subscribers from `host`'s loop, which must outlive this.
    explicit CounterService(ServiceHost* host) {
        subscribers_.emplace(host, SubscriberSet::Limits{kMaxSubscribers, kMaxSubscribersPerUid,
                                                         kReservedSubscribers,
                                                         kMaxChangesInFlight});
    }

protected:
    status_t get(ICounter::Call& call, int32_t* value) override;
    status_t add(ICounter::Call& call, int32_t delta, int32_t* value) override;
    status_t reset(ICounter::Call& call, int32_t* value) override;
    status_t subscribe(ICounter::Call& call, const ICounter::ICounterSubscriber::Client& subscriber,
                       int32_t* subscribers) override;
    status_t unsubscribe(ICounter::Call& call, const ICounter::ICounterSubscriber::Client& subscriber,
                         int32_t* subscribers) override;
    status_t onMalformedRequest(uint32_t code, const String16& message, Parcel* reply) override;

private:
    // Sets the value, telling the subscribers when it changed.
    void set(int32_t value);

    int32_t value_ = 0;
    // With a host only.
    std::optional<SubscriberSet> subscribers_;
};

// A small table of strings, shared by all callers.
class KeyValueService final : public IKeyValue::Service {
public:
    static constexpr size_t kMaxEntries = 256;

protected:
    status_t get(IKeyValue::Call& call, const String16& key, String16* value) override;
    status_t put(IKeyValue::Call& call, const String16& key, const String16& value,
                 int32_t* entries) override;
    status_t remove(IKeyValue::Call& call, const String16& key, int32_t* entries) override;
    status_t list(IKeyValue::Call& call, std::vector<IKeyValue::Entry>* entries) override;
    status_t onMalformedRequest(uint32_t code, const String16& message, Parcel* reply) override;

private:
    int32_t entryCount() const { return static_cast<int32_t>(entries_.size()); }

    std::map<String16, String16> entries_;
};

}  // namespace quarnel::demo
