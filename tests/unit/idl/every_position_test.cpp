// SPDX-License-Identifier: Apache-2.0
// The code generated from every_position.qidl, which this target compiles
// with the strictest warnings and with trigraphs read: lists of bool
// travel both ways, and the description it sends is the file's canonical
// text, whatever its doc comments hold; typed objects pass both ways and
// a callback is called through its typed proxy, and the request its
// typed writer makes (what a service fans out) is the one it reads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "every_position.qidl.h"
#include "idl/interface.h"

namespace quarnel {
namespace {

namespace E = quarnel::test::IEveryPosition;

class Flags final : public E::Service {
protected:
    status_t every(E::Call&, int32_t, int64_t, bool, const String16&, const String16&,
                   const std::optional<String16>&, const std::optional<String16>&, E::Shade, const E::Fields&,
                   const std::vector<bool>&, const std::vector<int64_t>&,
                   const std::vector<std::optional<String16>>&, const std::vector<E::Shade>&,
                   const std::vector<E::Fields>&, const std::vector<std::vector<bool>>&, int32_t*, int64_t*,
                   bool*, String16*, String16*, std::optional<String16>*, std::optional<String16>*, E::Shade*,
                   E::Fields*, std::vector<bool>*, std::vector<int64_t>*, std::vector<std::optional<String16>>*,
                   std::vector<E::Shade>*, std::vector<E::Fields>*, std::vector<std::vector<bool>>*) override {
        return E::REFUSED;
    }

    status_t module(E::Call&, bool override, std::vector<bool>* final) override {
        *final = {override, !override, override};
        return OK;
    }

    // Calls the listener back, and answers with what it answered.
    status_t objects(E::Call&, const E::IEveryCallback::Client& listener, const E::IImported::Client& imported,
                     const E::Client& me, E::IEveryCallback::Client* options, E::Client* self) override {
        E::Client back;
        bool done = false;
        const status_t status = listener.heard(7, E::Fields{}, {E::Shared{3}}, imported, &back, &done);
        if (status != OK) return status;
        *options = listener;
        *self = done ? back : me;
        return OK;
    }
};

class Listener final : public E::IEveryCallback::Service {
public:
    int sum = 0;
    E::Client service;

protected:
    status_t heard(E::Call&, int32_t a, const E::Fields&, const std::vector<E::Shared>& n,
                   const E::IImported::Client& back, E::Client* options, bool* done) override {
        sum = a + n.at(0).x;
        bool answered = false;
        *options = service;
        *done = true;
        return back.hear(E::Shared{1}, &answered);
    }
    status_t quiet(E::Call&) override { return OK; }
};

class Imported final : public E::IImported::Service {
protected:
    status_t hear(E::Call&, const E::Shared&, bool* heard) override {
        *heard = true;
        return OK;
    }
};

TEST(IdlEveryPosition, ListsOfBoolTravelAndTheDescriptionIsTheCanonicalText) {
    const E::Client client(sp<Flags>::make());
    std::vector<bool> flags;
    ASSERT_EQ(client.module(true, &flags), OK);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));

    std::ifstream file(QUARNEL_EVERY_POSITION_QIDL);
    std::stringstream text;
    text << file.rdbuf();
    idl::Interface interface;
    idl::Diagnostic error;
    const idl::ImportReader reader = [](const std::string& path, std::string* content, std::string*) {
        const std::string qidl = QUARNEL_EVERY_POSITION_QIDL;
        std::ifstream imported(qidl.substr(0, qidl.rfind('/') + 1) + path);
        std::stringstream bytes;
        bytes << imported.rdbuf();
        *content = bytes.str();
        return static_cast<bool>(imported);
    };
    ASSERT_TRUE(idl::parse(text.str(), reader, &interface, &error)) << error.message;
    EXPECT_EQ(E::kDescription.text, idl::canonicalText(interface));
}

TEST(IdlEveryPosition, ObjectsPassAndCallbacksAreCalledThroughTheirProxies) {
    const sp<Flags> service = sp<Flags>::make();
    const E::Client client(service);
    const sp<Listener> listener = sp<Listener>::make();
    listener->service = client;
    E::IEveryCallback::Client same;
    E::Client self;
    ASSERT_EQ(client.objects(CallOptions{std::chrono::seconds(5)}, E::IEveryCallback::Client(listener),
                             E::IImported::Client(sp<Imported>::make()), client, &same, &self),
              OK);
    EXPECT_EQ(listener->sum, 10);
    EXPECT_EQ(same.binder(), sp<IBinder>(listener));
    EXPECT_EQ(self.binder(), sp<IBinder>(service));
    // An object<I> is never null: a proxy without an object is not sent.
    EXPECT_EQ(client.objects(E::IEveryCallback::Client(), E::IImported::Client(), client, &same, &self),
              ERR_BAD_VALUE);
    EXPECT_STREQ(E::errorName(E::REFUSED), "REFUSED");
    EXPECT_EQ(E::errorName(ERR_BAD_VALUE), nullptr);

    // The request a service sends to each subscriber, written once.
    Parcel request;
    ASSERT_EQ(E::IEveryCallback::writeRequestOfHeard(&request, 4, E::Fields{}, {E::Shared{3}},
                                                     E::IImported::Client(sp<Imported>::make())),
              OK);
    Parcel reply;
    ASSERT_EQ(listener->invoke(E::IEveryCallback::kHeard, request, &reply, CallOptions{std::chrono::seconds(5)}),
              OK);
    EXPECT_EQ(listener->sum, 7);
}

}  // namespace
}  // namespace quarnel
