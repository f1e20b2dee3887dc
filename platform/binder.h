// SPDX-License-Identifier: Apache-2.0
// IBinder: a reference to an object that answers transactions, in this
// process or in another one. A Parcel carries such references.
#pragma once

#include <cstdint>

#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"

namespace quarnel {

class IBinder : public RefBase {
public:
    // Sends one transaction and waits for its reply. `reply` receives the
    // reply's values; when the transaction fails, the reply is left empty
    // with its error state set to the returned status. `flags` is reserved:
    // pass 0.
    [[nodiscard]] virtual status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                            uint32_t flags) = 0;

protected:
    IBinder() = default;
};

}  // namespace quarnel
