// SPDX-License-Identifier: Apache-2.0
#include "demo-services/demo_services.h"

namespace quarnel::demo {

status_t checkInterface(const LocalObject& service, const Parcel& request) {
    String16 token;
    if (request.readInterfaceToken(&token) != OK || token != service.interfaceName()) {
        return ERR_BAD_VALUE;
    }
    return OK;
}

status_t EchoService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                 const CallerInfo&) {
    if (status_t status = reply->writeInt32(static_cast<int32_t>(code)); status != OK) return status;
    return reply->appendFrom(request);
}

status_t CounterService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                    const CallerInfo&) {
    if (status_t status = checkInterface(*this, request); status != OK) return status;
    switch (code) {
        case kGet:
            return reply->writeInt32(value_);
        case kAdd: {
            int32_t delta = 0;
            // A delta that is missing, or no i32, is a request this service
            // cannot read.
            if (request.readInt32(&delta) != OK) return ERR_BAD_VALUE;
            // A sum outside the 32-bit range is refused and the value kept,
            // rather than wrapped around.
            const int64_t sum = static_cast<int64_t>(value_) + delta;
            if (sum < INT32_MIN || sum > INT32_MAX) return ERR_BAD_VALUE;
            value_ = static_cast<int32_t>(sum);
            return reply->writeInt32(value_);
        }
        case kReset:
            value_ = 0;
            return reply->writeInt32(value_);
        default:
            return ERR_UNKNOWN_CODE;
    }
}

status_t KeyValueService::onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                                     const CallerInfo&) {
    if (status_t status = checkInterface(*this, request); status != OK) return status;
    auto entryCount = [this] { return static_cast<int32_t>(entries_.size()); };
    if (code == kList) {
        if (status_t status = reply->writeInt32(entryCount()); status != OK) return status;
        for (const auto& [key, value] : entries_) {
            if (status_t status = reply->writeString16(key); status != OK) return status;
            if (status_t status = reply->writeString16(value); status != OK) return status;
        }
        return OK;
    }
    // An unknown code is told apart from a bad request before anything is
    // read; a key or value that is missing, or no s16, is a request this
    // service cannot read.
    if (code != kGet && code != kPut && code != kRemove) return ERR_UNKNOWN_CODE;
    String16 key;
    if (request.readString16(&key) != OK || key.size() > kMaxKeyLength) return ERR_BAD_VALUE;
    switch (code) {
        case kGet: {
            auto it = entries_.find(key);
            if (it == entries_.end()) return ERR_NOT_FOUND;
            return reply->writeString16(it->second);
        }
        case kPut: {
            String16 value;
            if (request.readString16(&value) != OK || value.size() > kMaxValueLength) {
                return ERR_BAD_VALUE;
            }
            if (entries_.count(key) == 0 && entries_.size() >= kMaxEntries) return ERR_LIMIT;
            entries_[key] = std::move(value);
            return reply->writeInt32(entryCount());
        }
        default:  // kRemove, the only code left
            if (entries_.erase(key) == 0) return ERR_NOT_FOUND;
            return reply->writeInt32(entryCount());
    }
}

}  // namespace quarnel::demo
