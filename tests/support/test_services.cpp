// e2e_services: services that misbehave on purpose, for the end-to-end
// tests. Each argument NAME=KIND registers a service of that kind under
// NAME; once all are registered the program writes "ready" on standard
// output and serves until SIGTERM or SIGINT.
//
//   echo      quarnel.test.IEcho: replies i32 code, then the request's entries
//   badquery  its interface query fails (permission denied)
//   noname    declares an empty interface name
//   dies      answers the interface query; exits (status 3) on any other call
//   hangs     answers the interface query; never answers any other call
//   slow      code 1: replies i32 1 after 300 ms; other codes: i32 code at once
//   caller    replies i32 uid, i32 pid of the caller, as the host was told
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "tests/support/test_objects.h"

namespace {

using namespace quarnel;
using test_objects::Caller;
using test_objects::Echo;
using test_objects::Hangs;

class BadQuery final : public LocalObject {
public:
    BadQuery() : LocalObject(String16("quarnel.test.IBadQuery")) {}

protected:
    status_t onInterfaceQuery(Parcel*) override { return ERR_PERMISSION_DENIED; }
};

class NoName final : public LocalObject {
public:
    NoName() : LocalObject(String16()) {}
};

class Dies final : public LocalObject {
public:
    Dies() : LocalObject(String16("quarnel.test.IDies")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        _exit(3);
    }
};

class Slow final : public LocalObject {
public:
    Slow() : LocalObject(String16("quarnel.test.ISlow")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        if (code == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return reply->writeInt32(static_cast<int32_t>(code));
    }
};

sp<LocalObject> make(const std::string& kind) {
    if (kind == "echo") return sp<Echo>::make();
    if (kind == "badquery") return sp<BadQuery>::make();
    if (kind == "noname") return sp<NoName>::make();
    if (kind == "dies") return sp<Dies>::make();
    if (kind == "hangs") return sp<Hangs>::make();
    if (kind == "slow") return sp<Slow>::make();
    if (kind == "caller") return sp<Caller>::make();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status != OK) {
        aerr << "e2e_services: cannot start: " << statusToString(status) << "\n";
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t equals = word.find('=');
        sp<LocalObject> object = equals == std::string::npos ? nullptr : make(word.substr(equals + 1));
        if (!object) {
            aerr << "e2e_services: unknown service " << word << "\n";
            return 2;
        }
        const std::string name = word.substr(0, equals);
        if (status = host.addService(String16(name.c_str()), object); status != OK) {
            aerr << "e2e_services: cannot register " << name << ": " << statusToString(status)
                 << "\n";
            return 1;
        }
    }
    aout << "ready\n";
    aout.flush();
    status = host.run();
    return status == OK ? 0 : 1;
}
