// SPDX-License-Identifier: Apache-2.0
// quarnelctl's values of a described interface against the code generated
// from all_types.qidl: arguments encoded from JSON and from NAME=VALUE
// words are what the generated dispatch accepts, its replies read back to
// the same values; every range, kind and bound is refused with its path.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "all_types.qidl.h"
#include "ctl/values.h"

namespace quarnel::ctl {
namespace {

namespace T = quarnel::test::IAllTypes;

// A test service whose echo copies each argument into its matching result, so whatever quarnelctl
// encodes must come back unchanged through the generated dispatch. Its later always fails the call
// with REFUSED and the text "no", and its nothing returns OK.
class Echo final : public T::Service {
protected:
    // The comma chains assign each input to its out-pointer counterpart, eight in all. Returning
    // OK lets the reply carry every result in declaration order.
    status_t echo(T::Call&, int32_t number, int64_t big, bool flag, const String16& text,
                  const std::optional<String16>& maybe, T::Colour colour, const T::Outer& outer,
                  const std::vector<std::vector<int32_t>>& grid, int32_t* number2, int64_t* big2, bool* flag2,
                  String16* text2, std::optional<String16>* maybe2, T::Colour* colour2, T::Outer* outer2,
                  std::vector<std::vector<int32_t>>* grid2) override {
        *number2 = number, *big2 = big, *flag2 = flag, *text2 = text, *maybe2 = maybe;
        *colour2 = colour, *outer2 = outer, *grid2 = grid;
        return OK;
    }
    status_t later(T::Call& call, int32_t, int32_t*) override { return call.fail(T::REFUSED, String16("no")); }
    status_t nothing(T::Call&) override { return OK; }
};

// The fixture parses all_types.qidl, from the path in QUARNEL_ALL_TYPES_QIDL, once per test. Every
// test then dereferences echo_, so each relies on the parsed interface declaring a method named
// echo.
class CtlValues : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream file(QUARNEL_ALL_TYPES_QIDL);
        std::stringstream text;
        text << file.rdbuf();
        idl::Diagnostic error;
        // A failed assertion here is fatal in SetUp, so gtest skips the test body rather than
        // running it with an empty interface_.
        ASSERT_TRUE(idl::parse(text.str(), &interface_, &error)) << error.message;
        echo_ = interface_.findMethod("echo");
    }

    // Valid arguments of echo; i64 beyond 2^53 as a string.
    static Json validArguments() {
        // Each value sits at or inside its bound. Here -2147483648 is the least i32, and
        // "9007199254740993" is 2^53+1, which a double cannot hold, so it is given as a string.
        // The text "12345678" is exactly 8 code units, names holds 2 elements, and the outer
        // colour is given by number (1) where the top-level one is given by name.
        return Json::parse(R"({"number": -2147483648, "big": "9007199254740993", "flag": true,
            "text": "12345678", "maybe": null, "colour": "BLUE",
            "outer": {"big": -9223372036854775808, "colour": 1, "note": "n",
                      "inner": {"flag": false, "names": ["ab", ""]}, "more": []},
            "grid": [[1, 2], []]})");
    }

    // Expects encodeRequest to refuse the arguments and returns its error text, throwing away the
    // partly written request.
    std::string refusal(const Json& arguments) {
        Parcel request;
        std::string error;
        EXPECT_FALSE(encodeRequest(interface_, *echo_, arguments, &request, &error));
        return error;
    }

    idl::Interface interface_;
    const idl::Method* echo_ = nullptr;
};

TEST_F(CtlValues, ArgumentsRoundTripThroughTheGeneratedDispatch) {
    Parcel request;
    std::string error;
    ASSERT_TRUE(encodeRequest(interface_, *echo_, validArguments(), &request, &error)) << error;
    Parcel reply;
    // Dispatches with kEcho and an empty CallerInfo, so the reply holds the results Echo copied
    // from the request.
    ASSERT_EQ(sp<Echo>::make()->dispatch(T::kEcho, request, &reply, CallerInfo{}), OK);
    std::vector<Value> results;
    ASSERT_TRUE(decodeResults(interface_, *echo_, reply, &results, &error)) << error;
    Json back = Json::object();
    for (size_t i = 0; i < results.size(); ++i) {
        // The results are matched to echo_->results by index, and each is keyed by that result's
        // declared name.
        back[echo_->results[i].name] = valueJson(interface_, echo_->results[i].type, results[i]);
    }
    // Every i64 comes back as a string; enums by name.
    EXPECT_EQ(back.dump(), R"({"number2":-2147483648,"big2":"9007199254740993","flag2":true,"text2":"12345678",)"
                           R"("maybe2":null,"colour2":"BLUE","outer2":{"big":"-9223372036854775808",)"
                           R"("colour":"GREEN","note":"n","inner":{"flag":false,"names":["ab",""]},"more":[]},)"
                           R"("grid2":[[1,2],[]]})");
    // The text form differs from JSON in two ways: an i64 prints as a bare number, and an enum
    // prints its name unquoted.
    EXPECT_EQ(valueText(interface_, echo_->results[6].type, results[6]),
              R"({"big": -9223372036854775808, "colour": GREEN, "note": "n", )"
              R"("inner": {"flag": false, "names": ["ab", ""]}, "more": []})");
}

TEST_F(CtlValues, ValuesOutOfRangeOrOfTheWrongKindAreRefusedWithTheirPath) {
    const struct {
        const char* pointer;
        Json value;
        const char* error;
    } cases[] = {
        {"/number", 2147483648, "number: 2147483648 is out of the range of i32 (-2147483648 to 2147483647)"},
        {"/number", -2147483649, "number: -2147483649 is out of the range of i32 (-2147483648 to 2147483647)"},
        {"/number", 1.0, "number: is not an integer"},
        {"/big", 9223372036854775808u,
         "big: 9223372036854775808 is out of the range of i64 (-9223372036854775808 to 9223372036854775807)"},
        {"/big", "-9223372036854775809",
         "big: -9223372036854775809 is out of the range of i64 (-9223372036854775808 to 9223372036854775807)"},
        {"/big", "+5", "big: is not a decimal integer"},
        {"/flag", 1, "flag: is not true or false"},
        {"/text", "123456789", "text: is too long (9 code units, at most 8)"},
        {"/text", "\xc3(", "text: is not UTF-8"},
        {"/colour", "PURPLE", "colour: is no value of Colour"},
        {"/outer/inner/names", Json::array({"a", "b", "c"}), "outer.inner.names: has too many elements (3, at most 2)"},
        {"/outer/more/0", 5, "outer.more[]: is not an object (Inner)"},
        {"/outer/extra", 1, "outer: no field is named \"extra\""},
        {"/extra", 1, "arguments: no parameter is named \"extra\""},
    };
    // Each case starts from a fresh copy of the valid arguments and breaks one value, so the error
    // can only come from that path.
    for (const auto& c : cases) {
        Json arguments = validArguments();
        // This keeps more an empty array, so writing to index 0 makes the 5 its only element.
        if (std::string(c.pointer) == "/outer/more/0") arguments["outer"]["more"] = Json::array();
        arguments[Json::json_pointer(c.pointer)] = c.value;
        EXPECT_EQ(refusal(arguments), c.error) << c.pointer;
    }
    // A parameter that is absent is refused by its name, not by its position.
    Json missing = validArguments();
    missing.erase("grid");
    EXPECT_EQ(refusal(missing), "grid: missing");
}

// Each word splits at its first '=', so "text=a=b" gives the text "a=b". The value is read by the
// parameter's type: -2 stays a number for the enum, and grid's value is parsed as JSON.
TEST_F(CtlValues, WordsAreReadByTheParametersType) {
    Json arguments = Json::object();
    std::string error;
    ASSERT_TRUE(argumentsFromWords(*echo_,
                                   {"number=-5", "big=-9223372036854775808", "flag=false", "text=a=b",
                                    "colour=-2", R"(grid=[[3]])"},
                                   &arguments, &error))
        << error;
    EXPECT_EQ(arguments.dump(),
              R"({"number":-5,"big":-9223372036854775808,"flag":false,"text":"a=b","colour":-2,"grid":[[3]]})");
    // A null error means the words must be accepted. 2147483648 still fits a JSON integer, so its
    // i32 range is left to encodeRequest. 9223372036854775808 exceeds i64, so it is refused while
    // the words are read.
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"number=2147483648"}, nullptr},  // read as a number; its range is the encoder's
        {{"big=9223372036854775808"},
         "big: 9223372036854775808 is out of the range of i64 (-9223372036854775808 to 9223372036854775807)"},
        {{"number=12abc"}, "number: is not a decimal integer"},
        {{"number= 1"}, "number: is not a decimal integer"},
        {{"flag=yes"}, "flag: is not true or false"},
        {{"grid=[[1"}, "grid: is not JSON text"},
        {{"number"}, "number: is not NAME=VALUE"},
        {{"number=1", "number=2"}, "number: is given twice"},
    };
    for (const auto& c : cases) {
        Json words = Json::object();
        // The return value must match whether an error is expected, and the error text is compared
        // only when one is.
        EXPECT_EQ(argumentsFromWords(*echo_, c.words, &words, &error), c.error == nullptr) << c.words[0];
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(CtlValues, JsonIsRefusedWhenItNestsTooDeepOrRepeatsAKey) {
    Json value;
    std::string problem;
    // kMaxJsonDepth-1 arrays around one object make exactly kMaxJsonDepth levels, the deepest
    // nesting accepted.
    const std::string deepest = std::string(kMaxJsonDepth - 1, '[') + "{}" + std::string(kMaxJsonDepth - 1, ']');
    EXPECT_TRUE(parseJson(deepest, &value, &problem)) << problem;
    // Far past the bound, as a hostile script might send it: refused on the
    // way in, not by the stack.
    const std::string deep = "{\"outer\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // With 100000 levels, the depth check must fail before any recursion that could exhaust the
    // stack.
    EXPECT_FALSE(parseJson(deep, &value, &problem));
    EXPECT_EQ(problem, "the JSON nests deeper than 16 arrays and objects");
    // A key given twice, even spelt otherwise or inside another value.
    EXPECT_FALSE(parseJson(R"({"number": 1, "num\u0062er": 5})", &value, &problem));
    EXPECT_EQ(problem, R"(the key "number" is given twice in one object)");
    EXPECT_FALSE(parseJson(R"({"outer": {"big": 1, "big": 2}})", &value, &problem));
    // The same key in different objects, or in sibling array elements, is not a repeat.
    EXPECT_TRUE(parseJson(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})", &value, &problem)) << problem;
    EXPECT_FALSE(parseJson("[1", &value, &problem));
    // A truncated document fails without any depth or duplicate message, so problem is left empty.
    EXPECT_EQ(problem, "");
    Json words = Json::object();
    // The duplicate check also covers JSON given inside a word, and its message is prefixed with
    // the parameter's name.
    EXPECT_FALSE(argumentsFromWords(*echo_, {R"(grid=[[1], {"a": 1, "a": 2}])"}, &words, &problem));
    EXPECT_EQ(problem, R"(grid: the key "a" is given twice in one object)");
}

TEST_F(CtlValues, RepliesAreReadAsTheGeneratedClientReadsThem) {
    const idl::Method* later = interface_.findMethod("later");
    // Builds a reply for later by hand with fill and expects decodeResults to refuse it. The
    // cases: an empty parcel, an int64 where the i32 result belongs, and a second value past the
    // last expected one.
    const auto refused = [&](const std::function<void(Parcel&)>& fill) {
        Parcel reply;
        fill(reply);
        std::vector<Value> results;
        std::string error;
        EXPECT_FALSE(decodeResults(interface_, *later, reply, &results, &error));
        return error;
    };
    EXPECT_EQ(refused([](Parcel&) {}), "doubled: missing");
    EXPECT_EQ(refused([](Parcel& p) { (void)p.writeInt64(1); }), "doubled: of the wrong kind");
    EXPECT_EQ(refused([](Parcel& p) { (void)p.writeInt32(1), (void)p.writeInt32(2); }),
              "reply: values follow the last one expected");
    // A string prints its code units exactly, an unpaired surrogate too;
    // JSON has U+FFFD in its place.
    const idl::Type text = echo_->results[3].type;
    const Value lone{0, String16(std::u16string{u'a', 0xd800, u'"', u'\x1b'}), {}};
    EXPECT_EQ(valueText(interface_, text, lone), R"("a\ud800\"\u001b")");
    EXPECT_EQ(valueJson(interface_, text, lone), Json("a\xef\xbf\xbd\"\x1b"));
}

}  // namespace
}  // namespace quarnel::ctl
