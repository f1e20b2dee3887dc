// The client that answers the lookups following a listing from the listing
// itself (one request per page instead of one per name), falling back to
// LIST for a registry that does not know LIST_ENTRIES.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/internal/connection.h"
#include "platform/objects/remote_object.h"
#include "platform/objects/remote_registry.h"
#include "platform/text_output.h"
#include "registryd/registry.h"
#include "tests/support/system_fixture.h"

namespace quarnel {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A real registryd on a private socket, stopped during the test to show
// which lookups reached it.
class ListedLookups : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + "/registry";
        ASSERT_TRUE(registryd_.spawn({testing::Binaries::registryd(), "--socket", path_}));
        client_ = sp<RemoteRegistry>::make(path_);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (client_->connect() != OK) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "registryd did not start";
            std::this_thread::sleep_for(10ms);
        }
        // The names' owner: a connection of this process that registers
        // them with a made-up endpoint (nothing is ever sent there).
        owner_ = sp<RemoteRegistry>::make(path_, /*reconnect=*/false);
        ASSERT_EQ(owner_->connect(), OK);
        for (const char* name : {"alpha", "beta", "gamma"}) {
            ASSERT_EQ(owner_->registerEndpoint(String16(name), 1, "nowhere"), OK);
        }
    }

    // The lookups that follow need no registry when answered from the
    // listing; the others find none.
    void stopRegistry() { EXPECT_EQ(registryd_.stop(), 0); }

    static bool found(const sp<IBinder>& object) { return static_cast<bool>(object); }

    testing::TempDir dir_;
    std::string path_;
    testing::ChildProcess registryd_;
    sp<RemoteRegistry> client_;
    sp<RemoteRegistry> owner_;
};

TEST_F(ListedLookups, LookupsInTheListedOrderNeedNoRegistry) {
    const Vector<String16> names = client_->listServiceNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], String16("alpha"));
    stopRegistry();

    const sp<IBinder> alpha = client_->lookupService(String16("alpha"));
    ASSERT_TRUE(found(alpha));
    // The object is reached where the listing said, with the owner's pid.
    const auto* remote = static_cast<const RemoteObject*>(alpha.get());
    EXPECT_EQ(remote->handle(), 1u);
    EXPECT_EQ(remote->connection()->address(), dir_.path() + "/nowhere");
    EXPECT_EQ(remote->connection()->ownerPid(), getpid());
    EXPECT_TRUE(found(client_->lookupService(String16("beta"))));
    EXPECT_TRUE(found(client_->lookupService(String16("gamma"))));
    // Each entry answers once: after the last, lookups go to the registry.
    EXPECT_FALSE(found(client_->lookupService(String16("alpha"))));
}

TEST_F(ListedLookups, ALookupOutOfOrderEndsTheListingsAnswers) {
    ASSERT_EQ(client_->listServiceNames().size(), 3u);
    stopRegistry();
    // "beta" is not the next name listed: the registry is asked, and is gone.
    EXPECT_FALSE(found(client_->lookupService(String16("beta"))));
    EXPECT_FALSE(found(client_->lookupService(String16("alpha"))));
}

// A registry from before LIST_ENTRIES: answers PING and LIST, and closes the
// connection on any other request, as an unknown frame type makes it do.
void serveOldRegistry(int listener, int connections) {
    for (int i = 0; i < connections; ++i) {
        UniqueFd fd(accept(listener, nullptr, nullptr));
        if (!fd) return;
        for (;;) {
            uint8_t header[wire::kHeaderSize];
            if (recv(fd.get(), header, sizeof(header), MSG_WAITALL) != sizeof(header)) break;
            wire::FrameHeader frame;
            if (wire::decodeHeader(header, sizeof(header), &frame) != OK) break;
            Bytes body(frame.bodySize);
            if (!body.empty() && recv(fd.get(), body.data(), body.size(), MSG_WAITALL) !=
                                     static_cast<ssize_t>(body.size())) {
                break;
            }
            if (frame.type != wire::FrameType::Ping && frame.type != wire::FrameType::List) break;
            Bytes out;
            const size_t start = wire::beginFrame(&out, wire::FrameType::Reply, frame.id);
            wire::Writer(&out).i32(OK);
            if (frame.type == wire::FrameType::List) {
                wire::ListReply page;
                page.names.add(String16("old"));
                wire::encodeListReply(&out, page);
            }
            EXPECT_EQ(wire::finishFrame(&out, start), OK);
            if (send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        }
    }
}

TEST(ListedLookupsFallback, ARegistryWithoutListEntriesIsListedByName) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/registry";
    UnixAddress address;
    ASSERT_EQ(makeUnixAddress(path, &address), OK);
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    // The first connection ends at LIST_ENTRIES; the client opens a second.
    std::thread server(serveOldRegistry, listener.get(), 2);

    const auto client = sp<RemoteRegistry>::make(path);
    EXPECT_EQ(client->connect(), OK);
    const Vector<String16> names = client->listServiceNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], String16("old"));
    // A LOOKUP is more than the old server takes: it closes the second
    // connection, and its loop ends.
    EXPECT_FALSE(static_cast<bool>(client->lookupService(String16("old"))));
    server.join();
}

}  // namespace
}  // namespace quarnel
