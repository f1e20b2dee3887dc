// hardening_services: services for the fault and load tests. Each argument
// NAME=KIND registers a service of that kind under NAME; once all are
// registered the program writes "ready" on standard output and serves until
// SIGTERM or SIGINT (or SIGKILL, which the death tests use).
//
// Served by a ServiceHost, as a real service is:
//   echo      replies i32 code, then the request's entries
//   hangs     answers the interface query; never answers anything else
//   caller    replies i32 uid, i32 pid of the caller, as the kernel told the host
//   sized     code N: replies with exactly N bytes of data (one string entry)
//   sink      replies i32 the size of the request's data
//   slow      code N: replies i32 N after N milliseconds
//   ctlname   its interface name, and every reply string, hold control
//             characters and non-ASCII text
//   hugename  its interface name fills a whole parcel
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
//   early      answers every transaction (calls with i32 1), then, 20 ms
//              later, sends a reply for the next request before it is made
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc.h"
#include "tests/support/test_objects.h"
#include "platform/internal/connection.h"
#include "platform/objects/remote_registry.h"
#include "platform/internal/wire.h"

namespace {

using namespace quarnel;
using Bytes = std::vector<uint8_t>;
using test_objects::Caller;
using test_objects::Echo;
using test_objects::Hangs;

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

class HugeName final : public LocalObject {
public:
    // A token entry of this many units is exactly Parcel::kMaxDataSize.
    HugeName() : LocalObject(String16(std::u16string((Parcel::kMaxDataSize - 8) / 2, u'A'))) {}
};

sp<LocalObject> make(const std::string& kind) {
    if (kind == "echo") return sp<Echo>::make();
    if (kind == "hangs") return sp<Hangs>::make();
    if (kind == "caller") return sp<Caller>::make();
    if (kind == "sized") return sp<Sized>::make();
    if (kind == "sink") return sp<Sink>::make();
    if (kind == "slow") return sp<Slow>::make();
    if (kind == "ctlname") return sp<ControlName>::make();
    if (kind == "hugename") return sp<HugeName>::make();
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
    ServiceHost host;
    status_t status = host.stopOnTerminationSignals();
    if (status == OK) status = host.start();
    if (status != OK) {
        aerr << "hardening_services: cannot start: " << statusToString(status) << "\n";
        return 1;
    }
    for (const ServiceWord& service : services) {
        const sp<LocalObject> object = make(service.kind);
        if (!object) {
            aerr << "hardening_services: unknown kind " << service.kind << "\n";
            return 2;
        }
        if (status = host.addService(String16(service.name.c_str()), object); status != OK) {
            aerr << "hardening_services: cannot register " << service.name << ": "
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

Bytes replyFrame(uint32_t id, status_t status, const Parcel& parcel) {
    Bytes out;
    const size_t start = wire::beginFrame(&out, wire::FrameType::Reply, id);
    wire::encodeReplyStatus(&out, status);
    out.insert(out.end(), parcel.data(), parcel.data() + parcel.dataSize());
    (void)wire::finishFrame(&out, start);
    return out;
}

Bytes headerClaiming(uint32_t id, uint32_t bodySize) {
    Bytes out;
    wire::beginFrame(&out, wire::FrameType::Reply, id);
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(bodySize >> (8 * i));
    return out;
}

// Answers one TRANSACT frame for a service of `kind`. False when the
// connection is to be closed.
bool answerRaw(int fd, const std::string& kind, const wire::FrameView& frame) {
    wire::Reader reader(frame.body, frame.header.bodySize);
    uint32_t handle = 0;
    uint32_t code = 0;
    if (reader.u32(&handle) != OK || reader.u32(&code) != OK) return false;
    const uint32_t id = frame.header.id;

    if (code == INTERFACE_QUERY_CODE || kind == "early") {
        Parcel answer;
        if (code == INTERFACE_QUERY_CODE) {
            (void)answer.writeString16(String16(("quarnel.test.I" + kind).c_str()));
        } else {
            (void)answer.writeInt32(1);
        }
        sendBytes(fd, replyFrame(id, OK, answer));
        if (kind == "early") {
            // Sent apart from the answer, once the caller has taken it: a
            // reply to a request not made yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Parcel forged;
            (void)forged.writeInt32(666);
            sendBytes(fd, replyFrame(id + 1, OK, forged));
        }
        return true;
    }
    if (kind == "truncated") {
        Bytes out = headerClaiming(id, 64);
        out.insert(out.end(), {0, 0, 0, 0, 1, 0});
        sendBytes(fd, out);
        return false;
    }
    if (kind == "oversized") {
        sendBytes(fd, headerClaiming(id, static_cast<uint32_t>(wire::kMaxBodySize + 1)));
        return true;
    }
    if (kind == "stall") {
        Bytes out = headerClaiming(id, static_cast<uint32_t>(wire::kMaxBodySize));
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
        sendBytes(fd, replyFrame(id, OK, bad));
        return true;
    }
    if (kind == "wrongid") {
        Parcel answer;
        (void)answer.writeInt32(1);
        sendBytes(fd, replyFrame(id + 7, OK, answer));
        return true;
    }
    return false;  // closes, and any kind not known
}

int serveRaw(const std::vector<ServiceWord>& services) {
    static const char* const kKinds[] = {"truncated", "oversized", "stall",  "garbage",
                                         "badparcel", "wrongid",   "closes", "early"};
    for (const ServiceWord& service : services) {
        bool known = false;
        for (const char* kind : kKinds) known = known || service.kind == kind;
        if (!known) {
            aerr << "hardening_services: unknown raw kind " << service.kind << "\n";
            return 2;
        }
    }
    ignoreSigpipe();
    // The registry connection owns the names: it stays open while serving.
    auto registry = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
    if (status_t status = registry->connect(); status != OK) {
        aerr << "hardening_services: cannot reach the registry: " << statusToString(status) << "\n";
        return 1;
    }
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sa_family_t family = AF_UNIX;
    std::string address;
    if (!listener ||
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&family), sizeof(family)) != 0 ||
        listen(listener.get(), SOMAXCONN) != 0 || boundAddress(listener.get(), &address) != OK) {
        aerr << "hardening_services: cannot open the endpoint\n";
        return 1;
    }
    for (size_t i = 0; i < services.size(); ++i) {
        const status_t status = registry->registerEndpoint(String16(services[i].name.c_str()),
                                                           static_cast<uint32_t>(i + 1), address);
        if (status != OK) {
            aerr << "hardening_services: cannot register " << services[i].name << ": "
                 << statusToString(status) << "\n";
            return 1;
        }
    }
    ready();

    struct Peer {
        UniqueFd fd;
        Bytes in;
    };
    std::vector<Peer> peers;
    for (;;) {
        std::vector<pollfd> fds{{listener.get(), POLLIN, 0}, {registry->fd(), POLLIN, 0}};
        for (const Peer& peer : peers) fds.push_back({peer.fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents != 0) return 0;  // the registry went away
        if (fds[0].revents != 0) {
            UniqueFd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) peers.push_back(Peer{std::move(fd), {}});
        }
        for (size_t i = 0; i < fds.size() - 2; ++i) {
            if (fds[i + 2].revents == 0) continue;
            Peer& peer = peers[i];
            uint8_t buffer[65536];
            const ssize_t got = recv(peer.fd.get(), buffer, sizeof(buffer), 0);
            bool keep = got > 0;
            if (keep) peer.in.insert(peer.in.end(), buffer, buffer + got);
            wire::FrameView frame;
            size_t consumed = 0;
            while (keep && wire::nextFrame(peer.in.data(), peer.in.size(), &frame, &consumed) == OK) {
                uint32_t handle = 0;
                wire::Reader reader(frame.body, frame.header.bodySize);
                keep = frame.header.type == wire::FrameType::Transact &&
                       reader.u32(&handle) == OK && handle >= 1 && handle <= services.size() &&
                       answerRaw(peer.fd.get(), services[handle - 1].kind, frame);
                peer.in.erase(peer.in.begin(), peer.in.begin() + static_cast<ptrdiff_t>(consumed));
            }
            if (!keep) peer.fd.reset();
        }
        std::erase_if(peers, [](const Peer& peer) { return !peer.fd; });
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
    std::vector<ServiceWord> services;
    if (!parseServiceWords(raw ? 2 : 1, argc, argv, &services)) {
        aerr << "usage: hardening_services [--raw] NAME=KIND...\n";
        return 2;
    }
    return raw ? serveRaw(services) : serveHosted(services);
}
