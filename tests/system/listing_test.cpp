// SPDX-License-Identifier: Apache-2.0
// Listings: what a name's line shows when the registry changed after the
// listing (against a registry played by the test), how many names a
// registry that never stops saying "more" gets accepted, and the lookups
// and transactions that a listing sends many at a time.
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/transport/connection.h"
#include "platform/objects/remote_object.h"
#include "platform/objects/remote_registry.h"
#include "tests/support/frames.h"
#include "tests/support/system_fixture.h"

namespace quarnel {
namespace {

using testing::Bytes;

// Answers one client connection on `path`, frame by frame, with `answer`
// (the REPLY's status; the payload goes into its second argument), until
// the client closes it.
class PlayedRegistry {
public:
    using Answer = std::function<status_t(const wire::FrameView&, std::vector<uint8_t>*)>;

    PlayedRegistry(const std::string& path, Answer answer) : answer_(std::move(answer)) {
        UnixAddress address;
        EXPECT_EQ(makeUnixAddress(path, &address), OK);
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address.address),
                       address.length), 0);
        EXPECT_EQ(listen(listener_.get(), 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlayedRegistry() { thread_.join(); }

private:
    void serve() {
        pollfd ready{listener_.get(), POLLIN, 0};
        // Bounded so that a client that never comes fails the test rather
        // than hanging it.
        if (poll(&ready, 1, 10000) != 1) return;
        UniqueFd fd(accept(listener_.get(), nullptr, nullptr));
        Bytes in;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = recv(fd.get(), buffer, sizeof(buffer), 0);
            if (got <= 0) return;
            in.insert(in.end(), buffer, buffer + got);
            wire::FrameView frame;
            size_t consumed = 0;
            while (wire::nextFrame(in.data(), in.size(), &frame, &consumed) == OK) {
                std::vector<uint8_t> payload;
                const status_t status = answer_(frame, &payload);
                std::vector<uint8_t> out;
                EXPECT_EQ(wire::encodeReply(&out, frame.header.id, status, payload.data(),
                                            payload.size()), OK);
                if (send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(out.size())) {
                    return;
                }
                in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(consumed));
            }
        }
    }

    Answer answer_;
    UniqueFd listener_;
    std::thread thread_;
};

using Listing = testing::SystemTest;

// The listing says "gone" and "moved" both live with the echo service; by
// the time they are looked up, "gone" is not registered any more and
// "moved" belongs to another process. Each line must follow the lookup,
// never the listing.
TEST_F(Listing, EachLineShowsTheRegistryAtTheLookup) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo"}));
    ASSERT_TRUE(startServices({"caller=caller"}));
    wire::EndpointRef echo;
    wire::EndpointRef caller;
    ASSERT_EQ(client()->lookupEndpoint(String16("echo"), &echo), OK);
    ASSERT_EQ(client()->lookupEndpoint(String16("caller"), &caller), OK);

    // In the same folder, so that the endpoints' names lead to them.
    const std::string path = folder() + "/played";
    PlayedRegistry registry(path, [&](const wire::FrameView& frame, std::vector<uint8_t>* payload) -> status_t {
        String16 name;
        switch (frame.header.type) {
            case wire::FrameType::Ping:
                return OK;
            case wire::FrameType::List: {
                wire::ListReply page;
                page.names.add(String16("gone"));
                page.names.add(String16("moved"));
                wire::encodeListReply(payload, page);
                return OK;
            }
            case wire::FrameType::Lookup:
                EXPECT_EQ(wire::decodeName(frame.body, frame.header.bodySize, &name), OK);
                if (name != String16("moved")) return ERR_NOT_FOUND;
                wire::encodeLookupReply(payload, caller);
                return OK;
            default:
                ADD_FAILURE() << "unexpected request";
                return ERR_BAD_VALUE;
        }
    });
    testing::SpawnOptions options;
    options.environment["QUARNEL_REGISTRY"] = path;
    const testing::RunResult result = testing::run({testing::Binaries::quarnel(), "list"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Found 2 services:\n0\tgone: []\n1\tmoved: [quarnel.test.ICaller]\n");
}

// A registry that always has more: the client takes exactly as many names
// as a registry may hold, and stops asking.
TEST(ListingLimit, StopsAtTheMostNamesARegistryHolds) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/registry";
    uint32_t next = 0;
    PlayedRegistry registry(path, [&](const wire::FrameView& frame, std::vector<uint8_t>* payload) -> status_t {
        if (frame.header.type == wire::FrameType::Ping) return OK;
        // Pages of 5000, a count that does not divide the limit.
        wire::ListReply page;
        page.more = true;
        for (int i = 0; i < 5000; ++i, ++next) {
            char name[16];
            snprintf(name, sizeof(name), "n%08u", next);
            page.names.add(String16(name));
        }
        wire::encodeListReply(payload, page);
        return OK;
    });
    auto client = sp<RemoteRegistry>::make(path);
    Vector<String16> names;
    EXPECT_EQ(client->fetchServiceNames(&names), OK);
    EXPECT_EQ(names.size(), wire::kMaxRegisteredNames);
    client.clear();
}

// Many lookups at once, sent in more than one batch: each answer lands on
// its own name, in order, whether the name is registered, not registered
// or invalid.
TEST_F(Listing, LookupsInOneGoAnswerEachNameInOrder) {
    ASSERT_TRUE(startRegistry());
    // Names of 200 units: about 60 LOOKUPs fill a batch.
    auto nameOf = [](int i) { return String16((std::string(196, 'n') + std::to_string(1000 + i)).c_str()); };
    auto owner = sp<RemoteRegistry>::make(registryPath(), /*reconnect=*/false);
    ASSERT_EQ(owner->connect(), OK);
    Vector<String16> names;
    for (int i = 0; i < 150; ++i) {
        // Every third name is not registered.
        if (i % 3 != 0) {
            ASSERT_EQ(owner->registerEndpoint(nameOf(i), static_cast<uint32_t>(i + 1), "nowhere"), OK);
        }
        names.add(nameOf(i));
    }
    names.add(String16("bad\tname"));
    Vector<sp<IBinder>> services;
    ASSERT_EQ(client()->findServices(names, &services), OK);
    ASSERT_EQ(services.size(), names.size());
    for (int i = 0; i < 150; ++i) {
        const auto* remote = static_cast<const RemoteObject*>(services[i].get());
        if (i % 3 == 0) {
            EXPECT_EQ(remote, nullptr) << i;
        } else if (remote == nullptr) {
            ADD_FAILURE() << i;
        } else {
            EXPECT_EQ(remote->handle(), static_cast<uint32_t>(i + 1));
        }
    }
    EXPECT_FALSE(services[150]);
}

// One transaction to objects of two processes, interleaved, and to no
// object: each reply is its own object's.
TEST_F(Listing, TransactionsToManyObjectsReplyEachInOrder) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"e1=echo", "e2=echo"}));
    ASSERT_TRUE(startServices({"c1=caller"}));
    const auto registry = client();
    Vector<sp<IBinder>> objects;
    for (const char* name : {"e1", "c1", "e2", ""}) objects.add(registry->lookupService(String16(name)));
    Vector<Parcel> replies;
    Parcel request;
    ASSERT_EQ(request.writeInt32(7), OK);
    invokeEach(objects, 5, request, &replies);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(testing::dumpOf(replies[0]), "Parcel(16 bytes) { i32 5, i32 7 }");
    EXPECT_EQ(replies[1].readInt32(), static_cast<int32_t>(getuid()));
    EXPECT_EQ(testing::dumpOf(replies[2]), "Parcel(16 bytes) { i32 5, i32 7 }");
    EXPECT_EQ(replies[3].errorState(), ERR_BAD_VALUE);
}

}  // namespace
}  // namespace quarnel
