// Remote and local objects.
//
// IBinder is what a client holds: a reference to an object that answers
// transactions, in this process or in another one. LocalObject is what a
// service author subclasses: it answers the interface query from the
// interface name it declares and hands every other transaction to
// onTransact().
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <utility>

#include "platform/parcel.h"
#include "platform/refbase.h"
#include "platform/status.h"
#include "platform/strings.h"

namespace quarnel {

// The transaction code that asks an object for its interface name: the
// characters '_', 'N', 'T', 'F', the first in the most significant byte.
// The reply holds the name as one String16.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

// Transaction codes from this value up are reserved for the platform.
inline constexpr uint32_t FIRST_RESERVED_CODE = 0x5F000000;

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

// Who sent a transaction, as the kernel reports it for the sending process.
struct CallerInfo {
    uid_t uid = 0;
    pid_t pid = 0;
};

class LocalObject : public IBinder {
public:
    const String16& interfaceName() const { return interfaceName_; }

    // An in-process call: the caller is this process.
    [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                    uint32_t flags) final;

    // Answers one transaction: the interface query by onInterfaceQuery(),
    // everything else by onTransact(). A non-OK status from either empties
    // the reply and sets its error state. The transport calls this for
    // transactions from other processes.
    [[nodiscard]] status_t dispatch(uint32_t code, const Parcel& request, Parcel* reply,
                      const CallerInfo& caller);

protected:
    explicit LocalObject(String16 interfaceName) : interfaceName_(std::move(interfaceName)) {}

    // Answers a transaction of the service's own. The default knows no
    // code and returns ERR_UNKNOWN_CODE.
    [[nodiscard]] virtual status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                const CallerInfo& caller);

    // Answers the interface query; by default with interfaceName().
    [[nodiscard]] virtual status_t onInterfaceQuery(Parcel* reply);

private:
    String16 interfaceName_;
};

}  // namespace quarnel
