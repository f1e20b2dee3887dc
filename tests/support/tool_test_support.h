// SPDX-License-Identifier: Apache-2.0
// Shared fixtures of the tool's tests: scripted services, a scripted
// registry, a runner that captures what runTool prints, and a decoder that
// turns a request back into a list of typed values.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "tests/support/in_process_registry.h"
#include "tool/commands.h"

namespace quarnel::test {

// The usage text, exactly.
inline constexpr const char* kUsage =
    "Usage: quarnel [-h|-?]\n"
    "       quarnel list\n"
    "       quarnel check SERVICE\n"
    "       quarnel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Records every transaction it receives: the codes in order (the interface
// query included) and a copy of the last request. Answers with one i32 42,
// or with `answer` when that is an error.
class Recorder : public LocalObject {
public:
    explicit Recorder(const char* interfaceName = "test.IRecorder")
        : LocalObject(String16(interfaceName)) {}

    std::vector<uint32_t> codes;
    Parcel request;
    status_t answer = OK;

protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& received, Parcel* reply,
                        const CallerInfo&) override {
        codes.push_back(code);
        request = received;
        if (answer != OK) return answer;
        return reply->writeInt32(42);
    }
    [[nodiscard]] status_t onInterfaceQuery(Parcel* reply) override {
        codes.push_back(INTERFACE_QUERY_CODE);
        return LocalObject::onInterfaceQuery(reply);
    }
};

// A service whose interface query fails.
class QueryFails : public Recorder {
protected:
    [[nodiscard]] status_t onInterfaceQuery(Parcel*) override {
        codes.push_back(INTERFACE_QUERY_CODE);
        return ERR_PERMISSION_DENIED;
    }
};

// A registry that lists exactly the names it was given, in that order,
// whatever they hold, and finds only those given an object: a listed name
// with no object is one that vanished between listing and lookup.
class ScriptedRegistry : public ServiceRegistry {
public:
    void add(const String16& name, const sp<IBinder>& object) {
        listed_.add(name);
        if (object) objects_[name] = object;
    }
    sp<IBinder> lookupService(const String16& name) override {
        auto found = objects_.find(name);
        return found == objects_.end() ? nullptr : found->second;
    }
    Vector<String16> listServiceNames() override { return listed_; }

private:
    Vector<String16> listed_;
    std::map<String16, sp<IBinder>> objects_;
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool over "quarnel" followed by `words`. With `merged`, out and
// err go to one stream, so `out` shows the order of everything printed.
// Also checks that the tool left the caller's argv untouched.
Outcome runWords(const sp<ServiceRegistry>& manager, const std::vector<std::string>& words,
                 bool merged = false);

// The line a call prints for `reply`.
std::string resultLine(const Parcel& reply);
// The line a call prints when the service answered with one i32 42.
std::string resultLine42();

// The values of `parcel` from its start, one string each: "token:NAME",
// "i32:N", "s16:TEXT" (as UTF-8), "null", "object", or "undecodable" for
// bytes that are no whole entry.
std::vector<std::string> decode(const Parcel& parcel);

// The seven values of an intent record with every field at its initial value.
std::vector<std::string> defaultIntent();

}  // namespace quarnel::test
