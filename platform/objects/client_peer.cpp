// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/client_peer.h"

#include <chrono>
#include <condition_variable>

#include "platform/objects/remote_object.h"

namespace quarnel {

// Each number the client's side passes in is turned, by the factory given to `objects_`, into a
// RemoteObject tagged with the table's id. dropped() and watchDeath() compare that id before
// touching the table.
ClientPeer::ClientPeer(std::shared_ptr<Host> host, uint64_t connection, uid_t uid)
    : host_(std::move(host)),
      connection_(connection),
      uid_(uid),
      // Made under the lock while the connection's table is held: the
      // peer is referenced then.
      objects_([this](uint32_t number) -> sp<IBinder> {
          return sp<RemoteObject>::make(sp<ClientPeer>(this), objects_.id(), number, objects_.id());
      }) {
    // A relay passed to the client tells it when its object is gone.
    objects_.setTellDead([this](uint32_t reference) -> std::function<void()> {
        // The returned callback holds a reference to this peer, so it may run after the
        // connection's table is gone. On the loop it sends DEAD only while holds() still finds the
        // export, so a closed peer or a released reference sends nothing.
        return [self = sp<ClientPeer>(this), reference] {
            (void)self->host_->mailbox->post([self, reference] {
                if (!self->holds(reference)) return;
                std::vector<uint8_t> frame;
                wire::encodeDead(&frame, reference);
                self->host_->send(*self, frame);
            });
        };
    });
    // And the calls its object's process makes back to this host run on
    // the host's loop.
    objects_.setRelayExecutor([mailbox = host_->mailbox](std::function<void()> work) {
        return mailbox->post(std::move(work));
    });
}

status_t ClientPeer::transact(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                              uint32_t flags, Deadline deadline, uint64_t generation) {
    (void)flags;
    (void)generation;  // one table for the connection's life
    reply->clear();
    // The call is carried out on the loop while this thread blocks. From the loop thread itself
    // the wait could never end, so it is refused at once.
    if (std::this_thread::get_id() == host_->loopThread.load()) {
        return reply->setError(ERR_BAD_VALUE, String16());
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        status_t status = OK;
        Parcel reply;
    };
    // Shared, because `finish` may run on the loop after this function has given up and returned.
    auto waiter = std::make_shared<Waiter>();
    ReplyCallback finish = [waiter](status_t status, const Parcel& answer) {
        std::lock_guard lock(waiter->mutex);
        waiter->status = status;
        waiter->reply = answer;
        waiter->done = true;
        waiter->changed.notify_all();
    };
    // The posted work copies the request and keeps its own reference to this peer, since it runs
    // later on the loop thread. The passed-object bit is cleared from the handle before the number
    // reaches call().
    const bool posted = host_->mailbox->post([self = sp<ClientPeer>(this),
                                              number = handle & ~wire::kPassedObjectBit, code,
                                              request = Parcel(request), deadline, finish]() {
        const status_t status = self->host_->call(*self, number, code, request, deadline, finish);
        // A failure that call() returns has not gone through `finish`, so it is sent there here;
        // otherwise the waiter would sleep until its margin ran out.
        if (status != OK) {
            Parcel failed;
            failed.setError(status);
            finish(status, failed);
        }
    });
    // The mailbox refused the work, so nothing will ever answer the call.
    if (!posted) return reply->setError(ERR_DEAD_OBJECT, String16());
    std::unique_lock lock(waiter->mutex);
    // The loop ends the call at its deadline; the margin is its turn.
    if (!waiter->changed.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return waiter->done; })) {
        return reply->setError(ERR_TIMED_OUT, String16());
    }
    *reply = std::move(waiter->reply);
    return waiter->status;
}

void ClientPeer::dropped(uint32_t number, uint64_t generation, const IBinder* proxy) {
    uint32_t holds = 0;
    {
        std::lock_guard lock(mutex_);
        // A proxy from an older table, or one dropped after close(), gives back nothing. `holds`
        // is the count of references to return to the client.
        if (open_ && generation == objects_.id()) holds = objects_.dropProxy(number, proxy);
    }
    if (holds == 0) return;
    (void)host_->mailbox->post([self = sp<ClientPeer>(this),
                                given = wire::Release{wire::kPassedObjectBit | number, holds}] {
        std::vector<uint8_t> frame;
        wire::encodeRelease(&frame, given);
        self->host_->send(*self, frame);
    });
}

bool ClientPeer::watchDeath(uint64_t generation, uint32_t number, uint64_t id) {
    std::lock_guard lock(mutex_);
    // False tells the caller that no death notice will come: the peer is closed, the proxy's table
    // is stale, or the object is already dead.
    if (!open_ || generation != objects_.id() || objects_.isDead(number)) return false;
    deaths_.emplace(id, number);
    return true;
}

void ClientPeer::unwatchDeath(uint64_t id) {
    std::lock_guard lock(mutex_);
    deaths_.erase(id);
}

status_t ClientPeer::encode(const Parcel& parcel, std::vector<uint8_t>* wire, size_t exportLimit) {
    std::lock_guard lock(mutex_);
    if (!open_) return ERR_DEAD_OBJECT;
    objects_.setExportLimit(exportLimit);
    return objects_.encode(parcel, wire);
}

status_t ClientPeer::decode(const uint8_t* data, size_t size, Parcel* out,
                            std::vector<wire::Release>* giveBack, size_t importLimit) {
    std::lock_guard lock(mutex_);
    // Once closed, decoding still runs, but with an import limit of zero.
    objects_.setImportLimit(open_ ? importLimit : 0);
    return objects_.decode(data, size, out, giveBack);
}

sp<LocalObject> ClientPeer::exported(uint32_t handle) {
    std::lock_guard lock(mutex_);
    return objects_.exported(handle);
}

status_t ClientPeer::release(const wire::Release& release, sp<LocalObject>* dropped, bool* unreferenced) {
    std::lock_guard lock(mutex_);
    return objects_.release(release, dropped, unreferenced);
}

size_t ClientPeer::importCount() {
    std::lock_guard lock(mutex_);
    return objects_.importCount();
}

size_t ClientPeer::exportCount() {
    std::lock_guard lock(mutex_);
    return objects_.exportCount();
}

std::vector<uint64_t> ClientPeer::markDead(uint32_t reference) {
    std::vector<uint64_t> firing;
    std::lock_guard lock(mutex_);
    if (!objects_.markDead(reference)) return firing;
    const uint32_t number = reference & ~wire::kPassedObjectBit;
    // Watches on the dead number are removed as they are collected, so each id fires once.
    std::erase_if(deaths_, [&](const auto& watch) {
        if (watch.second != number) return false;
        firing.push_back(watch.first);
        return true;
    });
    return firing;
}

bool ClientPeer::holds(uint32_t reference) {
    std::lock_guard lock(mutex_);
    return open_ && objects_.exported(reference) != nullptr;
}

std::vector<uint64_t> ClientPeer::close(std::vector<std::pair<sp<LocalObject>, bool>>* dropped) {
    std::vector<uint64_t> watches;
    std::lock_guard lock(mutex_);
    // From here, encode(), holds(), dropped() and watchDeath() refuse. The table's objects go to
    // `dropped`, and every pending watch id is handed back to be fired.
    open_ = false;
    objects_.clear(dropped);
    for (const auto& watch : deaths_) watches.push_back(watch.first);
    deaths_.clear();
    return watches;
}

}  // namespace quarnel
