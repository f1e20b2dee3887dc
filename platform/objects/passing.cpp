// SPDX-License-Identifier: Apache-2.0
#include "platform/objects/passing.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#include "platform/base/endian.h"
#include "platform/objects/relay.h"

namespace quarnel {
namespace {

// The ceiling for any one hold count: encode() and decode() refuse a reference that would bring a
// count to it, and holdsIn() stops counting there.
constexpr uint32_t kMaxHolds = std::numeric_limits<uint32_t>::max();

// Starts at 1, so no table gets id 0, the id a proxy from a lookup carries; such a proxy never
// matches a table.
std::atomic<uint64_t> gNextTableId{1};

// The offsets of the reference fields of the Object entries with a
// non-zero reference in `data`, in order, up to the first bytes that are
// no well-formed entry (docs/parcel.md, "Reading rules").
std::vector<size_t> referenceFields(const uint8_t* data, size_t size) {
    std::vector<size_t> fields;
    size_t offset = 0;
    // Every entry starts with a tag and a second word. `offset` never passes `size` because of the
    // check below, so the subtraction cannot wrap.
    while (size - offset >= 8) {
        const uint32_t tag = loadU32(data + offset);
        size_t entry = 0;
        switch (tag) {
            case 1:  // Int32
            case 4:  // Object
                entry = 8;
                break;
            case 2:  // Int64
                entry = 12;
                break;
            case 3:    // String16
            case 5: {  // InterfaceToken
                // For a string, the second word is the count of UTF-16 units. In 64 bits, a count
                // of 0xFFFFFFFF cannot overflow. Example: 3 units make 6 bytes, padded to 8, so
                // the entry is 16 bytes and bytes 6 and 7 must be zero.
                const uint64_t units = loadU32(data + offset + 4);
                const uint64_t bytes = 2 * units;
                const uint64_t padded = (bytes + 3) / 4 * 4;
                if (padded > size - offset - 8) return fields;
                for (uint64_t i = bytes; i < padded; ++i) {
                    if (data[offset + 8 + i] != 0) return fields;
                }
                entry = 8 + static_cast<size_t>(padded);
                break;
            }
            default:
                return fields;
        }
        // A fixed-size entry cut short by the end of the data ends the scan, just like an unknown
        // tag.
        if (entry > size - offset) return fields;
        // Only Object entries whose reference is non-zero are listed. The recorded offset is the
        // reference word itself, past the tag.
        if (tag == 4 && loadU32(data + offset + 4) != 0) fields.push_back(offset + 4);
        offset += entry;
    }
    return fields;
}

}  // namespace

PassedObjects::PassedObjects(MakeProxy makeProxy)
    : id_(gNextTableId.fetch_add(1, std::memory_order_relaxed)), makeProxy_(std::move(makeProxy)) {}

// Works in two passes. The first pass decides what each reference becomes and checks limits
// without touching the tables, so a refusal leaves them as they were. The second pass creates
// numbers and relays and patches the copied bytes.
status_t PassedObjects::encode(const Parcel& parcel, std::vector<uint8_t>* wire) {
    const std::vector<size_t> fields = referenceFields(parcel.data(), parcel.dataSize());
    // First what each reference becomes, changing nothing.
    struct Outgoing {
        LocalObject* local = nullptr;  // else `reference` is final
        sp<IBinder> relayOf;           // a proxy to pass a new relay of
        uint32_t reference = 0;
    };
    std::vector<Outgoing> outgoing(fields.size());
    // Counts repeated occurrences within this parcel so the kMaxHolds check covers them. Example:
    // held at 0xFFFFFFFE, a first occurrence passes and a second returns ERR_LIMIT.
    std::map<const LocalObject*, uint32_t> added;  // holds this parcel adds, per object
    std::map<const IBinder*, uint32_t> relaysAdded;  // the same for relays not made yet
    // The count of new export numbers this parcel needs: new local objects plus new relays, each
    // counted once.
    size_t fresh = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        sp<IBinder> object = parcel.objectAt(loadU32(parcel.data() + fields[i]));
        if (!object) return ERR_BAD_VALUE;
        // A relay stands for its proxy, which may be of this very table.
        while (const auto* relay = dynamic_cast<const Relay*>(object.get())) object = relay->target();
        // A proxy of this table goes back with its bare number, without kPassedObjectBit. The peer
        // reads that as its own export.
        if (const auto* proxy = dynamic_cast<const Proxy*>(object.get()); proxy != nullptr && proxy->tableId() == id_) {
            if (imports_.count(proxy->number()) == 0) return ERR_BAD_VALUE;  // let go of already
            outgoing[i].reference = proxy->number();
            continue;
        }
        auto* local = dynamic_cast<LocalObject*>(object.get());
        if (local == nullptr) {
            // Another connection's proxy, or a lookup's: the peer reaches
            // its object through a relay of this side's.
            if (!Relay::relayable(*object)) return ERR_BAD_VALUE;
            const auto relay = relays_.find(object.get());
            if (relay == relays_.end()) {
                // A proxy with no relay yet is counted fresh only on its first occurrence; the
                // relay itself is made in the second pass.
                if (relaysAdded[object.get()]++ == 0) ++fresh;
                outgoing[i].relayOf = std::move(object);
                continue;
            }
            // An existing relay is counted and held like any other exported local object.
            local = exports_.at(relay->second).object.get();
        }
        const auto known = exportNumbers_.find(local);
        uint32_t& adding = added[local];
        if (known == exportNumbers_.end() && adding == 0) ++fresh;
        const uint32_t held = known == exportNumbers_.end() ? 0 : exports_.at(known->second).holds;
        if (held + adding == kMaxHolds) return ERR_LIMIT;
        ++adding;
        outgoing[i].local = local;
    }
    // Checks both the count of held exports and the number space. Numbers must stay below
    // kPassedObjectBit so the bit can mark them. The subtraction form keeps `nextExport_ + fresh`
    // from overflowing.
    if (exports_.size() + fresh > std::min(kMaxObjectsPerConnection, exportLimit_) ||
        nextExport_ > (wire::kPassedObjectBit - 1) - fresh) {
        return ERR_LIMIT;
    }

    wire->assign(parcel.data(), parcel.data() + parcel.dataSize());
    for (size_t i = 0; i < fields.size(); ++i) {
        LocalObject* local = outgoing[i].local;
        if (outgoing[i].relayOf) {
            // A relay made earlier in this loop for the same proxy is found here, which keeps one
            // relay per proxy.
            auto relay = relays_.find(outgoing[i].relayOf.get());
            if (relay == relays_.end()) {
                auto made = sp<Relay>::make(outgoing[i].relayOf, relayExecutor_);
                // The watcher is given the wire reference the peer will hold for this relay.
                if (tellDead_) made->watchTarget(tellDead_(wire::kPassedObjectBit | nextExport_));
                relay = relays_.emplace(outgoing[i].relayOf.get(), nextExport_).first;
                exportNumbers_.emplace(made.get(), nextExport_);
                // passedHolders_ rises once per export number on a table. release() and clear()
                // lower it once, and at 0 no connection holds the object.
                made->passedHolders_.fetch_add(1, std::memory_order_relaxed);
                exports_[nextExport_++].object = std::move(made);
            }
            local = exports_.at(relay->second).object.get();
        }
        if (local != nullptr) {
            auto known = exportNumbers_.find(local);
            if (known == exportNumbers_.end()) {
                known = exportNumbers_.emplace(local, nextExport_++).first;
                // The table keeps a strong reference for as long as the peer holds the number.
                exports_[known->second].object = sp<LocalObject>(local);
                local->passedHolders_.fetch_add(1, std::memory_order_relaxed);
            }
            // One hold per occurrence, whether the number is new or already held.
            ++exports_[known->second].holds;
            outgoing[i].reference = wire::kPassedObjectBit | known->second;
        }
        // Proxies of this table keep the bare number set in the first pass.
        storeU32(wire->data() + fields[i], outgoing[i].reference);
    }
    return OK;
}

status_t PassedObjects::decode(const uint8_t* data, size_t size, Parcel* out,
                               std::vector<wire::Release>* giveBack) {
    // Checked first: a parcel refused after its proxies were made would
    // let them go here, under the caller's lock, which they come back to.
    if (size > Parcel::kMaxDataSize) {
        // The holds the parcel brought are still returned to the peer, since none of its
        // references are taken.
        holdsIn(data, size, giveBack);
        return ERR_TOO_LARGE;
    }
    const std::vector<size_t> fields = referenceFields(data, size);
    // First whether every reference may be taken, changing nothing.
    std::map<uint32_t, uint32_t> occurrences;  // of the peer's objects
    status_t status = OK;
    size_t fresh = 0;
    for (const size_t field : fields) {
        const uint32_t reference = loadU32(data + field);
        // Without kPassedObjectBit the reference names one of this side's exports. Returning it
        // adds no hold.
        if ((reference & wire::kPassedObjectBit) == 0) {
            // This side's own object, passed back: only one it gave.
            if (exports_.count(reference) == 0) status = ERR_BAD_VALUE;
            continue;
        }
        const uint32_t number = reference & ~wire::kPassedObjectBit;
        // A side that makes no proxies takes no objects of the peer.
        if (number == 0 || !makeProxy_) {
            status = ERR_BAD_VALUE;
            continue;
        }
        const auto known = imports_.find(number);
        uint32_t& count = occurrences[number];
        if (known == imports_.end() && count == 0) ++fresh;
        const uint32_t held = known == imports_.end() ? 0 : known->second.holds;
        // The first pass keeps scanning after a failure, so the status returned is the last
        // failure found.
        if (held + count == kMaxHolds) status = ERR_LIMIT;
        ++count;
    }
    if (status == OK && imports_.size() + fresh > std::min(kMaxObjectsPerConnection, importLimit_)) {
        status = ERR_LIMIT;
    }
    if (status != OK) {
        holdsIn(data, size, giveBack);
        return status;
    }

    // Each reference field is rewritten to a 1-based position in `objects`. Example: three
    // references become 1, 2 and 3.
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<sp<IBinder>> objects;
    objects.reserve(fields.size());
    for (const size_t field : fields) {
        const uint32_t reference = loadU32(data + field);
        sp<IBinder> object;
        if ((reference & wire::kPassedObjectBit) == 0) {
            // The first pass already proved this number exists, so at() finds it.
            object = exports_.at(reference).object;
            // A relay comes back as the proxy it stands for.
            if (const auto* relay = dynamic_cast<const Relay*>(object.get())) object = relay->target();
        } else {
            const uint32_t number = reference & ~wire::kPassedObjectBit;
            Import& entry = imports_[number];
            // Reuses the live proxy. tryIncStrong() fails when that proxy is already being
            // destroyed; then a new one replaces it in the entry, so dropProxy() of the old one
            // returns 0 and the holds stay.
            if (entry.proxy != nullptr && entry.proxy->tryIncStrong()) {
                object = sp<IBinder>(entry.proxy);
                entry.proxy->decStrong();  // the one tryIncStrong() took; `object` has its own
            } else {
                // None yet, or the last one is on its way out: its holds
                // pass to the new one.
                object = makeProxy_(number);
                entry.proxy = object.get();
            }
            ++entry.holds;
        }
        objects.push_back(std::move(object));
        storeU32(bytes.data() + field, static_cast<uint32_t>(objects.size()));
    }
    return out->setDataAndObjects(std::move(bytes), std::move(objects));
}

void PassedObjects::holdsIn(const uint8_t* data, size_t size, std::vector<wire::Release>* giveBack) {
    std::map<uint32_t, uint32_t> counts;
    for (const size_t field : referenceFields(data, size)) {
        const uint32_t reference = loadU32(data + field);
        // Only the peer's objects carry holds. The bare bit, which is number 0, is skipped.
        if ((reference & wire::kPassedObjectBit) == 0 || reference == wire::kPassedObjectBit) continue;
        uint32_t& count = counts[reference];
        if (count < kMaxHolds) ++count;
    }
    // One Release per distinct reference, carrying its summed count.
    for (const auto& [reference, count] : counts) giveBack->push_back(wire::Release{reference, count});
}

bool PassedObjects::hasReferences(const uint8_t* data, size_t size) {
    return !referenceFields(data, size).empty();
}

sp<LocalObject> PassedObjects::exported(uint32_t handle) const {
    // A handle without the bit is not one of this side's exports.
    if ((handle & wire::kPassedObjectBit) == 0) return nullptr;
    const auto it = exports_.find(handle & ~wire::kPassedObjectBit);
    return it == exports_.end() ? nullptr : it->second.object;
}

status_t PassedObjects::release(const wire::Release& release, sp<LocalObject>* dropped,
                                bool* unreferenced) {
    *unreferenced = false;
    // The bit is masked off, so either form of the reference finds the export.
    const auto it = exports_.find(release.reference & ~wire::kPassedObjectBit);
    if (it == exports_.end() || release.count > it->second.holds) return ERR_PROTOCOL;
    it->second.holds -= release.count;
    // A partial release keeps the entry and its number.
    if (it->second.holds > 0) return OK;
    *dropped = std::move(it->second.object);
    exportNumbers_.erase(dropped->get());
    // Forgets a relay's proxy mapping, so a later encode() of that proxy makes a new relay.
    forgetRelay(dropped->get());
    exports_.erase(it);
    *unreferenced = (*dropped)->passedHolders_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    return OK;
}

bool PassedObjects::markDead(uint32_t reference) {
    const auto it = imports_.find(reference & ~wire::kPassedObjectBit);
    // No import means a RELEASE crossed the DEAD frame; the caller is told and nothing changes.
    if (it == imports_.end()) return false;
    it->second.dead = true;
    return true;
}

bool PassedObjects::isDead(uint32_t number) const {
    const auto it = imports_.find(number);
    return it != imports_.end() && it->second.dead;
}

void PassedObjects::forgetRelay(const LocalObject* object) {
    if (const auto* relay = dynamic_cast<const Relay*>(object)) relays_.erase(relay->target().get());
}

uint32_t PassedObjects::dropProxy(uint32_t number, const IBinder* proxy) {
    const auto it = imports_.find(number);
    // The pointer comparison ignores a proxy that was replaced in decode(). That proxy's holds
    // belong to the newer proxy.
    if (it == imports_.end() || it->second.proxy != proxy) return 0;
    const uint32_t holds = it->second.holds;
    imports_.erase(it);
    return holds;
}

void PassedObjects::clear(std::vector<std::pair<sp<LocalObject>, bool>>* dropped) {
    for (auto& [number, entry] : exports_) {
        // Each export lowers passedHolders_ once, matching the single rise it got when numbered.
        // The objects are handed out, not destroyed here.
        const bool last = entry.object->passedHolders_.fetch_sub(1, std::memory_order_acq_rel) == 1;
        dropped->emplace_back(std::move(entry.object), last);
    }
    exports_.clear();
    exportNumbers_.clear();
    relays_.clear();
    // Imports are dropped without any Release, so no holds are handed back for the peer's objects.
    imports_.clear();
}

}  // namespace quarnel
