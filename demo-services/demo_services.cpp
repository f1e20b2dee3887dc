// SPDX-License-Identifier: Apache-2.0
#include "demo-services/demo_services.h"

#include <unistd.h>
#include <utility>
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

status_t CounterService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                    const CallerInfo& caller) {
    if ((code != kSubscribe && code != kUnsubscribe) || host_ == nullptr) {
        return ICounter::Service::onTransact(code, request, reply, caller);
    }
    String16 token;
    sp<IBinder> subscriber;
    if (request.readInterfaceToken(&token) != OK || token != String16(ICounter::kName) ||
        request.readStrongBinder(&subscriber) != OK || !subscriber || request.expectEnd() != OK) {
        return ERR_BAD_VALUE;
    }
    if (code == kUnsubscribe) {
        forget(subscriber.get());
    } else if (subscribers_.count(subscriber.get()) == 0) {
        if (!roomFor(caller.uid)) return ERR_LIMIT;
        // Only an object passed by the caller can be called back: not this
        // process's own, nor one from a lookup.
        uint64_t watch = 0;
        IBinder* key = subscriber.get();
        const uint64_t id = nextId_++;
        if (sp_dynamic_cast<LocalObject>(subscriber) ||
            host_->watchDeath(subscriber, [this, key, id] { forget(key, id); }, &watch) != OK) {
            return ERR_BAD_VALUE;
        }
        subscribers_.emplace(key, Subscriber{subscriber, watch, id, caller.uid, 0});
    }
    return reply->writeInt32(static_cast<int32_t>(subscribers_.size()));
}

bool CounterService::roomFor(uid_t uid) const {
    const auto privileged = [](uid_t user) { return user == 0 || user == geteuid(); };
    size_t ofUid = 0;
    size_t ofOthers = 0;
    for (const auto& [key, subscriber] : subscribers_) {
        if (subscriber.uid == uid) ++ofUid;
        if (!privileged(subscriber.uid)) ++ofOthers;
    }
    if (subscribers_.size() >= kMaxSubscribers || ofUid >= kMaxSubscribersPerUid) return false;
    return privileged(uid) || ofOthers < kMaxSubscribers - kReservedSubscribers;
}

void CounterService::forget(IBinder* subscriber, uint64_t id) {
    const auto it = subscribers_.find(subscriber);
    if (it == subscribers_.end() || (id != 0 && it->second.id != id)) return;
    host_->unwatchDeath(it->second.deathWatch);
    subscribers_.erase(it);
}

void CounterService::set(int32_t value) {
    const bool changed = value != value_;
    value_ = value;
    if (!changed || host_ == nullptr) return;
    Parcel event;
    if (event.writeInterfaceToken(String16(kSubscriberName)) != OK || event.writeInt32(value) != OK) return;
    // One that fails a call, or falls behind, is dropped: after the loop,
    // which must not erase what it walks.
    std::vector<std::pair<IBinder*, uint64_t>> dropped;
    for (auto& [key, subscriber] : subscribers_) {
        IBinder* gone = key;
        const uint64_t id = subscriber.id;
        if (subscriber.inFlight >= kMaxChangesInFlight) {
            dropped.emplace_back(gone, id);
            continue;
        }
        const status_t status = host_->invokeAsync(
            subscriber.object, kChanged, event, [this, gone, id](status_t answered, const Parcel&) {
                const auto it = subscribers_.find(gone);
                if (it == subscribers_.end() || it->second.id != id) return;
                if (answered != OK) {
                    forget(gone, id);
                } else {
                    --it->second.inFlight;
                }
            });
        if (status == OK) {
            ++subscriber.inFlight;
        } else {
            dropped.emplace_back(gone, id);
        }
    }
    for (const auto& [gone, id] : dropped) forget(gone, id);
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
