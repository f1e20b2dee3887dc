// SPDX-License-Identifier: Apache-2.0
// test_services: services that behave, and misbehave, on purpose, for the
// system tests and bench/fault_figures. Each argument NAME=KIND registers a
// service of that kind under NAME; once all are registered the program
// writes "ready" on standard output and serves until SIGTERM or SIGINT (or
// SIGKILL, which the death tests use).
//
// Served by a ServiceHost, as a real service is:
//   echo      replies i32 code, then the request's entries
//   mine      echo, for callers of the host's own uid only (CallerPolicy)
//   caller    replies i32 uid, i32 pid of the caller, as the kernel told the host
//   badquery  its interface query fails (permission denied)
//   noname    declares an empty interface name
//   dies      answers the interface query; exits (status 3) on any other call
//   hangs     answers the interface query; never answers anything else, and
//             writes "received CODE" on standard output when such a call
//             arrives, so a test knows the call is in flight
//   sized     code N: replies with exactly N bytes of data (one string entry)
//   sink      replies i32 the size of the request's data
//   slow      code N: replies i32 N after N milliseconds
//   held      replies i32 code; holds its first call (writing "received
//             CODE") until the process gets SIGUSR1
//   ctlname   its interface name, and every reply string, hold control
//             characters and non-ASCII text
//   hugename  its interface name fills a whole parcel
//   refuses   code N: the service's own error N, with a message that holds a
//             quote and a newline
//   strict    described: error DENIED = 3, method 1 refuse() and method 2
//             open() -> object<...>; every call fails with DENIED,
//             message "not today"
//   forged    sends strict's description with a hash that is not its text's
//   factory   passes objects: code 1 replies a new session, code 2 the
//             same session twice, code 3 replies i32 1 when the request
//             holds that same session passed back (0 for another), code 4
//             replies 1025 new sessions, code 5 keeps every object of
//             the request and replies i32 how many it keeps in all. A
//             session answers code 1 with
//             i32 how often it was called, and writes "unreferenced" on
//             standard output when no client holds it any more
//   middle    holds what other processes passed it: when made, it takes a
//             session of the factory "factory" and one of the factory
//             "other" (code 1 of each); code 1 replies both, code 2 lets go
//             of its own references to them
//   callbacks described by callbacks.qidl: tell(hearer, word) calls the
//             caller's object back, from the host's loop, and answers with
//             its answer; repeat(hearer, word, times) answers, then calls
//             it `times` times; make() answers an object of its own
//
// With --subscribe NAME, it is a client without a host instead: it passes
// an object of its own to the counter NAME (code 5), writes "ready", and
// then "event V" for every value the counter calls it with. SIGUSR1 makes
// it unsubscribe (code 6; it writes "unsubscribed N" with the count the
// counter answered); SIGTERM or SIGINT ends it. Its object writes
// "unreferenced" when the counter holds it no more.
//
// With --raw first, the services are served by a hand-written endpoint that
// answers the interface query properly and every other transaction badly:
//   truncated  a reply frame cut short, then the connection closed
//   oversized  a reply header claiming more than the largest body
//   stall      a reply header claiming a large body, then nothing
//   garbage    bytes that are no frame
//   badparcel  a well-formed reply whose parcel bytes are no entries
//   wrongid    a reply carrying another request's id
//   closes     the connection closed without a reply
//   early      answers every transaction (calls with i32 1); on SIGUSR1 it
//              sends each connection that called it a reply for the next
//              request before that is made, then writes "forged" on
//              standard output
//   callsback  takes the first object of the caller's in a request (its
//              first Object entry), calls it over the caller's connection
//              with a handle one past it (never given) and then with its
//              own, each with code 7 and an empty request, and replies
//              i32 the status of each call
//   forges     code 1: a reply holding a reference to an object of the
//              caller's that was never passed; code 2: one holding 1025
//              objects of its own. It writes "released N" on standard
//              output as RELEASE frames give back N holds in all
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "callbacks.qidl.h"
#include "platform/ipc.h"
#include "platform/transport/connection.h"
#include "platform/rendezvous/endpoint_file.h"
#include "platform/rendezvous/registry_path.h"
#include "tests/support/frames.h"
#include "platform/objects/remote_registry.h"
#include "platform/wire/wire.h"

namespace {

using namespace quarnel;
using testing::Bytes;
using testing::headerClaiming;

// One line on standard output, written at once: the test reading it is
// waiting for what it says.
void announce(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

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
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override { _exit(3); }
};

class Hangs final : public LocalObject {
public:
    Hangs() : LocalObject(String16("quarnel.test.IHangs")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel*, const CallerInfo&) override {
        announce("received " + std::to_string(code));
        for (;;) pause();
    }
};

// Text no terminal should ever receive from a service.
String16 hostileText() {
    return String16(std::u16string(u"evil\x1b[2J\r\n\t\x7f\u00e9\u202e\xfffd\U0001F600!"));
}

class Sized final : public LocalObject {
public:
    Sized() : LocalObject(String16("quarnel.test.ISized")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        // A string entry takes 8 bytes and two per code unit.
        if (code < 8 || code % 4 != 0) return ERR_BAD_VALUE;
        return reply->writeString16(String16(std::u16string((code - 8) / 2, u'x')));
    }
};

class Sink final : public LocalObject {
public:
    Sink() : LocalObject(String16("quarnel.test.ISink")) {}

protected:
    status_t onTransact(uint32_t, const Parcel& request, Parcel* reply,
                        const CallerInfo&) override {
        return reply->writeInt32(static_cast<int32_t>(request.dataSize()));
    }
};

class Slow final : public LocalObject {
public:
    Slow() : LocalObject(String16("quarnel.test.ISlow")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(code));
        return reply->writeInt32(static_cast<int32_t>(code));
    }
};

class ControlName final : public LocalObject {
public:
    ControlName() : LocalObject(hostileText()) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, const CallerInfo&) override {
        return reply->writeString16(hostileText());
    }
};

class Refuses final : public LocalObject {
public:
    Refuses() : LocalObject(String16("quarnel.test.IRefuses")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        return reply->setError(serviceError(code), String16("no \"note\"\nhere"));
    }
};

const InterfaceDescription kStrict{
    "interface quarnel.test.IStrict {\n    error DENIED = 3;\n\n    callback quarnel.test.ISession {\n    }\n\n"
    "    1: refuse() raises (DENIED);\n\n    2: open() -> (session: object<quarnel.test.ISession>);\n}\n",
    "fnv1a64:536bea4a051ec31c"};
const InterfaceDescription kForged{kStrict.text, "fnv1a64:0000000000000000"};

class Strict final : public LocalObject {
public:
    explicit Strict(const InterfaceDescription* description)
        : LocalObject(String16("quarnel.test.IStrict"), description) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, const CallerInfo&) override {
        return reply->setError(serviceError(3), String16("not today"));
    }
};

class HugeName final : public LocalObject {
public:
    // A token entry of this many units is exactly Parcel::kMaxDataSize.
    HugeName() : LocalObject(String16(std::u16string((Parcel::kMaxDataSize - 8) / 2, u'A'))) {}
};

class Held final : public LocalObject {
public:
    Held() : LocalObject(String16("quarnel.test.IHeld")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        if (!released_) {
            announce("received " + std::to_string(code));
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            int signal = 0;
            sigwait(&usr1, &signal);
            released_ = true;
        }
        return reply->writeInt32(static_cast<int32_t>(code));
    }

private:
    bool released_ = false;
};

class Session final : public LocalObject {
public:
    Session() : LocalObject(String16("quarnel.test.ISession")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        if (code != 1) return ERR_UNKNOWN_CODE;
        return reply->writeInt32(++calls_);
    }
    void onUnreferenced() override { announce("unreferenced"); }

private:
    int32_t calls_ = 0;
};

class Factory final : public LocalObject {
public:
    Factory() : LocalObject(String16("quarnel.test.IFactory")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply, const CallerInfo&) override {
        status_t status = OK;
        switch (code) {
            case 1:
                return reply->writeStrongBinder(sp<Session>::make());
            case 2:
                status = reply->writeStrongBinder(shared_);
                return status == OK ? reply->writeStrongBinder(shared_) : status;
            case 3: {
                sp<IBinder> session;
                if (request.readStrongBinder(&session) != OK || request.expectEnd() != OK) return ERR_BAD_VALUE;
                return reply->writeInt32(session.get() == shared_.get() ? 1 : 0);
            }
            case 4:
                for (int i = 0; status == OK && i < 1025; ++i) status = reply->writeStrongBinder(sp<Session>::make());
                return status;
            case 5: {
                sp<IBinder> object;
                while (request.dataPosition() < request.dataSize() && request.readStrongBinder(&object) == OK) {
                    kept_.push_back(object);
                }
                return reply->writeInt32(static_cast<int32_t>(kept_.size()));
            }
            default:
                return ERR_UNKNOWN_CODE;
        }
    }

private:
    const sp<Session> shared_ = sp<Session>::make();
    std::vector<sp<IBinder>> kept_;
};

class Middle final : public LocalObject {
public:
    Middle() : LocalObject(String16("quarnel.test.IMiddle")) {
        // Before the host serves: waiting here holds up nobody.
        for (const char* name : {"factory", "other"}) {
            const sp<IBinder> factory = defaultServiceManager()->lookupService(String16(name));
            Parcel reply;
            sp<IBinder> session;
            if (factory && factory->invoke(1, Parcel(), &reply, 0) == OK && reply.readStrongBinder(&session) == OK) {
                held_.push_back(session);
            }
        }
    }

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        if (code == 2) {
            held_.clear();
            return OK;
        }
        if (code != 1 || held_.size() != 2) return ERR_UNKNOWN_CODE;
        status_t status = reply->writeStrongBinder(held_[0]);
        return status == OK ? reply->writeStrongBinder(held_[1]) : status;
    }

private:
    std::vector<sp<IBinder>> held_;
};

// A service generated from callbacks.qidl. It defers each reply until the
// object it was given has answered, so that the host's loop goes on
// serving meanwhile.
class Callbacks final : public test::ICallbacks::Service {
public:
    explicit Callbacks(ServiceHost& host) : host_(host) {}

protected:
    status_t tell(test::ICallbacks::Call&, const test::ICallbacks::IHearer::Client& hearer, const String16& word,
                  int32_t*) override {
        sp<PendingReply> pending = deferReply();
        // The caller's object gets a deadline of its own, shorter than the
        // caller's.
        return hearer.heardAsync(host_, CallOptions{std::chrono::seconds(5)}, word, [pending](status_t status, int32_t length, const String16& message) {
            if (status == OK) {
                (void)completeTell(pending, length);
            } else {
                (void)pending->fail(status, message);
            }
        });
    }

    status_t repeat(test::ICallbacks::Call&, const test::ICallbacks::IHearer::Client& hearer, const String16& word,
                    int32_t times, bool* accepted) override {
        *accepted = true;
        tellAgain(hearer, word, 1, times);
        return OK;
    }

    // An object of this process's own.
    class Deaf final : public test::ICallbacks::IHearer::Service {
    protected:
        status_t heard(test::ICallbacks::Call&, const String16&, int32_t* length) override {
            *length = 0;
            return OK;
        }
        status_t told(test::ICallbacks::Call&, const String16&, int32_t) override { return OK; }
    };

    status_t make(test::ICallbacks::Call&, test::ICallbacks::IHearer::Client* hearer) override {
        *hearer = test::ICallbacks::IHearer::Client(sp<Deaf>::make());
        return OK;
    }

private:
    void tellAgain(const test::ICallbacks::IHearer::Client& hearer, const String16& word, int32_t time,
                   int32_t times) {
        if (time > times) return;
        (void)hearer.toldAsync(host_, word, time, [this, hearer, word, time, times](status_t status, const String16&) {
            if (status == OK) tellAgain(hearer, word, time + 1, times);
        });
    }

    ServiceHost& host_;
};

sp<LocalObject> make(const std::string& kind, ServiceHost& host) {
    if (kind == "callbacks") return sp<Callbacks>::make(host);
    if (kind == "echo" || kind == "mine") return sp<Echo>::make();
    if (kind == "caller") return sp<Caller>::make();
    if (kind == "badquery") return sp<BadQuery>::make();
    if (kind == "noname") return sp<NoName>::make();
    if (kind == "dies") return sp<Dies>::make();
    if (kind == "hangs") return sp<Hangs>::make();
    if (kind == "sized") return sp<Sized>::make();
    if (kind == "sink") return sp<Sink>::make();
    if (kind == "slow") return sp<Slow>::make();
    if (kind == "held") return sp<Held>::make();
    if (kind == "ctlname") return sp<ControlName>::make();
    if (kind == "hugename") return sp<HugeName>::make();
    if (kind == "refuses") return sp<Refuses>::make();
    if (kind == "strict") return sp<Strict>::make(&kStrict);
    if (kind == "forged") return sp<Strict>::make(&kForged);
    if (kind == "factory") return sp<Factory>::make();
    if (kind == "middle") return sp<Middle>::make();
    return nullptr;
}

struct ServiceWord {
    std::string name;
    std::string kind;
};

bool parseServiceWords(int first, int argc, char** argv, std::vector<ServiceWord>* services) {
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) return false;
        services->push_back(ServiceWord{word.substr(0, equals), word.substr(equals + 1)});
    }
    return true;
}

void ready() {
    aout << "ready\n";
    aout.flush();
}

int serveHosted(const std::vector<ServiceWord>& services) {
    // SIGUSR1 releases a held call; until one waits for it, it waits.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status != OK) {
        aerr << "test_services: cannot start: " << statusToString(status) << "\n";
        return 1;
    }
    for (const ServiceWord& service : services) {
        const sp<LocalObject> object = make(service.kind, host);
        if (!object) {
            aerr << "test_services: unknown kind " << service.kind << "\n";
            return 2;
        }
        const CallerPolicy policy =
            service.kind == "mine" ? CallerPolicy::sameUser() : CallerPolicy::anyone();
        if (status = host.addService(String16(service.name.c_str()), object, policy);
            status != OK) {
            aerr << "test_services: cannot register " << service.name << ": "
                 << statusToString(status) << "\n";
            return 1;
        }
    }
    ready();
    return host.run() == OK ? 0 : 1;
}

// The hand-written endpoint of --raw.

void sendBytes(int fd, const Bytes& bytes) {
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

Bytes replyFrame(uint32_t id, const Parcel& parcel) {
    Bytes out;
    (void)wire::encodeReply(&out, id, OK, parcel.data(), parcel.dataSize());
    return out;
}

// A caller's connection to the raw endpoint.
struct Peer {
    UniqueFd fd;
    Bytes in;
    // The id of the last request an "early" service answered, if any.
    bool calledEarly = false;
    uint32_t lastEarlyId = 0;
    // Holds given back by RELEASE frames.
    uint64_t released = 0;
};

// Answers one TRANSACT frame for a service of `kind`. False when the
// connection is to be closed.
bool answerRaw(Peer& peer, const std::string& kind, const wire::FrameView& frame) {
    wire::Reader reader(frame.body, frame.header.bodySize);
    uint32_t handle = 0;
    uint32_t code = 0;
    if (reader.u32(&handle) != OK || reader.u32(&code) != OK) return false;
    const int fd = peer.fd.get();
    const uint32_t id = frame.header.id;

    if (code == INTERFACE_QUERY_CODE || kind == "early") {
        Parcel answer;
        if (code == INTERFACE_QUERY_CODE) {
            (void)answer.writeString16(String16(("quarnel.test.I" + kind).c_str()));
        } else {
            (void)answer.writeInt32(1);
        }
        sendBytes(fd, replyFrame(id, answer));
        if (kind == "early") {
            peer.calledEarly = true;
            peer.lastEarlyId = id;
        }
        return true;
    }
    if (kind == "truncated") {
        Bytes out = headerClaiming(wire::FrameType::Reply, 64, id);
        out.insert(out.end(), {0, 0, 0, 0, 1, 0});
        sendBytes(fd, out);
        return false;
    }
    if (kind == "oversized") {
        sendBytes(fd, headerClaiming(wire::FrameType::Reply, static_cast<uint32_t>(wire::kMaxBodySize + 1), id));
        return true;
    }
    if (kind == "stall") {
        Bytes out = headerClaiming(wire::FrameType::Reply, static_cast<uint32_t>(wire::kMaxBodySize), id);
        out.insert(out.end(), {0, 0, 0, 0});
        sendBytes(fd, out);
        return true;
    }
    if (kind == "garbage") {
        sendBytes(fd, Bytes{'\x1b', '[', '2', 'J', 0xff, 0xfe, 0x00, 0x01, '\n', '\r', 0x80, 0x7f,
                            'Q', 'R', 'N', 'L', 0x01, 0x00, 0x20, 0x00});
        return true;
    }
    if (kind == "badparcel") {
        // A string claiming more units than follow, with an escape sequence
        // in what does follow.
        static const uint8_t kBytes[] = {3, 0, 0, 0, 0x40, 0, 0, 0, 0x1b, 0, '[', 0, '2', 0, 'J', 0};
        Parcel bad;
        (void)bad.setData(kBytes, sizeof(kBytes));
        sendBytes(fd, replyFrame(id, bad));
        return true;
    }
    if (kind == "callsback") {
        // Past the transaction's fixed fields: an Object entry first.
        uint32_t flags = 0;
        uint32_t tag = 0;
        uint32_t reference = 0;
        if (reader.u32(&flags) != OK || reader.u32(&tag) != OK || reader.u32(&reference) != OK ||
            tag != static_cast<uint32_t>(ValueKind::Object) || (reference & wire::kPassedObjectBit) == 0) {
            return false;
        }
        Parcel answer;
        uint32_t callId = 1;
        for (const uint32_t target : {reference + 1, reference}) {
            Bytes call;
            const wire::Transaction transaction{target, 7, 0, nullptr, 0};
            if (wire::encodeTransactHead(&call, callId, transaction) != OK) return false;
            sendBytes(fd, call);
            // Its REPLY, read whole: header, then body.
            Bytes in(wire::kHeaderSize);
            if (recv(fd, in.data(), in.size(), MSG_WAITALL) != static_cast<ssize_t>(in.size())) return false;
            wire::FrameHeader header;
            if (wire::decodeHeader(in.data(), in.size(), &header) != OK || header.type != wire::FrameType::Reply ||
                header.id != callId || header.bodySize < 4 || header.bodySize > 4096) {
                return false;
            }
            in.resize(wire::kHeaderSize + header.bodySize);
            if (recv(fd, in.data() + wire::kHeaderSize, header.bodySize, MSG_WAITALL) !=
                static_cast<ssize_t>(header.bodySize)) {
                return false;
            }
            wire::Reader body(in.data() + wire::kHeaderSize, header.bodySize);
            uint32_t status = 0;
            if (body.u32(&status) != OK) return false;
            (void)answer.writeInt32(static_cast<int32_t>(status));
            ++callId;
        }
        sendBytes(fd, replyFrame(id, answer));
        return true;
    }
    if (kind == "forges") {
        // Object entries: the caller's object 5, never passed; or 1025 of
        // this endpoint's own.
        Bytes data;
        wire::Writer writer(&data);
        const uint32_t count = code == 1 ? 1 : 1025;
        for (uint32_t i = 1; i <= count; ++i) {
            writer.u32(static_cast<uint32_t>(ValueKind::Object));
            writer.u32(code == 1 ? 5 : wire::kPassedObjectBit | i);
        }
        Bytes out;
        (void)wire::encodeReply(&out, id, OK, data.data(), data.size());
        sendBytes(fd, out);
        return true;
    }
    if (kind == "wrongid") {
        Parcel answer;
        (void)answer.writeInt32(1);
        sendBytes(fd, replyFrame(id + 7, answer));
        return true;
    }
    return false;  // closes, and any kind not known
}

int serveRaw(const std::vector<ServiceWord>& services) {
    static const char* const kKinds[] = {"truncated", "oversized", "stall", "garbage", "badparcel",
                                         "wrongid",   "closes",    "early", "forges",
                                         "callsback"};
    for (const ServiceWord& service : services) {
        bool known = false;
        for (const char* kind : kKinds) known = known || service.kind == kind;
        if (!known) {
            aerr << "test_services: unknown raw kind " << service.kind << "\n";
            return 2;
        }
    }
    // The program's own choice: a peer that goes away costs only its connection.
    std::signal(SIGPIPE, SIG_IGN);
    // The registry connection owns the names: it stays open while serving.
    auto registry = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
    if (status_t status = registry->connect(); status != OK) {
        aerr << "test_services: cannot reach the registry: " << statusToString(status) << "\n";
        return 1;
    }
    // An endpoint file beside the registry's, as a service host makes it.
    EndpointFile endpoint;
    UniqueFd listener;
    if (endpoint.open(registryLocation(), &listener) != OK ||
        fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        aerr << "test_services: cannot open the endpoint\n";
        return 1;
    }
    for (size_t i = 0; i < services.size(); ++i) {
        const status_t status = registry->registerEndpoint(
            String16(services[i].name.c_str()), static_cast<uint32_t>(i + 1), endpoint.name());
        if (status != OK) {
            aerr << "test_services: cannot register " << services[i].name << ": "
                 << statusToString(status) << "\n";
            return 1;
        }
    }
    // SIGUSR1 makes the "early" services send their forged replies. It is
    // taken from a descriptor in the loop, between whole answers, so that a
    // forged reply never lands before the answer the caller is waiting for.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    UniqueFd signals(signalfd(-1, &usr1, SFD_CLOEXEC));
    if (!signals) {
        aerr << "test_services: cannot take SIGUSR1\n";
        return 1;
    }
    ready();

    constexpr size_t kFixed = 3;  // the listener, the registry, the signals
    std::vector<Peer> peers;
    for (;;) {
        std::vector<pollfd> fds{{listener.get(), POLLIN, 0},
                                {registry->fd(), POLLIN, 0},
                                {signals.get(), POLLIN, 0}};
        for (const Peer& peer : peers) fds.push_back({peer.fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents != 0) return 0;  // the registry went away
        if (fds[2].revents != 0) {
            signalfd_siginfo info;
            (void)!read(signals.get(), &info, sizeof(info));
            for (Peer& peer : peers) {
                if (!peer.calledEarly) continue;
                Parcel forged;
                (void)forged.writeInt32(666);
                sendBytes(peer.fd.get(), replyFrame(peer.lastEarlyId + 1, forged));
            }
            announce("forged");
        }
        if (fds[0].revents != 0) {
            UniqueFd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) peers.push_back(Peer{std::move(fd), {}});
        }
        for (size_t i = 0; i < fds.size() - kFixed; ++i) {
            if (fds[i + kFixed].revents == 0) continue;
            Peer& peer = peers[i];
            uint8_t buffer[65536];
            const ssize_t got = recv(peer.fd.get(), buffer, sizeof(buffer), 0);
            bool keep = got > 0;
            if (keep) peer.in.insert(peer.in.end(), buffer, buffer + got);
            wire::FrameView frame;
            size_t consumed = 0;
            while (keep && wire::nextFrame(peer.in.data(), peer.in.size(), &frame, &consumed) == OK) {
                if (frame.header.type == wire::FrameType::Release) {
                    wire::Release release;
                    keep = wire::decodeRelease(frame, &release) == OK;
                    peer.released += release.count;
                    announce("released " + std::to_string(peer.released));
                    peer.in.erase(peer.in.begin(), peer.in.begin() + static_cast<ptrdiff_t>(consumed));
                    continue;
                }
                uint32_t handle = 0;
                wire::Reader reader(frame.body, frame.header.bodySize);
                keep = frame.header.type == wire::FrameType::Transact &&
                       reader.u32(&handle) == OK && handle >= 1 && handle <= services.size() &&
                       answerRaw(peer, services[handle - 1].kind, frame);
                peer.in.erase(peer.in.begin(), peer.in.begin() + static_cast<ptrdiff_t>(consumed));
            }
            if (!keep) peer.fd.reset();
        }
        std::erase_if(peers, [](const Peer& peer) { return !peer.fd; });
    }
}

}  // namespace

// The object --subscribe passes to a counter.
class CounterSubscriber final : public LocalObject {
public:
    CounterSubscriber() : LocalObject(String16("quarnel.demo.ICounterSubscriber")) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel*, const CallerInfo&) override {
        String16 token;
        int32_t value = 0;
        if (code != 1 || request.readInterfaceToken(&token) != OK || request.readInt32(&value) != OK) {
            return ERR_BAD_VALUE;
        }
        announce("event " + std::to_string(value));
        return OK;
    }
    void onUnreferenced() override { announce("unreferenced"); }
};

int subscribe(const std::string& name) {
    // Taken with sigwait() below; blocked before the library starts its
    // thread, which inherits the mask.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);
    const sp<IBinder> counter = defaultServiceManager()->lookupService(String16(name.c_str()));
    if (!counter) {
        aerr << "test_services: no service " << name << "\n";
        return 1;
    }
    const sp<CounterSubscriber> subscriber = sp<CounterSubscriber>::make();
    Parcel request;
    if (request.writeInterfaceToken(String16("quarnel.demo.ICounter")) != OK ||
        request.writeStrongBinder(subscriber) != OK) {
        return 1;
    }
    Parcel reply;
    if (status_t status = counter->invoke(5, request, &reply, 0); status != OK) {
        aerr << "test_services: cannot subscribe: " << statusToString(status) << "\n";
        return 1;
    }
    ready();
    for (;;) {
        int signal = 0;
        if (sigwait(&wanted, &signal) != 0) continue;
        if (signal != SIGUSR1) return 0;
        const status_t status = counter->invoke(6, request, &reply, 0);
        announce(status == OK ? "unsubscribed " + std::to_string(reply.readInt32()) : "unsubscribe failed");
    }
}

int main(int argc, char** argv) {
    if (!ensureStandardDescriptors()) return 1;
    if (argc == 3 && std::strcmp(argv[1], "--subscribe") == 0) return subscribe(argv[2]);
    const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
    std::vector<ServiceWord> services;
    if (!parseServiceWords(raw ? 2 : 1, argc, argv, &services)) {
        aerr << "usage: test_services [--raw] NAME=KIND...\n";
        return 2;
    }
    return raw ? serveRaw(services) : serveHosted(services);
}
