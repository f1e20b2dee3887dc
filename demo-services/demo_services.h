// SPDX-License-Identifier: Apache-2.0
// The demo services: echo, counter and kv. docs/services.md documents their
// transaction codes.
#pragma once

#include <cstdint>
#include <map>

#include "platform/ipc.h"

namespace quarnel::demo {

// Answers every transaction with its code (as an Int32) followed by a copy
// of every entry of the request, so the reply shows what was sent.
class EchoService final : public LocalObject {
public:
    EchoService() : LocalObject(String16("quarnel.demo.IEcho")) {}

protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override;
};

// One signed 32-bit counter, shared by all callers.
class CounterService final : public LocalObject {
public:
    static constexpr uint32_t kGet = 1;    // -> i32 value
    static constexpr uint32_t kAdd = 2;    // i32 delta -> i32 new value
    static constexpr uint32_t kReset = 3;  // -> i32 0

    CounterService() : LocalObject(String16("quarnel.demo.ICounter")) {}

protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override;

private:
    int32_t value_ = 0;
};

// A small table of strings, shared by all callers.
class KeyValueService final : public LocalObject {
public:
    static constexpr uint32_t kGet = 1;     // s16 key -> s16 value
    static constexpr uint32_t kPut = 2;     // s16 key, s16 value -> i32 entries
    static constexpr uint32_t kRemove = 3;  // s16 key -> i32 entries
    static constexpr uint32_t kList = 4;    // -> i32 entries, then s16 key, s16 value each

    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxKeyLength = 64;      // code units
    static constexpr size_t kMaxValueLength = 1024;  // code units

    KeyValueService() : LocalObject(String16("quarnel.demo.IKeyValue")) {}

protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                        const CallerInfo& caller) override;

private:
    std::map<String16, String16> entries_;
};

// The request must start with this service's interface header.
[[nodiscard]] status_t checkInterface(const LocalObject& service, const Parcel& request);

}  // namespace quarnel::demo
