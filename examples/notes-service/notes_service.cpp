// SPDX-License-Identifier: Apache-2.0
// notes-service: keeps short notes for each user, as the service "notes"
// (interface example.INotes, notes.qidl), until SIGTERM or SIGINT. A second
// service in the same process, "notes.quota" (example.INotesQuota,
// notes_quota.qidl), hands out the room for new notes; "notes" asks it for
// every note it adds, without making anybody else wait while it does.
//
//   $ quarnel call notes 1 s16 "buy milk"
//   Result: Parcel(8 bytes) { i32 1 }
//   $ quarnel call notes 2 i32 7
//   Result: Parcel(0 bytes, error -1000 service error "no such note") { }
#include <map>
#include <unistd.h>
#include <vector>

#include <platform/ipc.h>

#include "notes.qidl.h"
#include "notes_quota.qidl.h"

using namespace quarnel;
namespace INotes = example::INotes;
namespace INotesQuota = example::INotesQuota;

// Gives each user room for kNotesPerUser notes.
class Quota final : public INotesQuota::Service {
public:
    static constexpr int32_t kNotesPerUser = 16;

protected:
    // Only its own process may ask, whatever the request: the uid it is
    // told comes from "notes", which has it from the kernel.
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override {
        if (caller.pid != getpid()) return ERR_PERMISSION_DENIED;
        return Service::onTransact(code, request, reply, caller);
    }

    status_t take(INotesQuota::Call& /*call*/, int32_t uid, bool* taken) override {
        int32_t& used = used_[uid];
        *taken = used < kNotesPerUser;
        if (*taken) ++used;
        return OK;
    }

private:
    std::map<int32_t, int32_t> used_;
};

class Notes final : public INotes::Service {
public:
    explicit Notes(ServiceHost* host) : host_(host) {}
    void setQuota(sp<IBinder> quota) { quota_ = INotesQuota::Client(std::move(quota)); }

protected:
    // The quota service decides. Meanwhile the reply waits, and the host
    // serves everyone else (this very call to "notes.quota" included).
    status_t add(INotes::Call& call, const String16& text, int32_t* /*id*/) override {
        const sp<PendingReply> pending = deferReply();
        const uid_t uid = call.caller().uid;
        const status_t sent = quota_.takeAsync(
            *host_, static_cast<int32_t>(uid),
            [this, uid, text, pending](status_t status, bool taken, const String16& message) {
                if (status != OK) {
                    pending->fail(status, message);
                } else if (!taken) {
                    pending->fail(INotes::QUOTA_REACHED, String16("quota reached"));
                } else {
                    store(uid, text, pending);
                }
            });
        if (sent != OK) pending->fail(sent);
        return OK;
    }

    status_t get(INotes::Call& call, int32_t id, String16* text) override {
        const std::vector<String16>& mine = notes_[call.caller().uid];
        if (id < 1 || static_cast<size_t>(id) > mine.size()) {
            return call.fail(INotes::NOTE_NOT_FOUND, String16("no such note"));
        }
        *text = mine[static_cast<size_t>(id) - 1];
        return OK;
    }

    status_t wait(INotes::Call& call, int32_t afterId, int32_t* id, String16* text) override {
        const std::vector<String16>& mine = notes_[call.caller().uid];
        if (afterId < 0) afterId = 0;
        if (static_cast<size_t>(afterId) < mine.size()) {
            *id = afterId + 1;
            *text = mine[static_cast<size_t>(afterId)];
            return OK;
        }
        std::vector<Waiter>& waiting = waiters_[call.caller().uid];
        std::erase_if(waiting, [](const Waiter& waiter) { return !waiter.reply->isOpen(); });
        waiting.push_back(Waiter{afterId, deferReply()});
        return OK;
    }

    // This service's first callers were promised ERR_BAD_VALUE alone for a
    // request it cannot read, without the message naming the parameter.
    status_t onMalformedRequest(uint32_t /*code*/, const String16& /*message*/,
                                Parcel* /*reply*/) override {
        return ERR_BAD_VALUE;
    }

private:
    struct Waiter {
        int32_t afterId;
        sp<PendingReply> reply;
    };

    void store(uid_t uid, const String16& text, const sp<PendingReply>& pending) {
        std::vector<String16>& mine = notes_[uid];
        mine.push_back(text);
        const auto id = static_cast<int32_t>(mine.size());
        completeAdd(pending, id);
        // Whoever waits for this note gets it now; callers gone meanwhile
        // (their connection closed) are dropped.
        std::erase_if(waiters_[uid], [&](const Waiter& waiter) {
            if (waiter.afterId >= id && waiter.reply->isOpen()) return false;
            completeWait(waiter.reply, id, text);
            return true;
        });
    }

    ServiceHost* host_;
    INotesQuota::Client quota_{nullptr};
    std::map<uid_t, std::vector<String16>> notes_;
    std::map<uid_t, std::vector<Waiter>> waiters_;
};

int main() {
    if (!ensureStandardDescriptors()) return 1;  // before anything opens a descriptor
    ServiceHost host;
    const sp<Notes> notes = sp<Notes>::make(&host);
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status == OK) status = host.addService(String16("notes.quota"), sp<Quota>::make());
    if (status == OK) status = host.addService(String16("notes"), notes);
    if (status == OK) {
        // "notes" calls the quota service as it would any other: by its name.
        const sp<ServiceRegistry> registry = defaultServiceManager();
        sp<IBinder> quota = registry ? registry->lookupService(String16("notes.quota")) : nullptr;
        if (!quota) status = ERR_UNREACHABLE;
        notes->setQuota(std::move(quota));
    }
    if (status == OK) status = host.run();
    if (status != OK) {
        aerr << "notes-service: " << statusToString(status) << "\n";
        return 1;
    }
    return 0;
}
