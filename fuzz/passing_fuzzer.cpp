// SPDX-License-Identifier: Apache-2.0
// Fuzzes what a process does with references another process sends: the
// parcel of a reply or request taken into a connection's table of passed
// objects, and RELEASE frames given to the owner's side, with arbitrary
// bytes as a hostile peer would send them.
//
// Properties:
//   - no input crashes or reads past the data;
//   - a parcel that is taken validates as far as its entries go, holds one
//     table position per non-null reference, and hands out one proxy per
//     object number; the holder's own object comes back as itself;
//   - a parcel that is refused changes nothing, and gives back exactly the
//     holds of the owner's references in it;
//   - a RELEASE is taken only for holds the peer has; the holds never go
//     below zero, and an object is dropped exactly when its last goes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/base/endian.h"
#include "platform/objects/passing.h"

namespace {

using namespace quarnel;

class Thing final : public LocalObject {
public:
    Thing() : LocalObject(String16("quarnel.fuzz.IThing")) {}
};

class FuzzProxy final : public PassedObjects::Proxy {
public:
    FuzzProxy(uint64_t table, uint32_t number) : Proxy(table, number) {}
    using IBinder::invoke;
    status_t invoke(uint32_t, const Parcel&, Parcel*, const CallOptions&) override {
        return ERR_DEAD_OBJECT;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte says how many RELEASE frames (8 bytes each) follow;
    // the rest is a parcel's data.
    const size_t releases = size == 0 ? 0 : std::min<size_t>(data[0] % 8, (size - 1) / 8);
    const uint8_t* parcel = data + (size == 0 ? 0 : 1) + 8 * releases;
    const size_t parcelSize = size == 0 ? 0 : size - 1 - 8 * releases;

    PassedObjects table([&table](uint32_t number) -> sp<IBinder> {
        return sp<FuzzProxy>::make(table.id(), number);
    });
    // This side has passed one object, twice: its number is 1.
    const sp<Thing> mine = sp<Thing>::make();
    Parcel passed;
    FUZZ_CHECK(passed.writeStrongBinder(mine) == OK && passed.writeStrongBinder(mine) == OK);
    std::vector<uint8_t> sent;
    FUZZ_CHECK(table.encode(passed, &sent) == OK);
    uint32_t held = 2;

    for (size_t i = 0; i < releases; ++i) {
        std::vector<uint8_t> frame;
        const uint8_t* fields = data + 1 + 8 * i;
        wire::encodeRelease(&frame, wire::Release{loadU32(fields), loadU32(fields + 4)});
        wire::FrameView view;
        size_t consumed = 0;
        FUZZ_CHECK(wire::nextFrame(frame.data(), frame.size(), &view, &consumed) == OK);
        wire::Release release;
        if (wire::decodeRelease(view, &release) != OK) continue;
        sp<LocalObject> dropped;
        bool unreferenced = false;
        const status_t status = table.release(release, &dropped, &unreferenced);
        const bool ours = release.reference == (wire::kPassedObjectBit | 1) && held > 0 &&
                          release.count <= held;
        FUZZ_CHECK((status == OK) == ours);
        if (status != OK) continue;
        held -= release.count;
        FUZZ_CHECK((dropped != nullptr) == (held == 0) && unreferenced == (held == 0));
    }

    Parcel out;
    std::vector<wire::Release> giveBack;
    const size_t importsBefore = table.importCount();
    const status_t status = table.decode(parcel, parcelSize, &out, &giveBack);
    if (status != OK) {
        FUZZ_CHECK(status == ERR_BAD_VALUE || status == ERR_LIMIT);
        FUZZ_CHECK(out.dataSize() == 0 && table.importCount() == importsBefore);
        std::vector<wire::Release> expected;
        PassedObjects::holdsIn(parcel, parcelSize, &expected);
        FUZZ_CHECK(giveBack.size() == expected.size());
        for (const wire::Release& release : giveBack) {
            FUZZ_CHECK((release.reference & wire::kPassedObjectBit) != 0 && release.count > 0);
        }
        return 0;
    }
    FUZZ_CHECK(giveBack.empty());
    FUZZ_CHECK(out.dataSize() == parcelSize);
    // Every reference is a position in the table, each holding an object;
    // one number, one proxy.
    std::map<uint32_t, const IBinder*> proxies;
    for (uint32_t i = 1; i <= out.objectCount(); ++i) {
        const sp<IBinder> object = out.objectAt(i);
        FUZZ_CHECK(object != nullptr);
        if (const auto* proxy = dynamic_cast<const FuzzProxy*>(object.get())) {
            auto [it, fresh] = proxies.emplace(proxy->number(), proxy);
            FUZZ_CHECK(fresh || it->second == proxy);
        } else {
            FUZZ_CHECK(object.get() == mine.get() && held > 0);
        }
    }
    FUZZ_CHECK(table.importCount() == proxies.size());
    return 0;
}
