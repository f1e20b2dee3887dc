// SPDX-License-Identifier: Apache-2.0
// The transport from the client's side, in this process against real and
// scripted services: deadlines, dead and hostile peers, the owner check,
// size limits, shared connections, and the service host's own life.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc.h"
#include "platform/transport/connection.h"
#include "platform/rendezvous/endpoint_file.h"
#include "platform/objects/remote_object.h"
#include "platform/objects/remote_registry.h"
#include "platform/wire/wire.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using namespace std::chrono_literals;

// A service endpoint in this process that answers one transaction with the
// bytes a test scripts, then closes or keeps the connection open.
class ScriptedEndpoint {
public:
    using Script = std::function<Bytes(const wire::FrameView& request)>;

    // An endpoint file beside the registry socket at `registryPath`, as a
    // service host makes one; its thread accepts in blocking mode.
    explicit ScriptedEndpoint(const std::string& registryPath) {
        EXPECT_EQ(file_.open(explicitRegistryLocation(registryPath), &listener_), OK);
        EXPECT_EQ(fcntl(listener_.get(), F_SETFL, 0), 0);
    }
    ~ScriptedEndpoint() {
        // The client process keeps its connection to an endpoint open;
        // shutting the sockets down wakes the thread wherever it waits.
        shutdown(listener_.get(), SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (connection_) shutdown(connection_.get(), SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
    }

    const std::string& address() const { return file_.name(); }

    void answerOnce(Script script, bool closeAfter) {
        thread_ = std::thread([this, script = std::move(script), closeAfter] {
            int fd = -1;
            {
                UniqueFd accepted(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                std::lock_guard lock(mutex_);
                if (stopping_ || !accepted) return;
                fd = accepted.get();
                connection_ = std::move(accepted);  // closed by the destructor, after join
            }
            Bytes in;
            wire::FrameView request;
            size_t consumed = 0;
            while (wire::nextFrame(in.data(), in.size(), &request, &consumed) != OK) {
                uint8_t buffer[65536];
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) return;
                in.insert(in.end(), buffer, buffer + n);
            }
            const Bytes answer = script(request);
            (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (closeAfter) {
                std::lock_guard lock(mutex_);
                connection_.reset();
                return;
            }
            // Hold the connection until the client drops it.
            uint8_t byte;
            while (recv(fd, &byte, 1, 0) > 0) {
            }
        });
    }

private:
    EndpointFile file_;
    UniqueFd listener_;
    std::mutex mutex_;
    bool stopping_ = false;
    UniqueFd connection_;
    std::thread thread_;
};

Bytes replyFrame(uint32_t id, status_t status, const Bytes& payload = {}) {
    Bytes out;
    const size_t start = wire::beginFrame(&out, wire::FrameType::Reply, id);
    wire::Writer writer(&out);
    writer.i32(status);
    writer.bytes(payload.data(), payload.size());
    EXPECT_EQ(wire::finishFrame(&out, start), OK);
    return out;
}

class TransportTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_TRUE(startRegistry());
        registry_client_ = sp<RemoteRegistry>::make(registryPath());
        ASSERT_EQ(registry_client_->connect(), OK);
    }
    void TearDown() override {
        setCallTimeout(kDefaultCallTimeout);
        SystemTest::TearDown();
    }

    sp<IBinder> lookup(const char* name) { return registry_client_->lookupService(String16(name)); }

    // Registers `name` for a scripted endpoint of this process and returns
    // the object a client gets for it. The registration lives as long as
    // `owner`.
    sp<IBinder> publish(const char* name, const ScriptedEndpoint& endpoint, sp<RemoteRegistry>* owner) {
        *owner = sp<RemoteRegistry>::make(registryPath(), false);
        EXPECT_EQ((*owner)->connect(), OK);
        EXPECT_EQ((*owner)->registerEndpoint(String16(name), 1, endpoint.address()), OK);
        return lookup(name);
    }

    // Registers an endpoint of this process that answers one call with
    // `script` (then closes, with `closeAfter`), makes that call and returns
    // its status; `reply` receives the reply.
    status_t callScripted(ScriptedEndpoint::Script script, bool closeAfter, Parcel* reply) {
        ScriptedEndpoint endpoint(registryPath());
        endpoint.answerOnce(std::move(script), closeAfter);
        sp<RemoteRegistry> owner;
        const sp<IBinder> object = publish("scripted", endpoint, &owner);
        return object ? object->invoke(1, Parcel(), reply, 0) : ERR_NOT_FOUND;
    }

    sp<RemoteRegistry> registry_client_;
};

TEST_F(TransportTest, ObjectsOfOneProcessShareOneConnection) {
    ASSERT_TRUE(startDemoServices());
    const sp<IBinder> echo = lookup("echo");
    const sp<IBinder> counter = lookup("counter");
    ASSERT_TRUE(echo);
    ASSERT_TRUE(counter);
    auto* a = static_cast<RemoteObject*>(echo.get());
    auto* b = static_cast<RemoteObject*>(counter.get());
    EXPECT_EQ(a->connection().get(), b->connection().get());
    EXPECT_NE(a->handle(), b->handle());
}

// The endpoint files in the test's folder.
std::set<std::string> endpointFiles(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name.rfind("registry.", 0) == 0 && name != "registry.lock") names.insert(name);
    }
    return names;
}

// An endpoint file goes with its host when it ends cleanly. One left by a
// host that was killed goes when the next host of the registry starts,
// which removes nothing else: not a live host's, not another file.
TEST_F(TransportTest, EndpointFilesGoWithTheirHostsOrWithTheNextOne) {
    ChildProcess* killed = nullptr;
    ASSERT_TRUE(startServices({"a=echo"}, &killed));
    const std::string left = std::filesystem::path(endpointOf("a").address).filename();
    ChildProcess* liveHost = nullptr;
    ASSERT_TRUE(startServices({"b=echo"}, &liveHost));
    const std::string live = std::filesystem::path(endpointOf("b").address).filename();
    const std::string other = "registry.1.0badf11e";  // named as one, but no socket
    { std::ofstream(folder() + "/" + other) << "x"; }
    killed->signal(SIGKILL);
    killed->wait(10s);
    EXPECT_EQ(endpointFiles(folder()), (std::set<std::string>{left, live, other}));
    ChildProcess* nextHost = nullptr;
    ASSERT_TRUE(startServices({"c=echo"}, &nextHost));
    const std::string next = std::filesystem::path(endpointOf("c").address).filename();
    EXPECT_EQ(endpointFiles(folder()), (std::set<std::string>{live, next, other}));
    EXPECT_EQ(liveHost->stop(), 0);
    EXPECT_EQ(nextHost->stop(), 0);
    EXPECT_EQ(endpointFiles(folder()), (std::set<std::string>{other}));
}

TEST_F(TransportTest, UnknownHandleIsNotFound) {
    ASSERT_TRUE(startDemoServices());
    wire::EndpointRef ref = endpointOf("echo");
    ref.handle = 999;
    const auto object = sp<RemoteObject>::make(endpointConnection(ref), 999);
    Parcel request;
    Parcel reply;
    ASSERT_EQ(reply.writeInt32(1), OK);
    EXPECT_EQ(object->invoke(1, request, &reply, 0), ERR_NOT_FOUND);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(reply.errorState(), ERR_NOT_FOUND);
}

class Nothing final : public LocalObject {
public:
    Nothing() : LocalObject(String16("quarnel.test.INothing")) {}
};

TEST_F(TransportTest, FlagsAreRefusedBeforeSendingAndTheCallersObjectComesBackAsItself) {
    ASSERT_TRUE(startDemoServices());
    const sp<IBinder> echo = lookup("echo");
    Parcel withObject;
    const sp<IBinder> mine = sp<Nothing>::make();
    ASSERT_EQ(withObject.writeStrongBinder(mine), OK);
    Parcel reply;
    ASSERT_EQ(echo->invoke(1, withObject, &reply, 0), OK);
    sp<IBinder> back;
    EXPECT_EQ(reply.readInt32(), 1);
    ASSERT_EQ(reply.readStrongBinder(&back), OK);
    EXPECT_EQ(back.get(), mine.get());
    Parcel plain;
    EXPECT_EQ(echo->invoke(1, plain, &reply, 1), ERR_BAD_VALUE);
    // A null reference travels.
    Parcel withNull;
    ASSERT_EQ(withNull.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(echo->invoke(4, withNull, &reply, 0), OK);
    StringTextOutput dump;
    reply.print(dump);
    EXPECT_EQ(dump.text(), "Parcel(16 bytes) { i32 4, null }");
}

// A late answer is never taken for the answer to a later call. Until it
// has come, the endpoint counts as hung: calls fail at once instead of
// waiting out a deadline each.
TEST_F(TransportTest, LateReplyIsNeverTakenForTheNextOne) {
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"held=held"}, &service));
    const sp<IBinder> held = lookup("held");
    ASSERT_TRUE(held);
    // The service holds this call until it is told to answer.
    setCallTimeout(100ms);
    Parcel request;
    Parcel reply;
    EXPECT_EQ(held->invoke(7, request, &reply, 0), ERR_TIMED_OUT);
    EXPECT_EQ(reply.errorState(), ERR_TIMED_OUT);
    ASSERT_TRUE(waitForOutput(service, "received 7"));
    // No answer has come yet: the next call fails at once, however long its
    // deadline (a call that waited would end the test on ctest's timeout).
    setCallTimeout(std::chrono::hours(1));
    EXPECT_EQ(held->invoke(2, request, &reply, 0), ERR_TIMED_OUT);
    // Once the late answer is in, calls reach the service again, each
    // getting its own answer.
    service->signal(SIGUSR1);
    setCallTimeout(10s);
    EXPECT_TRUE(eventually([&] { return held->invoke(2, request, &reply, 0) == OK; }));
    EXPECT_EQ(reply.readInt32(), 2);
}

// Calls of one process to one service share a connection; a call that is
// not answered ends at its own deadline, and the one still in flight goes on.
TEST_F(TransportTest, ACallEndsAtItsOwnDeadlineWhileAnotherStaysInFlight) {
    ChildProcess* service = nullptr;
    ASSERT_TRUE(startServices({"held=held"}, &service));
    const sp<IBinder> held = lookup("held");
    ASSERT_TRUE(held);
    setCallTimeout(std::chrono::hours(1));
    std::atomic<bool> firstDone{false};
    std::thread first([&] {
        Parcel reply;
        EXPECT_EQ(held->invoke(7, Parcel(), &reply, 0), OK);
        firstDone = true;
    });
    ASSERT_TRUE(waitForOutput(service, "received 7"));
    setCallTimeout(100ms);
    Parcel reply;
    EXPECT_EQ(held->invoke(2, Parcel(), &reply, 0), ERR_TIMED_OUT);
    EXPECT_FALSE(firstDone);  // it ended while the first was still in flight
    service->signal(SIGUSR1);
    first.join();
}

TEST_F(TransportTest, MalformedRequestParcelIsAnsweredBadValue) {
    ASSERT_TRUE(startDemoServices());
    const wire::EndpointRef ref = endpointOf("echo");
    ClientChannel channel;
    ASSERT_EQ(channel.open(ref.address, transactionDeadline()), OK);
    Bytes frame;
    const size_t start = wire::beginFrame(&frame, wire::FrameType::Transact, 1);
    wire::Writer writer(&frame);
    writer.u32(ref.handle);
    writer.u32(1);
    writer.u32(0);
    writer.u32(99);  // no such tag
    ASSERT_EQ(wire::finishFrame(&frame, start), OK);
    const iovec part{frame.data(), frame.size()};
    wire::ReplyView reply;
    ASSERT_EQ(channel.roundTrip(&part, 1, 1, transactionDeadline(), &reply), OK);
    EXPECT_EQ(reply.status, ERR_BAD_VALUE);
    EXPECT_EQ(reply.payloadSize, 0u);
}

TEST_F(TransportTest, ReplyWithAnotherIdIsNotDelivered) {
    Parcel reply;
    EXPECT_EQ(callScripted([](const wire::FrameView& request) {
        return replyFrame(request.header.id + 1, OK, {1, 0, 0, 0, 7, 0, 0, 0});
    }, false, &reply), ERR_PROTOCOL);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(reply.errorState(), ERR_PROTOCOL);
}

TEST_F(TransportTest, UnsolicitedFrameAfterTheReplyIsAProtocolError) {
    Parcel reply;
    EXPECT_EQ(callScripted([](const wire::FrameView& request) {
        Bytes answer = replyFrame(request.header.id, OK);
        const Bytes extra = replyFrame(request.header.id + 1, OK);
        answer.insert(answer.end(), extra.begin(), extra.end());
        return answer;
    }, false, &reply), ERR_PROTOCOL);
}

TEST_F(TransportTest, TruncatedReplyThenCloseIsDeadObject) {
    Parcel reply;
    EXPECT_EQ(callScripted([](const wire::FrameView& request) {
        Bytes answer = replyFrame(request.header.id, OK, {1, 0, 0, 0, 7, 0, 0, 0});
        answer.resize(answer.size() - 3);
        return answer;
    }, true, &reply), ERR_DEAD_OBJECT);
}

TEST_F(TransportTest, OversizedOrShortReplyIsAProtocolError) {
    for (const uint32_t claim : {static_cast<uint32_t>(wire::kMaxBodySize + 1), 2u}) {
        Parcel reply;
        EXPECT_EQ(callScripted([claim](const wire::FrameView& request) {
            Bytes answer = headerClaiming(wire::FrameType::Reply, claim, request.header.id);
            answer.insert(answer.end(), {0, 0});
            return answer;
        }, false, &reply), ERR_PROTOCOL) << claim;
    }
}

TEST_F(TransportTest, ReplyBytesThatAreNoParcelAreDeliveredRawAndDumpSafely) {
    Parcel reply;
    ASSERT_EQ(callScripted([](const wire::FrameView& request) {
        return replyFrame(request.header.id, OK, {0x1b, '[', '2', 'J'});
    }, false, &reply), OK);
    EXPECT_EQ(reply.dataSize(), 4u);
    EXPECT_NE(reply.validate(), OK);
    EXPECT_EQ(dumpOf(reply).find('\x1b'), std::string::npos) << dumpOf(reply);
}

// A failed reply may carry nothing or an error message; a parcel after a
// failure status is a broken reply, and is not delivered.
TEST_F(TransportTest, FailureStatusWithAParcelIsAProtocolError) {
    Parcel reply;
    EXPECT_EQ(callScripted([](const wire::FrameView& request) {
        return replyFrame(request.header.id, ERR_UNKNOWN_CODE, {1, 0, 0, 0, 7, 0, 0, 0});
    }, false, &reply), ERR_PROTOCOL);
    EXPECT_EQ(dumpOf(reply), "Parcel(0 bytes, error -71 protocol error) { }");
}

// connectAndFind() sends its LOOKUP with the PING: this registry reads both
// before it answers either (waiting for the PING's answer first would wait
// out the deadline). The PING's answer decides the connection, the LOOKUP's
// what was found.
TEST_F(TransportTest, FirstLookupGoesWithThePingWhoseAnswerDecidesTheConnection) {
    const std::string path = folder() + "/scripted-registry";
    for (const status_t ping : {OK, ERR_PERMISSION_DENIED}) {
        UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UnixAddress address;
        ASSERT_EQ(makeUnixAddress(path, &address), OK);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address),
                       address.length), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
        std::thread registry([&listener, ping] {
            UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const size_t both = 2 * wire::kHeaderSize + nameBody("echo").size();
            Bytes in(both);
            if (recv(client.get(), in.data(), in.size(), MSG_WAITALL) != static_cast<ssize_t>(both)) return;
            Bytes answers = replyFrame(in[8], ping);
            const Bytes lookup = replyFrame(in[wire::kHeaderSize + 8], ERR_NOT_FOUND);
            answers.insert(answers.end(), lookup.begin(), lookup.end());
            (void)!send(client.get(), answers.data(), answers.size(), MSG_NOSIGNAL);
        });
        auto client = sp<RemoteRegistry>::make(path);
        sp<IBinder> service;
        status_t found = OK;
        EXPECT_EQ(client->connectAndFind(String16("echo"), &service, &found), ping);
        registry.join();
        if (ping == OK) {
            EXPECT_EQ(found, ERR_NOT_FOUND);
        }
        EXPECT_EQ(service, nullptr);
        unlink(path.c_str());
    }
}

// Services hosted by this very process, served from a thread.
// Code 1 answers with `foreign`, an object it cannot pass on.
class Refers final : public LocalObject {
public:
    Refers() : LocalObject(String16("quarnel.test.IRefers")) {}
    sp<IBinder> foreign;

protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, const CallerInfo&) override {
        if (code == 1) return reply->writeStrongBinder(foreign);
        return reply->writeInt32(static_cast<int32_t>(code));
    }
};

class HostTest : public TransportTest {
protected:
    void TearDown() override {
        host_.requestStop();
        if (thread_.joinable()) thread_.join();
        TransportTest::TearDown();
    }

    void serve() {
        thread_ = std::thread([this] { result_ = host_.run(); });
    }

    ServiceHost host_;
    std::thread thread_;
    status_t result_ = 1;
};

TEST_F(HostTest, NeedsStartAndValidNames) {
    EXPECT_EQ(host_.addService(String16("x"), sp<Refers>::make()), ERR_BAD_VALUE);
    EXPECT_EQ(host_.run(), ERR_BAD_VALUE);
    ASSERT_EQ(host_.start(registryPath()), OK);
    EXPECT_EQ(host_.start(registryPath()), ERR_BAD_VALUE);
    EXPECT_EQ(host_.addService(String16(""), sp<Refers>::make()), ERR_BAD_VALUE);
    EXPECT_EQ(host_.addService(String16("x"), nullptr), ERR_BAD_VALUE);
    EXPECT_EQ(host_.addService(String16("x"), sp<Refers>::make()), OK);
    EXPECT_EQ(host_.addService(String16("x"), sp<Refers>::make()), ERR_NAME_TAKEN);
    EXPECT_TRUE(isEndpointName(host_.endpointAddress())) << host_.endpointAddress();
}

TEST_F(HostTest, StartWithoutARegistryIsUnreachable) {
    EXPECT_EQ(host_.start(dir_.path() + "/nothing-here"), ERR_UNREACHABLE);
}

// A socket address holds 107 bytes of path: a registry whose folder leaves
// no room for an endpoint's name beside it is refused with a status.
TEST_F(HostTest, AFolderTooLongForAnEndpointIsRefused) {
    std::string deep = folder() + "/";
    deep += std::string(100 - deep.size(), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    ChildProcess registry;
    ASSERT_TRUE(registry.spawn({Binaries::registryd(), "--socket", deep + "/r"}));
    ASSERT_TRUE(eventually([&] { return sp<RemoteRegistry>::make(deep + "/r")->connect() == OK; }));
    EXPECT_EQ(host_.start(deep + "/r"), ERR_TOO_LARGE);
}

TEST_F(HostTest, StopRequestedBeforeRunEndsItAtOnce) {
    ASSERT_EQ(host_.start(registryPath()), OK);
    host_.requestStop();
    EXPECT_EQ(host_.run(), OK);
}

// A proxy from a lookup in a reply goes as the host's relay of it: the
// caller's calls reach the object it stands for.
TEST_F(HostTest, ServesCallersAndRelaysTheProxiesItPasses) {
    ASSERT_EQ(host_.start(registryPath()), OK);
    const sp<Refers> refers = sp<Refers>::make();
    ASSERT_EQ(host_.addService(String16("refers"), refers), OK);
    serve();
    const sp<IBinder> object = lookup("refers");
    ASSERT_TRUE(object);
    refers->foreign = object;  // a proxy from a lookup: the caller cannot reach it itself
    Parcel request;
    Parcel reply;
    ASSERT_EQ(object->invoke(2, request, &reply, 0), OK);
    EXPECT_EQ(reply.readInt32(), 2);
    ASSERT_EQ(object->invoke(1, request, &reply, 0), OK);
    const sp<IBinder> relayed = reply.objectAt(1);
    ASSERT_TRUE(relayed);
    EXPECT_NE(relayed.get(), object.get());
    Parcel answer;
    ASSERT_EQ(relayed->invoke(3, request, &answer, 0), OK);
    EXPECT_EQ(answer.readInt32(), 3);
    ASSERT_EQ(relayed->invoke(INTERFACE_QUERY_CODE, request, &answer, 0), OK);
    EXPECT_EQ(answer.readString16(), String16("quarnel.test.IRefers"));
    reply.clear();
    host_.requestStop();
    thread_.join();
    EXPECT_EQ(result_, OK);
}

TEST_F(HostTest, RunEndsWithDeadObjectWhenTheRegistryGoes) {
    ASSERT_EQ(host_.start(registryPath()), OK);
    ASSERT_EQ(host_.addService(String16("refers"), sp<Refers>::make()), OK);
    serve();
    registry_.stop();
    thread_.join();
    EXPECT_EQ(result_, ERR_DEAD_OBJECT);
}

// A host started at its default place, as a user whose folder there someone
// else (root, here) planted with a live registry, by a symbolic link: it
// refuses instead of handing its names over, for the runtime folder and
// for /tmp alike. The victim is a user with no folder in /tmp yet, so that
// what other runs left there neither changes the outcome nor is touched.
TEST_F(HostTest, RefusesARegistryPlantedInItsDefaultFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder for another user";
    uid_t victim = 65500;
    struct stat info {};
    while (lstat(("/tmp/quarnel-" + std::to_string(victim)).c_str(), &info) == 0) {
        ASSERT_LT(++victim, 65534u) << "every /tmp/quarnel-655xx is taken";
    }
    const std::string tmp = "/tmp/quarnel-" + std::to_string(victim);
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);  // the victim reaches the registry
    ASSERT_EQ(symlink(folder().c_str(), (folder() + "/quarnel").c_str()), 0);
    ASSERT_EQ(symlink(folder().c_str(), tmp.c_str()), 0);
    struct Unlink {
        const std::string& path;
        ~Unlink() { unlink(path.c_str()); }
    } unlinkPlanted{tmp};
    const auto startAsVictim = [victim](const char* runtime) {
        return runInChild([runtime, victim] {
            unsetenv("QUARNEL_REGISTRY");
            if (runtime != nullptr) setenv("XDG_RUNTIME_DIR", runtime, 1);
            else unsetenv("XDG_RUNTIME_DIR");
            if (setgid(victim) != 0 || setuid(victim) != 0) _exit(1);
            ServiceHost host;
            aout << statusToString(host.start());
        });
    };
    EXPECT_EQ(startAsVictim(folder().c_str()).out, "permission denied");
    EXPECT_EQ(startAsVictim(nullptr).out, "permission denied");
}

}  // namespace
}  // namespace quarnel::testing
