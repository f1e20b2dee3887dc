// SPDX-License-Identifier: Apache-2.0
// PassedObjects: the objects passed over one connection, both ways, and the
// translation of parcels between a process's object tables and the
// connection's numbers (docs/protocol.md, "Passing objects").
//
// Not thread-safe: the connection's owner guards it. Its operations destroy
// no object: what goes is handed back to the caller, to be let go of
// outside the caller's locks (a proxy's destructor comes back to its
// connection, and a local object's may run any code of its author's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/wire/wire.h"
#include "platform/object.h"

namespace quarnel {

class PassedObjects {
public:
    // Objects one side holds references to from the other over one
    // connection, and objects it has passed there that are still held, at
    // most. Past it a received parcel is refused with ERR_LIMIT, and so is
    // a parcel to send.
    static constexpr size_t kMaxObjectsPerConnection = 1024;

    // The holder's end of an object passed over a connection.
    class Proxy : public IBinder {
    public:
        // The owner's number of the object, and the table it came through
        // (0 for none: an object looked up by name).
        uint32_t number() const { return number_; }
        uint64_t tableId() const { return tableId_; }

    protected:
        Proxy(uint64_t tableId, uint32_t number) : tableId_(tableId), number_(number) {}

    private:
        const uint64_t tableId_;
        const uint32_t number_;
    };

    // Makes the proxy of the peer's object `number` (a Proxy of this table).
    // Without one, the table takes no objects of the peer: decode() refuses
    // them as forged.
    using MakeProxy = std::function<sp<IBinder>(uint32_t number)>;

    explicit PassedObjects(MakeProxy makeProxy);
    PassedObjects(const PassedObjects&) = delete;
    PassedObjects& operator=(const PassedObjects&) = delete;

    // Never the same for two tables of a process.
    uint64_t id() const { return id_; }

    // The bytes to send for `parcel`: its data with each reference in its
    // wire form. A local object gets its number on this connection (a new
    // one, or the one it has while the peer holds it) and one more hold; a
    // proxy of this table goes back to its owner. Any other proxy the
    // library made (of another connection, or of a lookup) is passed as a
    // relay of it (see relay.h): one relay per proxy on this connection,
    // numbered and held as a local object. A relay stands for its proxy:
    // passing a relay passes its proxy. ERR_BAD_VALUE for any other
    // reference (a proxy reached through a bridge, or a position the
    // parcel's table does not have); ERR_LIMIT past kMaxObjectsPerConnection
    // objects passed. Nothing changes on failure.
    [[nodiscard]] status_t encode(const Parcel& parcel, std::vector<uint8_t>* wire);

    // A received parcel's bytes into `out`, each reference replaced by its
    // position in `out`'s table: the proxy of the peer's object (the same
    // proxy while one lives), or this side's own object passed back (for a
    // relay, the proxy it stands for). Each
    // reference from the peer counts one hold. ERR_BAD_VALUE for a forged
    // reference (a number this side never gave, or gave back), ERR_LIMIT
    // past the limit, ERR_TOO_LARGE for more than Parcel::kMaxDataSize
    // bytes: then nothing changes, `out` is untouched, and
    // `giveBack` gets the holds the parcel brought, to be released at once.
    [[nodiscard]] status_t decode(const uint8_t* data, size_t size, Parcel* out,
                                  std::vector<wire::Release>* giveBack);

    // The holds the peer's references in `data` bring, for bytes that are
    // not delivered (a reply nobody waits for any more).
    static void holdsIn(const uint8_t* data, size_t size, std::vector<wire::Release>* giveBack);
    // Whether `data` holds a non-null reference.
    static bool hasReferences(const uint8_t* data, size_t size);

    // The object this side passed as `handle` (kPassedObjectBit | number)
    // and the peer still holds; null otherwise.
    sp<LocalObject> exported(uint32_t handle) const;

    // The peer gives back holds. ERR_PROTOCOL for a number never given or
    // released already, or more holds than it has. When the last hold goes,
    // `*dropped` gets the object, and `*unreferenced` says whether no
    // connection holds it any more.
    [[nodiscard]] status_t release(const wire::Release& release, sp<LocalObject>* dropped,
                                   bool* unreferenced);

    // The last reference to `proxy`, the proxy of the peer's object
    // `number`, went: the holds to give back, 0 when none (it was replaced
    // by a newer proxy meanwhile, or the table was cleared).
    uint32_t dropProxy(uint32_t number, const IBinder* proxy);

    // The connection closed: every reference goes both ways. The objects
    // this side had passed are handed to `dropped`, each with whether no
    // connection holds it any more.
    void clear(std::vector<std::pair<sp<LocalObject>, bool>>* dropped);

    // Calls `object`'s onUnreferenced(), for whoever learnt that no
    // connection holds it any more.
    static void tellUnreferenced(LocalObject& object) { object.onUnreferenced(); }

    // Where the relays made from now on run what the far process calls
    // back (a service host's loop); by default the connection's threads.
    void setRelayExecutor(std::function<bool(std::function<void()>)> executor) {
        relayExecutor_ = std::move(executor);
    }

    // Makes what tells the peer that the relay it holds as `reference`
    // (kPassedObjectBit | number) reaches nothing any more, its object's
    // peer being gone: the connection's owner sends DEAD then, if the peer
    // still holds that number. What it makes runs once, on whichever thread
    // saw the object go, with no lock held. Without one, no relay is
    // watched.
    using TellDead = std::function<std::function<void()>(uint32_t reference)>;
    void setTellDead(TellDead tellDead) { tellDead_ = std::move(tellDead); }

    // The peer said (DEAD) that its object `reference` reaches nothing any
    // more. False when this side holds no proxy of it: a RELEASE crossed
    // the frame, which is no fault.
    bool markDead(uint32_t reference);
    // Whether the peer said so of its object `number`.
    bool isDead(uint32_t number) const;

    // Objects of the peer this side takes at most, below
    // kMaxObjectsPerConnection (a host's share of its limit per user).
    void setImportLimit(size_t limit) { importLimit_ = limit; }
    // The same for this side's objects passed to the peer and held there.
    void setExportLimit(size_t limit) { exportLimit_ = limit; }

    size_t importCount() const { return imports_.size(); }
    size_t exportCount() const { return exports_.size(); }

private:
    struct Export {
        sp<LocalObject> object;
        uint32_t holds = 0;
    };
    struct Import {
        IBinder* proxy = nullptr;  // not owned: the proxy removes itself
        uint32_t holds = 0;
        bool dead = false;
    };

    const uint64_t id_;
    MakeProxy makeProxy_;
    std::unordered_map<uint32_t, Export> exports_;
    std::unordered_map<const LocalObject*, uint32_t> exportNumbers_;
    uint32_t nextExport_ = 1;
    // The relay passed for each proxy, by the proxy: its number here.
    std::unordered_map<const IBinder*, uint32_t> relays_;
    std::function<bool(std::function<void()>)> relayExecutor_;
    TellDead tellDead_;
    // Forgets the relay `object` stands for, when it is one.
    void forgetRelay(const LocalObject* object);
    std::unordered_map<uint32_t, Import> imports_;
    size_t importLimit_ = kMaxObjectsPerConnection;
    size_t exportLimit_ = kMaxObjectsPerConnection;
};

}  // namespace quarnel
