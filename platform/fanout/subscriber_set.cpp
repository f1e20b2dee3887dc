// SPDX-License-Identifier: Apache-2.0
// The subscriber set, on the public API of the service host alone: its
// calls are invokeAsync, its death notices watchDeath.
#include "platform/subscriber_set.h"

#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarnel {

namespace {

// Root and the service's own user may use the reserved places.
bool privileged(uid_t uid) { return uid == 0 || uid == geteuid(); }

}  // namespace

// Shared with the callbacks given to the host, which hold it weakly: they
// may run after the set is gone, and then do nothing.
struct SubscriberSet::State : std::enable_shared_from_this<SubscriberSet::State> {
    struct Member {
        sp<IBinder> object;
        uint64_t deathWatch = 0;
        // Tells a later membership of the same object apart from this one,
        // for the callbacks of this one that come late.
        uint64_t id = 0;
        uid_t uid = 0;
        uint32_t inFlight = 0;
    };
    struct Dropped {
        sp<IBinder> object;
        status_t why;
    };

    ServiceHost* host;
    Limits limits;
    DropCallback onDrop;
    uint64_t nextId = 1;
    // One proxy per passed object, so a pointer finds the member.
    std::map<IBinder*, Member> members;
    std::map<uid_t, size_t> perUid;
    // Members of users other than root and the service's own.
    size_t ofOthers = 0;

    State(ServiceHost* h, Limits l) : host(h), limits(l) {}

    bool roomFor(uid_t uid) const {
        if (members.size() >= limits.maxSubscribers) return false;
        const auto it = perUid.find(uid);
        if (it != perUid.end() && it->second >= limits.maxPerUid) return false;
        if (privileged(uid)) return true;
        const size_t open =
            limits.maxSubscribers > limits.reserved ? limits.maxSubscribers - limits.reserved : 0;
        return ofOthers < open;
    }

    // Takes the member out, its watch forgotten; the proxy comes back to
    // be released (or told of) by the caller, outside any walk of the map.
    sp<IBinder> take(std::map<IBinder*, Member>::iterator it) {
        Member& member = it->second;
        host->unwatchDeath(member.deathWatch);
        const auto count = perUid.find(member.uid);
        if (count != perUid.end() && --count->second == 0) perUid.erase(count);
        if (!privileged(member.uid)) --ofOthers;
        sp<IBinder> object = std::move(member.object);
        members.erase(it);
        return object;
    }

    // The member of `key` when it is still the membership `id`.
    Member* find(IBinder* key, uint64_t id) {
        const auto it = members.find(key);
        return it == members.end() || it->second.id != id ? nullptr : &it->second;
    }

    // Tells the service of members dropped, once the set is consistent
    // again. The callback may use the set, so it is called from a copy.
    void report(const std::vector<Dropped>& dropped) const {
        if (!onDrop || dropped.empty()) return;
        const DropCallback told = onDrop;
        for (const Dropped& one : dropped) told(one.object, one.why);
    }

    // Drops the membership `id` of `key`, if it is still there, and tells
    // of it.
    void drop(IBinder* key, uint64_t id, status_t why) {
        const auto it = members.find(key);
        if (it == members.end() || it->second.id != id) return;
        report({Dropped{take(it), why}});
    }

    // One call to a member: OK when it went out, otherwise why the member
    // must go (the caller drops it). `done` gets the answer; a failed one
    // after the member was dropped for it.
    status_t call(Member& member, uint32_t code, const Parcel& event, const CallOptions& options,
                  ReplyCallback done) {
        if (member.inFlight >= limits.maxInFlight) return ERR_LIMIT;
        IBinder* key = member.object.get();
        const uint64_t id = member.id;
        const std::weak_ptr<State> weak = weak_from_this();
        const status_t sent = host->invokeAsync(
            member.object, code, event, options,
            [weak, key, id, done = std::move(done)](status_t answered, const Parcel& reply) {
                const std::shared_ptr<State> alive = weak.lock();
                if (!alive) return;
                Member* still = alive->find(key, id);
                if (still == nullptr) return;
                if (answered == OK) {
                    --still->inFlight;
                } else {
                    alive->drop(key, id, answered);
                }
                if (done) done(answered, reply);
            });
        if (sent == OK) ++member.inFlight;
        return sent;
    }
};

SubscriberSet::SubscriberSet(ServiceHost* host, Limits limits)
    : state_(std::make_shared<State>(host, limits)) {}

// The host may be going already (a served object that holds a set goes
// with the host), so the set does not call it here: the watches left do
// nothing when they fire, and go with their connections.
SubscriberSet::~SubscriberSet() = default;

void SubscriberSet::clear() {
    // Released after the walk, outside the map.
    std::vector<sp<IBinder>> released;
    while (!state_->members.empty()) released.push_back(state_->take(state_->members.begin()));
}

void SubscriberSet::setOnDrop(DropCallback onDrop) { state_->onDrop = std::move(onDrop); }

status_t SubscriberSet::add(const sp<IBinder>& subscriber, uid_t uid) {
    // Only another process's object can be watched: one of this process
    // would never leave.
    if (!subscriber || sp_dynamic_cast<LocalObject>(subscriber)) return ERR_BAD_VALUE;
    if (state_->members.count(subscriber.get()) != 0) return OK;
    if (!state_->roomFor(uid)) return ERR_LIMIT;
    IBinder* key = subscriber.get();
    const uint64_t id = state_->nextId++;
    const std::weak_ptr<State> weak = state_;
    uint64_t watch = 0;
    const status_t watched = state_->host->watchDeath(
        subscriber,
        [weak, key, id] {
            const std::shared_ptr<State> alive = weak.lock();
            if (alive) alive->drop(key, id, ERR_DEAD_OBJECT);
        },
        &watch);
    if (watched != OK) return ERR_BAD_VALUE;
    state_->members.emplace(key, State::Member{subscriber, watch, id, uid, 0});
    ++state_->perUid[uid];
    if (!privileged(uid)) ++state_->ofOthers;
    return OK;
}

bool SubscriberSet::remove(const sp<IBinder>& subscriber) {
    const auto it = state_->members.find(subscriber.get());
    if (it == state_->members.end()) return false;
    // Released here, after the set is consistent again.
    const sp<IBinder> released = state_->take(it);
    return true;
}

bool SubscriberSet::contains(const sp<IBinder>& subscriber) const {
    return state_->members.count(subscriber.get()) != 0;
}

size_t SubscriberSet::size() const { return state_->members.size(); }

size_t SubscriberSet::countOf(uid_t uid) const {
    const auto it = state_->perUid.find(uid);
    return it == state_->perUid.end() ? 0 : it->second;
}

void SubscriberSet::send(uint32_t code, const Parcel& event, const CallOptions& options) {
    // Dropped after the walk, which must not erase what it walks.
    std::vector<std::pair<IBinder*, uint64_t>> failed;
    std::vector<status_t> why;
    for (auto& [key, member] : state_->members) {
        if (const status_t sent = state_->call(member, code, event, options, nullptr); sent != OK) {
            failed.emplace_back(key, member.id);
            why.push_back(sent);
        }
    }
    std::vector<State::Dropped> dropped;
    for (size_t i = 0; i < failed.size(); ++i) {
        const auto it = state_->members.find(failed[i].first);
        if (it != state_->members.end() && it->second.id == failed[i].second) {
            dropped.push_back({state_->take(it), why[i]});
        }
    }
    state_->report(dropped);
}

status_t SubscriberSet::sendTo(const sp<IBinder>& subscriber, uint32_t code, const Parcel& event,
                               ReplyCallback done, const CallOptions& options) {
    const auto it = state_->members.find(subscriber.get());
    if (it == state_->members.end()) return ERR_NOT_FOUND;
    const status_t sent = state_->call(it->second, code, event, options, std::move(done));
    if (sent != OK) state_->drop(it->first, it->second.id, sent);
    return sent;
}

}  // namespace quarnel
