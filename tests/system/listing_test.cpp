// Listing with endpoints: the LIST_ENTRIES body, the registry's pages, and
// the client that answers the lookups following a listing from the listing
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

TEST(WireListEntries, LayoutIsTheNameThenTheLookupFields) {
    Bytes body;
    wire::encodeListEntriesHead(&body, true, 1);
    wire::encodeListEntry(&body, String16("ab"), wire::EndpointRef{std::string("\0e1", 3), 7, 0x0102, 5});
    EXPECT_EQ(body, (Bytes{1, 0, 0, 0, 1, 0, 0, 0,           // more, count
                           2, 0, 0, 0, 'a', 0, 'b', 0,       // name
                           7, 0, 0, 0, 2, 1, 0, 0, 5, 0, 0, 0,  // handle, pid, uid
                           3, 0, 0, 0, 0, 'e', '1'}));       // address
    EXPECT_EQ(wire::listEntrySize(String16("ab"), wire::EndpointRef{std::string("\0e1", 3), 7, 1, 5}),
              body.size() - 8);

    wire::ListEntriesReply page;
    ASSERT_EQ(wire::decodeListEntriesReply(body.data(), body.size(), &page), OK);
    EXPECT_TRUE(page.more);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].name, String16("ab"));
    EXPECT_EQ(page.entries[0].ref.address, std::string("\0e1", 3));
    EXPECT_EQ(page.entries[0].ref.handle, 7u);
    EXPECT_EQ(page.entries[0].ref.pid, 0x0102);
    EXPECT_EQ(page.entries[0].ref.uid, 5u);
}

TEST(WireListEntries, ClaimsTheBytesCannotHoldAreRefused) {
    wire::ListEntriesReply page;
    // A billion entries claimed in eight bytes; a "more" flag of 2.
    const Bytes claim = {0, 0, 0, 0, 0, 0xca, 0x9a, 0x3b};
    EXPECT_EQ(wire::decodeListEntriesReply(claim.data(), claim.size(), &page), ERR_BAD_VALUE);
    const Bytes badFlag = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(wire::decodeListEntriesReply(badFlag.data(), badFlag.size(), &page), ERR_BAD_VALUE);

    // An entry whose endpoint fails LOOKUP's checks (handle 0), and one
    // byte too many after a good entry.
    Bytes body;
    wire::encodeListEntriesHead(&body, false, 1);
    wire::encodeListEntry(&body, String16("a"), wire::EndpointRef{"x", 0, 1, 0});
    EXPECT_EQ(wire::decodeListEntriesReply(body.data(), body.size(), &page), ERR_BAD_VALUE);
    body.clear();
    wire::encodeListEntriesHead(&body, false, 1);
    wire::encodeListEntry(&body, String16("a"), wire::EndpointRef{"x", 1, 1, 0});
    body.push_back(0);
    EXPECT_EQ(wire::decodeListEntriesReply(body.data(), body.size(), &page), ERR_BAD_VALUE);
}

// The registry's table, fed frames directly.
class RegistryListEntries : public ::testing::Test {
protected:
    RegistryListEntries() : registry_(getuid(), &log_) {
        EXPECT_EQ(registry_.connect(1, PeerCredentials{4321, getuid(), 0}), OK);
    }

    status_t answer(wire::FrameType type, const Bytes& body, Bytes* payload) {
        Bytes frame;
        const size_t start = wire::beginFrame(&frame, type, 9);
        frame.insert(frame.end(), body.begin(), body.end());
        EXPECT_EQ(wire::finishFrame(&frame, start), OK);
        wire::FrameView view;
        size_t consumed = 0;
        EXPECT_EQ(wire::nextFrame(frame.data(), frame.size(), &view, &consumed), OK);
        const Outcome outcome = registry_.handle(1, view, payload);
        EXPECT_EQ(outcome.action, Outcome::Action::Reply);
        return outcome.status;
    }

    void add(const String16& name, uint32_t handle, const std::string& address) {
        Bytes body;
        wire::encodeRegisterRequest(&body, wire::RegisterRequest{name, handle, address});
        Bytes payload;
        ASSERT_EQ(answer(wire::FrameType::Register, body, &payload), OK);
    }

    wire::ListEntriesReply page(const String16& cursor) {
        Bytes body;
        wire::encodeName(&body, cursor);
        Bytes payload;
        EXPECT_EQ(answer(wire::FrameType::ListEntries, body, &payload), OK);
        wire::ListEntriesReply reply;
        EXPECT_EQ(wire::decodeListEntriesReply(payload.data(), payload.size(), &reply), OK);
        return reply;
    }

    StringTextOutput log_;
    Registry registry_;
};

TEST_F(RegistryListEntries, NamesAfterTheCursorInOrderWithWhereEachLives) {
    add(String16("b"), 2, "addr-b");
    add(String16("a"), 1, "addr-a");
    add(String16("c"), 3, "addr-c");

    const wire::ListEntriesReply all = page(String16());
    EXPECT_FALSE(all.more);
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[0].name, String16("a"));
    EXPECT_EQ(all.entries[0].ref.handle, 1u);
    EXPECT_EQ(all.entries[0].ref.address, "addr-a");
    EXPECT_EQ(all.entries[0].ref.pid, 4321);
    EXPECT_EQ(all.entries[0].ref.uid, getuid());
    EXPECT_EQ(all.entries[2].name, String16("c"));
    EXPECT_EQ(all.entries[2].ref.address, "addr-c");

    const wire::ListEntriesReply rest = page(String16("a"));
    ASSERT_EQ(rest.entries.size(), 2u);
    EXPECT_EQ(rest.entries[0].name, String16("b"));

    Bytes payload;
    EXPECT_EQ(answer(wire::FrameType::ListEntries, {1, 0, 0, 0}, &payload), ERR_BAD_VALUE);
}

TEST_F(RegistryListEntries, APageStopsAtTheReplyLimitAndSaysMore) {
    // Entries of 4 + 2 * 200 + 16 + 100 = 520 bytes: 504 of them fit in
    // 256 KiB.
    const std::string address(100, 'x');
    std::string base(196, 'n');
    for (int i = 0; i < 600; ++i) {
        char number[8];
        std::snprintf(number, sizeof(number), "%04d", i);
        add(String16((base + number).c_str()), static_cast<uint32_t>(i + 1), address);
    }
    const wire::ListEntriesReply first = page(String16());
    EXPECT_TRUE(first.more);
    ASSERT_EQ(first.entries.size(), wire::kMaxListReplyBytes / 520);
    const wire::ListEntriesReply second = page(first.entries.back().name);
    EXPECT_FALSE(second.more);
    EXPECT_EQ(first.entries.size() + second.entries.size(), 600u);
    EXPECT_EQ(second.entries[0].ref.handle, first.entries.size() + 1);
}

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
            ASSERT_EQ(owner_->registerEndpoint(String16(name), 1, std::string("\0nowhere", 8)), OK);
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
    EXPECT_EQ(remote->connection()->address(), std::string("\0nowhere", 8));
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
