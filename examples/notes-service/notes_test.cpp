// SPDX-License-Identifier: Apache-2.0
// notes-test: runs notes-service against a private registry daemon and
// checks what its callers see. Prints one "ok" or "not ok" line per check;
// exits 0 when all passed.
//
// Usage: notes-test PATH-OF-notes-service
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <platform/ipc.h>
#include <platform/testing.h>

using namespace quarnel;

namespace {

constexpr uint32_t ADD = 1;
constexpr uint32_t GET = 2;
constexpr uint32_t WAIT = 3;

int failures = 0;

void check(bool passed, const char* what) {
    aout << (passed ? "ok - " : "not ok - ") << what << "\n";
    if (!passed) ++failures;
}

std::string dump(const Parcel& parcel) {
    StringTextOutput out;
    parcel.print(out);
    return out.text();
}

// A request of "notes": the interface header, then one value.
Parcel text(const char* note) {
    Parcel request;
    if (request.writeInterfaceToken(String16("example.INotes")) != OK ||
        request.writeString16(String16(note)) != OK) {
        request.clear();
    }
    return request;
}

Parcel id(int32_t value) {
    Parcel request;
    if (request.writeInterfaceToken(String16("example.INotes")) != OK ||
        request.writeInt32(value) != OK) {
        request.clear();
    }
    return request;
}

std::string call(const sp<IBinder>& service, uint32_t code, const Parcel& request) {
    Parcel reply;
    (void)service->invoke(code, request, &reply, 0);
    return dump(reply);
}

// Sends every call through `host` at once, without waiting, each with
// `options` (its deadline), and runs the host until all are answered: their
// dumps, in the order of `calls`.
std::vector<std::string> callTogether(ServiceHost* host, const sp<IBinder>& service,
                                      const std::vector<std::pair<uint32_t, Parcel>>& calls,
                                      const CallOptions& options = {}) {
    std::vector<std::string> answers(calls.size());
    size_t left = calls.size();
    host->post([&] {
        for (size_t i = 0; i < calls.size(); ++i) {
            const status_t sent = host->invokeAsync(
                service, calls[i].first, calls[i].second, options,
                [&, i](status_t, const Parcel& reply) {
                    answers[i] = dump(reply);
                    if (--left == 0) host->requestStop();
                });
            if (sent != OK) host->requestStop();
        }
    });
    (void)host->run();
    return answers;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        aerr << "usage: notes-test PATH-OF-notes-service\n";
        return 2;
    }
    TestRegistry registry;
    if (registry.start() != OK || registry.startProgram({argv[1]}) != OK ||
        registry.waitForService(String16("notes")) != OK) {
        aerr << "notes-test: cannot run notes-service against a private registry\n";
        return 1;
    }
    const sp<IBinder> notes = registry.manager()->lookupService(String16("notes"));
    const sp<IBinder> quota = registry.manager()->lookupService(String16("notes.quota"));

    // ADD defers its reply until "notes.quota", in the same process, said yes.
    check(call(notes, ADD, text("buy milk")) == "Parcel(8 bytes) { i32 1 }", "ADD returns the id");
    check(call(notes, GET, id(1)) == "Parcel(24 bytes) { s16 \"buy milk\" }", "GET returns the note");
    check(call(notes, GET, id(7)) == "Parcel(0 bytes, error -1000 service error \"no such note\") { }",
          "GET of an unknown id is the service's own error, with its message");
    Parcel extra = id(1);
    check(extra.writeStrongBinder(nullptr) == OK &&
              call(notes, GET, extra) == "Parcel(0 bytes, error -22 bad value) { }",
          "a request with a value too many is refused");
    check(call(quota, 1, Parcel()) == "Parcel(0 bytes, error -1 permission denied) { }",
          "the quota service answers its own process only");

    // Calls that wait go out through a host of this test's own, which does
    // not wait for them. A WAIT pending in the service is answered by an
    // ADD made meanwhile; a WAIT whose caller gives up at its own deadline
    // is dropped, and the service goes on.
    ServiceHost client;
    if (client.start(registry.path()) != OK) {
        aerr << "notes-test: cannot start a host of its own\n";
        return 1;
    }
    const std::vector<std::string> together =
        callTogether(&client, notes, {{WAIT, id(1)}, {ADD, text("call mum")}});
    check(together.at(0) == "Parcel(32 bytes) { i32 2, s16 \"call mum\" }",
          "WAIT gets the note added meanwhile");
    check(together.at(1) == "Parcel(8 bytes) { i32 2 }", "the ADD that ended the WAIT");
    check(callTogether(&client, notes, {{WAIT, id(2)}}, CallOptions{std::chrono::milliseconds(200)})
                  .at(0) == "Parcel(0 bytes, error -110 timed out) { }",
          "a WAIT that nothing answers ends at the deadline the call gave itself");
    check(call(notes, ADD, text("third")) == "Parcel(8 bytes) { i32 3 }",
          "the note that would have answered it is stored all the same");

    // Room for 16 notes each.
    for (int32_t next = 4; next <= 16; ++next) (void)call(notes, ADD, text("more"));
    check(call(notes, ADD, text("one too many")) ==
              "Parcel(0 bytes, error -1001 service error \"quota reached\") { }",
          "the 17th note is refused by the quota service");

    aout << (failures == 0 ? "all passed\n" : "FAILED\n");
    return failures == 0 ? 0 : 1;
}
