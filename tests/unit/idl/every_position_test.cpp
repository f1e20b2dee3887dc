// SPDX-License-Identifier: Apache-2.0
// The code generated from every_position.qidl, which this target compiles
// with the strictest warnings and with trigraphs read: lists of bool
// travel both ways, and the description it sends is the file's canonical
// text, whatever its doc comments hold.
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
    ASSERT_TRUE(idl::parse(text.str(), &interface, &error)) << error.message;
    EXPECT_EQ(E::kDescription.text, idl::canonicalText(interface));
}

}  // namespace
}  // namespace quarnel
