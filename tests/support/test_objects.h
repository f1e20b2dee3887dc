// Service objects that more than one test program serves.
#pragma once

#include <unistd.h>

#include "platform/ipc.h"

namespace quarnel::test_objects {

// Replies i32 code, then every entry of the request as it came.
class Echo final : public LocalObject {
public:
    Echo() : LocalObject(String16("quarnel.test.IEcho")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo&) override {
        if (status_t status = reply->writeInt32(static_cast<int32_t>(code)); status != OK) {
            return status;
        }
        return reply->appendFrom(request);
    }
};

// Answers the interface query; never answers any other transaction.
class Hangs final : public LocalObject {
public:
    Hangs() : LocalObject(String16("quarnel.test.IHangs")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        for (;;) pause();
    }
};

// Replies i32 uid, i32 pid of the caller, as the host was told them.
class Caller final : public LocalObject {
public:
    Caller() : LocalObject(String16("quarnel.test.ICaller")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, const CallerInfo& caller) override {
        if (status_t status = reply->writeInt32(static_cast<int32_t>(caller.uid)); status != OK) {
            return status;
        }
        return reply->writeInt32(static_cast<int32_t>(caller.pid));
    }
};

}  // namespace quarnel::test_objects
