// SPDX-License-Identifier: Apache-2.0
#include "demo-services/demo_services.h"

#include <vector>

namespace quarnel::demo {

status_t EchoService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                 const CallerInfo&) {
    if (status_t status = reply->writeInt32(static_cast<int32_t>(code)); status != OK) return status;
    return reply->appendFrom(request);
}

// Both services answered a request they could not read with a bare
// ERR_BAD_VALUE before they were described; their callers see it still.
status_t CounterService::onMalformedRequest(uint32_t, const String16&, Parcel*) { return ERR_BAD_VALUE; }
status_t KeyValueService::onMalformedRequest(uint32_t, const String16&, Parcel*) { return ERR_BAD_VALUE; }

status_t CounterService::subscribe(ICounter::Call& call,
                                   const ICounter::ICounterSubscriber::Client& subscriber,
                                   int32_t* subscribers) {
    if (!subscribers_) return ERR_UNKNOWN_CODE;
    // Only an object passed by the caller can be called back: not this
    // process's own, nor one the set cannot watch.
    if (status_t status = subscribers_->add(subscriber.binder(), call.caller().uid); status != OK) {
        return status;
    }
    *subscribers = static_cast<int32_t>(subscribers_->size());
    return OK;
}

status_t CounterService::unsubscribe(ICounter::Call&,
                                     const ICounter::ICounterSubscriber::Client& subscriber,
                                     int32_t* subscribers) {
    if (!subscribers_) return ERR_UNKNOWN_CODE;
    subscribers_->remove(subscriber.binder());
    *subscribers = static_cast<int32_t>(subscribers_->size());
    return OK;
}

void CounterService::set(int32_t value) {
    const bool changed = value != value_;
    value_ = value;
    if (!changed || !subscribers_) return;
    namespace S = ICounter::ICounterSubscriber;
    Parcel event;
    if (S::writeRequestOfChanged(&event, value) != OK) return;
    // One that fails a call, or falls behind, is dropped by the set.
    subscribers_->send(S::kChanged, event);
}

status_t CounterService::get(ICounter::Call&, int32_t* value) {
    *value = value_;
    return OK;
}

status_t CounterService::add(ICounter::Call&, int32_t delta, int32_t* value) {
    // A sum outside the 32-bit range is refused and the value kept, rather
    // than wrapped around.
    const int64_t sum = static_cast<int64_t>(value_) + delta;
    if (sum < INT32_MIN || sum > INT32_MAX) return ERR_BAD_VALUE;
    set(static_cast<int32_t>(sum));
    *value = value_;
    return OK;
}

status_t CounterService::reset(ICounter::Call&, int32_t* value) {
    set(0);
    *value = value_;
    return OK;
}

status_t KeyValueService::get(IKeyValue::Call&, const String16& key, String16* value) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return ERR_NOT_FOUND;
    *value = it->second;
    return OK;
}

status_t KeyValueService::put(IKeyValue::Call&, const String16& key, const String16& value,
                              int32_t* entries) {
    if (entries_.count(key) == 0 && entries_.size() >= kMaxEntries) return ERR_LIMIT;
    entries_[key] = value;
    *entries = entryCount();
    return OK;
}

status_t KeyValueService::remove(IKeyValue::Call&, const String16& key, int32_t* entries) {
    if (entries_.erase(key) == 0) return ERR_NOT_FOUND;
    *entries = entryCount();
    return OK;
}

status_t KeyValueService::list(IKeyValue::Call&, std::vector<IKeyValue::Entry>* entries) {
    for (const auto& [key, value] : entries_) entries->push_back({key, value});
    return OK;
}

}  // namespace quarnel::demo
