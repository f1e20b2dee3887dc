// SPDX-License-Identifier: Apache-2.0
// notes-service: keeps short notes for each user, as the service "notes"
// (interface example.INotes), until SIGTERM or SIGINT. A second service in
// the same process, "notes.quota" (example.INotesQuota), hands out the room
// for new notes; "notes" asks it for every note it adds, without making
// anybody else wait while it does.
//
// Transactions of "notes"; each request holds the interface header first.
// Notes belong to the caller's uid: nobody sees anybody else's.
//   1 ADD   s16 text      -> i32 id of the new note; QUOTA_REACHED past 16,
//                            ERR_BAD_VALUE past 1024 code units
//   2 GET   i32 id        -> s16 text; NOTE_NOT_FOUND for an id not yours
//   3 WAIT  i32 afterId   -> i32 id, s16 text of your first note after
//                            afterId, as soon as there is one
//
//   $ quarnel call notes 1 s16 "buy milk"
//   Result: Parcel(8 bytes) { i32 1 }
//   $ quarnel call notes 2 i32 7
//   Result: Parcel(0 bytes, error -1000 service error "no such note") { }
#include <map>
#include <unistd.h>
#include <vector>

#include <platform/ipc.h>

using namespace quarnel;

// Gives each user room for kNotesPerUser notes. Only its own process may
// ask: the uid it is told comes from "notes", which has it from the kernel.
class Quota final : public LocalObject {
public:
    static constexpr uint32_t TAKE = 1;  // i32 uid -> i32 1 when room was taken, else 0
    static constexpr int32_t kNotesPerUser = 16;

    Quota() : LocalObject(String16("example.INotesQuota")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override {
        if (caller.pid != getpid()) return ERR_PERMISSION_DENIED;
        if (code != TAKE) return ERR_UNKNOWN_CODE;
        String16 token;
        int32_t uid = 0;
        if (request.readInterfaceToken(&token) != OK || token != interfaceName() ||
            request.readInt32(&uid) != OK || request.expectEnd() != OK) {
            return ERR_BAD_VALUE;
        }
        int32_t& used = used_[uid];
        const bool room = used < kNotesPerUser;
        if (room) ++used;
        return reply->writeInt32(room ? 1 : 0);
    }

private:
    std::map<int32_t, int32_t> used_;
};

class Notes final : public LocalObject {
public:
    static constexpr uint32_t ADD = 1;
    static constexpr uint32_t GET = 2;
    static constexpr uint32_t WAIT = 3;
    static constexpr status_t NOTE_NOT_FOUND = serviceError(0);
    static constexpr status_t QUOTA_REACHED = serviceError(1);
    static constexpr size_t kMaxNoteLength = 1024;

    explicit Notes(ServiceHost* host) : LocalObject(String16("example.INotes")), host_(host) {}
    void setQuota(sp<IBinder> quota) { quota_ = std::move(quota); }

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override {
        String16 token;
        String16 text;
        int32_t id = 0;
        if (request.readInterfaceToken(&token) != OK || token != interfaceName()) {
            return ERR_BAD_VALUE;
        }
        switch (code) {
            case ADD:
                if (request.readString16(&text) != OK || request.expectEnd() != OK ||
                    text.size() > kMaxNoteLength) {
                    return ERR_BAD_VALUE;
                }
                return add(caller.uid, text);
            case GET: {
                if (request.readInt32(&id) != OK || request.expectEnd() != OK) return ERR_BAD_VALUE;
                const std::vector<String16>& mine = notes_[caller.uid];
                if (id < 1 || static_cast<size_t>(id) > mine.size()) {
                    return reply->setError(NOTE_NOT_FOUND, String16("no such note"));
                }
                return reply->writeString16(mine[static_cast<size_t>(id) - 1]);
            }
            case WAIT:
                if (request.readInt32(&id) != OK || request.expectEnd() != OK) return ERR_BAD_VALUE;
                return wait(caller.uid, id, reply);
            default:
                return ERR_UNKNOWN_CODE;
        }
    }

private:
    struct Waiter {
        int32_t afterId;
        sp<PendingReply> reply;
    };

    // The quota service decides. Meanwhile the reply waits, and the host
    // serves everyone else (this very call to "notes.quota" included).
    // The question is written before the reply is deferred, so that a
    // failure to write it is this handler's plain answer.
    status_t add(uid_t uid, const String16& text) {
        Parcel ask;
        if (status_t status = ask.writeInterfaceToken(String16("example.INotesQuota"));
            status != OK) {
            return status;
        }
        if (status_t status = ask.writeInt32(static_cast<int32_t>(uid)); status != OK) return status;
        const sp<PendingReply> pending = deferReply();
        const status_t sent = host_->invokeAsync(
            quota_, Quota::TAKE, ask, [this, uid, text, pending](status_t status, const Parcel& answer) {
                if (status != OK) {
                    pending->complete(status, answer);
                } else if (answer.readInt32() != 1) {
                    pending->fail(QUOTA_REACHED, String16("quota reached"));
                } else {
                    store(uid, text, pending);
                }
            });
        if (sent != OK) pending->fail(sent);
        return OK;
    }

    void store(uid_t uid, const String16& text, const sp<PendingReply>& pending) {
        std::vector<String16>& mine = notes_[uid];
        mine.push_back(text);
        const auto id = static_cast<int32_t>(mine.size());
        Parcel reply;
        if (reply.writeInt32(id) == OK) pending->complete(OK, reply);
        // Whoever waits for this note gets it now; callers gone meanwhile
        // (their deadline passed) are dropped.
        std::vector<Waiter>& waiting = waiters_[uid];
        std::erase_if(waiting, [&](const Waiter& waiter) {
            if (waiter.afterId >= id && waiter.reply->isOpen()) return false;
            Parcel note;
            if (note.writeInt32(id) == OK && note.writeString16(text) == OK) {
                waiter.reply->complete(OK, note);
            }
            return true;
        });
    }

    status_t wait(uid_t uid, int32_t afterId, Parcel* reply) {
        const std::vector<String16>& mine = notes_[uid];
        if (afterId < 0) afterId = 0;
        if (static_cast<size_t>(afterId) < mine.size()) {
            status_t status = reply->writeInt32(afterId + 1);
            return status == OK ? reply->writeString16(mine[static_cast<size_t>(afterId)]) : status;
        }
        std::vector<Waiter>& waiting = waiters_[uid];
        std::erase_if(waiting, [](const Waiter& waiter) { return !waiter.reply->isOpen(); });
        waiting.push_back(Waiter{afterId, deferReply()});
        return OK;
    }

    ServiceHost* host_;
    sp<IBinder> quota_;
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
