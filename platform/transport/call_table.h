// SPDX-License-Identifier: Apache-2.0
// CallTable: the requests one connection has in flight, by id. A waiting
// call holds what its driver needs to finish it (a callback and its timer,
// or a waiting thread's slot). A call given up (its deadline passed) waits
// no more, but its reply is still owed: it is dropped when it comes, never
// taken for another call's, and its id is not handed out again meanwhile.
// The owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/wire/wire.h"

namespace quarnel {

template <typename Call>
class CallTable {
public:
    // What a REPLY is: the answer to a waiting call (which leaves the
    // table), the late answer to one given up (dropped; the caller gives
    // its holds back), or owed to nobody (a protocol error).
    enum class Match { Waiting, Late, Unasked };

    // A fresh id: not 0, and owed no reply.
    uint32_t nextId() {
        do ++lastId_;
        while (lastId_ == 0 || owes(lastId_));
        return lastId_;
    }
    void add(uint32_t id, Call call) { waiting_.insert_or_assign(id, std::move(call)); }
    // Call `id` leaves the table: the call, when it waited.
    std::optional<Call> remove(uint32_t id) {
        const auto it = waiting_.find(id);
        if (it == waiting_.end()) return std::nullopt;
        std::optional<Call> call(std::move(it->second));
        waiting_.erase(it);
        return call;
    }
    // Request `id` is given up: its reply is dropped when it comes.
    void abandon(uint32_t id) {
        waiting_.erase(id);
        abandoned_.insert(id);
    }
    // Whether `id` is a late reply's; it is owed no more.
    bool dropLate(uint32_t id) { return abandoned_.erase(id) > 0; }
    // Matches a REPLY's id; Waiting moves its call into `*call`.
    Match match(uint32_t id, Call* call) {
        if (dropLate(id)) return Match::Late;
        std::optional<Call> found = remove(id);
        if (!found) return Match::Unasked;
        *call = std::move(*found);
        return Match::Waiting;
    }
    // The connection went: the waiting calls in id order, for the caller to
    // fail once the table is empty; the late replies are owed no more.
    std::vector<Call> clear() {
        std::vector<Call> failed;
        for (auto& entry : waiting_) failed.push_back(std::move(entry.second));
        waiting_.clear();
        abandoned_.clear();
        return failed;
    }

    bool owes(uint32_t id) const { return waiting_.count(id) > 0 || abandoned_.count(id) > 0; }
    size_t waiting() const { return waiting_.size(); }
    size_t abandoned() const { return abandoned_.size(); }
    // Replies owed, to waiting calls and to calls given up.
    size_t inFlight() const { return waiting_.size() + abandoned_.size(); }
    bool full() const { return inFlight() >= wire::kMaxRequestsInFlight; }

private:
    uint32_t lastId_ = 0;
    std::map<uint32_t, Call> waiting_;
    std::set<uint32_t> abandoned_;
};

}  // namespace quarnel
