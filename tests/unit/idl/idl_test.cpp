// SPDX-License-Identifier: Apache-2.0
// Interface descriptions: the parser and canonical form, the checker, and
// the code generated from all_types.qidl (round trips, refusals per
// parameter, deferral, the description code).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "all_types.qidl.h"
#include "idl/generator.h"
#include "idl/interface.h"

namespace quarnel {
namespace {

namespace T = quarnel::test::IAllTypes;

// Reads the whole file into one string. No error is raised if the file cannot be opened; the text
// is then empty, and the failure only shows when that text is parsed.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Parses a description that has no import reader. A refused text records a non-fatal test failure
// with its line, column and message. The interface is still returned, so the calling test runs on
// and reports its own mismatches.
idl::Interface parsed(const std::string& text) {
    idl::Interface interface;
    idl::Diagnostic error;
    EXPECT_TRUE(idl::parse(text, &interface, &error)) << error.line << ":" << error.column << " " << error.message;
    return interface;
}

// Test service for the generated AllTypes stubs: echo hands every parameter back as its result,
// later either fails or answers from another thread, and nothing does no work.
class AllTypes final : public T::Service {
protected:
    // Copies each parameter into its result with the comma operator and returns OK. Whatever the
    // client reads back has therefore crossed the wire twice, once in the request and once in the
    // reply.
    status_t echo(T::Call&, int32_t number, int64_t big, bool flag, const String16& text,
                  const std::optional<String16>& maybe, T::Colour colour, const T::Outer& outer,
                  const std::vector<std::vector<int32_t>>& grid, int32_t* number2, int64_t* big2, bool* flag2,
                  String16* text2, std::optional<String16>* maybe2, T::Colour* colour2, T::Outer* outer2,
                  std::vector<std::vector<int32_t>>* grid2) override {
        *number2 = number, *big2 = big, *flag2 = flag, *text2 = text, *maybe2 = maybe;
        *colour2 = colour, *outer2 = outer, *grid2 = grid;
        return OK;
    }

    // The result pointer is left unused because the answer travels through the deferred reply
    // instead.
    status_t later(T::Call& call, int32_t value, int32_t*) override {
        // A negative value fails at once with REFUSED and the text "negative", which the client
        // receives as its message.
        if (value < 0) return call.fail(T::REFUSED, String16("negative"));
        // deferReply() is evaluated in the lambda's init-capture on the dispatching thread, before
        // the detached thread starts. The detached thread then completes the call with value * 2,
        // so 21 becomes 42. Returning OK here sends no reply of its own.
        std::thread([pending = deferReply(), value] { completeLater(pending, value * 2); }).detach();
        return OK;
    }

    status_t nothing(T::Call&) override { return OK; }
};

// Fixed caller info handed to dispatch(), which the tests call on the service directly, with no
// client in between.
const CallerInfo kCaller{1000, 42};

// Runs the round trip twice, once with maybe absent and once with it present, so both the null and
// the string encodings of an optional string are covered.
TEST(IdlGenerated, EveryTypeRoundTripsThroughTheClient) {
    const T::Client client(sp<AllTypes>::make());
    // The big field is -5'000'000'000, which lies outside the 32-bit range. A field cut down to 32
    // bits on the way would fail the comparison of the whole record.
    T::Outer outer{-5'000'000'000, T::Colour::BLUE, String16("n"), {true, {String16("ab"), String16("")}},
                   {{false, {}}, {true, {String16("abcd")}}}};
    for (const std::optional<String16>& maybe : {std::optional<String16>(), std::optional(String16("x"))}) {
        int32_t number = 0;
        int64_t big = 0;
        bool flag = false;
        String16 text;
        // Starts as "stale" so that a null reply must overwrite it. A decoder that skipped null
        // values would leave the old string in place and fail the comparison.
        std::optional<String16> maybeBack = String16("stale");
        T::Colour colour = T::Colour::RED;
        T::Outer outerBack;
        std::vector<std::vector<int32_t>> grid;
        // The text "12345678" is eight units long. A nine-unit text is refused as too long in the
        // malformed-request test, so this one sits exactly at the accepted length.
        ASSERT_EQ(client.echo(-7, INT64_MIN, true, String16("12345678"), maybe, T::Colour::GREEN, outer,
                              {{1, 2}, {}}, &number, &big, &flag, &text, &maybeBack, &colour, &outerBack, &grid),
                  OK);
        EXPECT_EQ(number, -7);
        EXPECT_EQ(big, INT64_MIN);
        EXPECT_TRUE(flag);
        EXPECT_EQ(text, String16("12345678"));
        EXPECT_EQ(maybeBack, maybe);
        EXPECT_EQ(colour, T::Colour::GREEN);
        EXPECT_EQ(outerBack, outer);
        EXPECT_EQ(grid, (std::vector<std::vector<int32_t>>{{1, 2}, {}}));
    }
}

// A request of echo with valid values, from `skip` on replaced by `tail`.
Parcel echoRequest(int skip, const std::function<void(Parcel&)>& tail) {
    // The request begins with the interface token, just as a client's request does. Without it
    // dispatch refuses the request at the header, before any parameter is looked at.
    Parcel p;
    EXPECT_EQ(p.writeInterfaceToken(String16(T::kName)), OK);
    // One writer per parameter of echo, in declaration order. The bool is written as an Int32 of
    // 1, and the optional string is written as -1, which stands for null. Together the eight
    // writers make a request that is accepted as a whole.
    const std::function<void()> values[] = {
        [&] { (void)p.writeInt32(1); },
        [&] { (void)p.writeInt64(2); },
        [&] { (void)p.writeInt32(1); },
        [&] { (void)p.writeString16(String16("t")); },
        [&] { (void)p.writeInt32(-1); },
        [&] { (void)p.writeInt32(-2); },
        [&] {  // Outer: big, colour, note, inner {flag, names}, more
            (void)p.writeInt64(0), (void)p.writeInt32(0), (void)p.writeInt32(-1);
            (void)p.writeInt32(0), (void)p.writeInt32(0), (void)p.writeInt32(0);
        },
        [&] { (void)p.writeInt32(0); },
    };
    // Writes the first `skip` valid values, capped at all eight. For example, skip 3 writes
    // number, big and flag, and the tail then supplies whatever stands in the place of text.
    for (int i = 0; i < skip && i < 8; ++i) values[i]();
    // The tail may write nothing, which leaves the request short at the parameter where it stops.
    tail(p);
    return p;
}

// Each case makes a request that is valid up to one parameter and wrong there. The case then
// checks that dispatch refuses it and that the reply's message names that parameter, with a path
// such as outer.inner.names[] when the parameter is nested.
TEST(IdlGenerated, AMalformedRequestIsRefusedNamingTheParameter) {
    const sp<AllTypes> service = sp<AllTypes>::make();
    // i32 and s16 build tails that append one value of that kind. s16 keeps only the pointer it is
    // given, which works here because every case passes a string literal.
    auto i32 = [](int32_t v) { return [v](Parcel& p) { (void)p.writeInt32(v); }; };
    auto s16 = [](const char* s) { return [s](Parcel& p) { (void)p.writeString16(String16(s)); }; };
    const struct {
        int skip;
        std::function<void(Parcel&)> tail;
        const char* message;
    } cases[] = {
        {0, [](Parcel&) {}, "number: missing"},
        {0, s16("1"), "number: of the wrong kind"},
        {1, i32(2), "big: of the wrong kind"},
        {2, i32(2), "flag: is neither 0 nor 1"},
        {3, s16("123456789"), "text: is too long"},
        {3, i32(-1), "text: of the wrong kind"},
        {4, i32(0), "maybe: is neither a string nor null (-1)"},
        {4, s16("123456789"), "maybe: is too long"},
        {5, i32(3), "colour: is no value of Colour"},
        {6, [](Parcel& p) { (void)p.writeInt64(0), (void)p.writeInt32(0), (void)p.writeInt32(-1),
                            (void)p.writeInt32(0), (void)p.writeInt32(3); }, "outer.inner.names: has too many elements"},
        {6, [](Parcel& p) { (void)p.writeInt64(0), (void)p.writeInt32(0), (void)p.writeInt32(-1),
                            (void)p.writeInt32(0), (void)p.writeInt32(1), (void)p.writeString16(String16("12345")); },
         "outer.inner.names[]: is too long"},
        {7, i32(-1), "grid: has a negative count"},
        {7, [](Parcel& p) { (void)p.writeInt32(1), (void)p.writeInt32(3); }, "grid[]: has too many elements"},
        {8, i32(0), "request: values follow the last one expected"},
    };
    for (const auto& c : cases) {
        Parcel reply;
        // ERR_BAD_VALUE alone cannot tell the cases apart, so the message is checked as well, and
        // it is also streamed so that a failure shows which case broke.
        EXPECT_EQ(service->dispatch(T::kEcho, echoRequest(c.skip, c.tail), &reply, kCaller), ERR_BAD_VALUE) << c.message;
        EXPECT_EQ(reply.errorMessage().toUtf8(), c.message);
    }
    // The valid request these are made from is answered.
    Parcel reply;
    // All eight valid values with an empty tail are answered with OK. This shows that each refusal
    // above comes from its tail and not from the values before it.
    EXPECT_EQ(service->dispatch(T::kEcho, echoRequest(8, [](Parcel&) {}), &reply, kCaller), OK);

    Parcel other;
    // A well-formed token naming another interface is refused as a header error before any
    // parameter is read.
    ASSERT_EQ(other.writeInterfaceToken(String16("quarnel.test.IOther")), OK);
    EXPECT_EQ(service->dispatch(T::kNothing, other, &reply, kCaller), ERR_BAD_VALUE);
    EXPECT_EQ(reply.errorMessage().toUtf8(), "interface header: names another interface");
    // An empty parcel has no token at all, and its message says "missing" rather than "names
    // another interface".
    EXPECT_EQ(service->dispatch(T::kNothing, Parcel(), &reply, kCaller), ERR_BAD_VALUE);
    EXPECT_EQ(reply.errorMessage().toUtf8(), "interface header: missing");
    // An unknown code gives ERR_UNKNOWN_CODE even though the body is a well-formed echo request,
    // so the code is rejected on its own, whatever the body holds.
    EXPECT_EQ(service->dispatch(99, echoRequest(0, [](Parcel&) {}), &reply, kCaller), ERR_UNKNOWN_CODE);
}

TEST(IdlGenerated, MethodsDeferAndFailWithTheirMessage) {
    const T::Client client(sp<AllTypes>::make());
    int32_t doubled = 0;
    // The call returns only once the detached thread has completed the deferred reply, so doubled
    // already holds 42 when it is checked.
    EXPECT_EQ(client.later(21, &doubled), OK);
    EXPECT_EQ(doubled, 42);
    String16 message;
    // This overload also takes a message, so the service's failure text arrives together with the
    // REFUSED status.
    EXPECT_EQ(client.later(-1, &doubled, &message), T::REFUSED);
    EXPECT_EQ(message, String16("negative"));
    EXPECT_EQ(doubled, 42) << "results are left alone on failure";
}

// A service that answers every code with one Int32, whatever was asked.
class WrongReplies final : public LocalObject {
public:
    // Gives itself the AllTypes interface name, so a T::Client accepts it as a service. Its
    // replies, however, ignore what each method returns.
    WrongReplies() : LocalObject(String16(T::kName)) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, const CallerInfo&) override {
        // Writes a single Int32 of 5 for any code, whatever the request held.
        return reply->writeInt32(5);
    }
};

// Built without a description, so the description code is unknown to it.
class Undescribed final : public LocalObject {
public:
    Undescribed() : LocalObject(String16("quarnel.test.IUndescribed")) {}
};

TEST(IdlGenerated, TheClientRefusesAReplyThatIsNotTheResults) {
    const T::Client client(sp<WrongReplies>::make());
    int32_t doubled = 0;
    String16 message;
    // nothing expects an empty reply, so the extra Int32 is refused as a trailing value and
    // reported under the name "reply".
    EXPECT_EQ(client.nothing(&message), ERR_BAD_VALUE);
    EXPECT_EQ(message.toUtf8(), "reply: values follow the last one expected");
    // The same reply matches later's one i32 result exactly, so it decodes as 5.
    EXPECT_EQ(client.later(1, &doubled), OK);  // an i32 is what later returns
    EXPECT_EQ(doubled, 5);
}

// Sends a text with a hash that is not the text's.
const InterfaceDescription kForged{"interface a.I {\n}\n", "fnv1a64:0000000000000000"};
// Constructed with kForged, whose hash does not match its text, so a reader checking the pair
// refuses the reply.
class Forged final : public LocalObject {
public:
    Forged() : LocalObject(String16("a.I"), &kForged) {}
};

TEST(IdlDescription, ADescribedServiceAnswersTheDescriptionCode) {
    // The canonical text of all_types.qidl is the expected content of what the generated service
    // sends for its description.
    const std::string canonical = idl::canonicalText(parsed(readFile(QUARNEL_ALL_TYPES_QIDL)));
    idl::Description description;
    // The text sent is the canonical form, and its hash is the one descriptionHash computes from
    // that same text.
    ASSERT_EQ(idl::readDescription(sp<AllTypes>::make(), &description), OK);
    EXPECT_EQ(description.text, canonical);
    EXPECT_EQ(description.hash, idl::descriptionHash(canonical));
    // Without a description the code is unknown, as any other.
    EXPECT_EQ(idl::readDescription(sp<Undescribed>::make(), &description), ERR_UNKNOWN_CODE);
    // The library answers for it even when the service answers every code.
    EXPECT_EQ(idl::readDescription(sp<WrongReplies>::make(), &description), ERR_UNKNOWN_CODE);
    // A hash that disagrees with the text gives ERR_BAD_VALUE, not ERR_UNKNOWN_CODE, so readers
    // can tell a forged description from a missing one.
    EXPECT_EQ(idl::readDescription(sp<Forged>::make(), &description), ERR_BAD_VALUE);
    // An unpaired surrogate is refused, though the hash is that of the text
    // it would become (U+FFFD in its place).
    // A high one before anything but a low one, a low one alone, a high one
    // last; a pair is a character and passes.
    const auto read = [&](const std::u16string& units) {
        // Builds a reply whose hash is computed from the text's UTF-8 conversion. The hash
        // therefore always matches, and any refusal has to come from the surrogate check.
        const String16 text(units);
        Parcel reply;
        EXPECT_EQ(reply.writeString16(text), OK);
        EXPECT_EQ(reply.writeString16(String16(idl::descriptionHash(text.toUtf8()).c_str())), OK);
        return idl::readDescriptionReply(reply, &description);
    };
    // A high surrogate followed by a newline instead of a low one is refused.
    EXPECT_EQ(read(u"/// \xd800\ninterface a.I {\n}\n"), ERR_BAD_VALUE);
    // A low surrogate with no high one before it is refused.
    EXPECT_EQ(read(u"/// \xdc00\ninterface a.I {\n}\n"), ERR_BAD_VALUE);
    // A high surrogate as the very last unit is refused.
    EXPECT_EQ(read(u"interface a.I {\n}\n\xd83d"), ERR_BAD_VALUE);
    // A high unit followed by a low one forms a single character and is accepted.
    EXPECT_EQ(read(u"/// \xd83d\xde00\ninterface a.I {\n}\n"), OK);
    // The pair arrives as one four-byte UTF-8 sequence in the text that was read.
    EXPECT_EQ(description.text, "/// \xf0\x9f\x98\x80\ninterface a.I {\n}\n");
}

// The canonical text must be a fixed point: parsing it and printing it again changes nothing.
// Layout, comments and number spelling must also not affect it.
TEST(IdlCanonical, TheCanonicalTextParsesBackToItselfAndHashesByFnv1a64) {
    const std::string canonical = idl::canonicalText(parsed(readFile(QUARNEL_ALL_TYPES_QIDL)));
    // A second pass over the canonical text gives back the same text, so the hash stays stable
    // when a text is printed again.
    EXPECT_EQ(idl::canonicalText(parsed(canonical)), canonical);
    // A file laid out otherwise, with plain comments, means the same.
    EXPECT_EQ(idl::canonicalText(parsed("// notes\ninterface a.IB{3:m(x:list<i32,1024>)->(y:string?);"
                                        "error E=0x10;}")),
              "interface a.IB {\n    error E = 16;\n\n    3: m(x: list<i32>) -> (y: string?);\n}\n");
    // CRLF line ends leave no CR in doc text; leading zeros and a blank
    // after '-' change no number.
    EXPECT_EQ(idl::canonicalText(parsed("/// doc\r\ninterface a.I {\r\n enum E { A = - 05; B = 0x007; }\r\n}\r\n")),
              "/// doc\ninterface a.I {\n    enum E {\n        A = -5;\n        B = 7;\n    }\n}\n");
    // These fix the hash function to known outputs for two inputs.
    EXPECT_EQ(idl::fnv1a64(""), 0xcbf29ce484222325u);
    EXPECT_EQ(idl::fnv1a64("a"), 0xaf63dc4c8601ec8cu);
    // descriptionHash prefixes the name "fnv1a64:" to the hash written as sixteen lowercase hex
    // digits.
    EXPECT_EQ(idl::descriptionHash("foobar"), "fnv1a64:85944171f73967e8");
}

TEST(IdlParse, ImportsTakeDeclarationsOnceAndRefuseOthersOfTheirNames) {
    // Files are keyed by the path exactly as each import composes it. The import in sub/right.qidl
    // is found under "sub/../base.qidl", which holds the same text as base.qidl.
    const std::map<std::string, std::string> files = {
        {"base.qidl", "interface a.B { record R { x: i32; } callback a.L { 1: m(r: R); } }"},
        // The path as the import in sub/ composes it: the reader resolves it.
        {"sub/../base.qidl", "interface a.B { record R { x: i32; } callback a.L { 1: m(r: R); } }"},
        {"left.qidl", "import \"base.qidl\"; interface a.Left {}"},
        {"sub/right.qidl", "import \"../base.qidl\"; interface a.Right { record S { y: i32; } }"},
        {"other.qidl", "interface a.O { record R { y: i64; } }"},
    };
    // Returning false with a problem text makes parse fail with a message that names both the path
    // and that problem.
    const idl::ImportReader reader = [&](const std::string& path, std::string* text, std::string* problem) {
        const auto found = files.find(path);
        if (found == files.end()) {
            *problem = "no such file";
            return false;
        }
        *text = found->second;
        return true;
    };
    idl::Interface interface;
    idl::Diagnostic error;
    // The same declarations reached through two files count once.
    ASSERT_TRUE(idl::parse("import \"left.qidl\";\nimport \"sub/right.qidl\";\n"
                           "interface a.I { 1: m(l: object<a.L>); }",
                           reader, &interface, &error))
        << error.message;
    // The imported declarations are written inline and the import lines are gone, so the text
    // stands on its own. Each of R and a.L appears only once, though two files import them.
    EXPECT_EQ(idl::canonicalText(interface),
              "interface a.I {\n    record R {\n        x: i32;\n    }\n\n    record S {\n        y: i32;\n    }\n\n"
              "    callback a.L {\n        1: m(r: R);\n    }\n\n    1: m(l: object<a.L>);\n}\n");
    // base.qidl and other.qidl both declare a record R, with different fields. The second
    // declaration is refused and reported at the line of the import that brought it in.
    EXPECT_FALSE(idl::parse("import \"base.qidl\";\nimport \"other.qidl\";\ninterface a.I {}", reader, &interface,
                            &error));
    EXPECT_EQ(error.message, "type R is declared twice");
    EXPECT_EQ(error.line, 2);
    // The message joins the imported path with the reader's own problem text.
    EXPECT_FALSE(idl::parse("import \"missing.qidl\";\ninterface a.I {}", reader, &interface, &error));
    EXPECT_EQ(error.message, "cannot import missing.qidl: no such file");
}

// Each case must be refused with the exact message, and at the line where the fault appears, not
// where the interface begins.
TEST(IdlParse, InvalidDescriptionsSayWhereAndWhy) {
    const struct {
        const char* text;
        int line;
        const char* message;
    } cases[] = {
        {"interface a.I {\n 1: m();\n 1: n();\n}", 3, "methods m and n have the same code"},
        {"interface a.I {\n 1: m(x: Missing);\n}", 2, "unknown type 'Missing' (enums and records are declared before use)"},
        {"interface a.I {\n 1: class();\n}", 2, "'class' is a reserved word and cannot be a name"},
        {"interface a.I {\n 1: m(x: i32?);\n}", 2, "only strings may be nullable"},
        {"interface a.I {\n 1: m(x: list<i32, 0>);\n}", 2, "a bound must be at least 1"},
        {"interface a.I {\n 1593835520: m();\n}", 2, "a method's code must be at most 1593835519"},
        {"interface a.I {\n 1: m() raises (E);\n}", 2, "unknown error E (errors are declared before use)"},
        {"interface a.I {\n /// \x1b[2J\n 1: m();\n}", 2, "a doc comment must be UTF-8 text without control characters"},
        {"interface a.I {\n 1: m();\n /// dangling\n}", 4, "a doc comment must come before what it describes"},
        {"interface a.I {\n 1: m(x: list<list<list<list<list<list<list<list<i32>>>>>>>>);\n}", 2,
         "types nest too deep"},
        {"interface a.I {\n 1: m();\n", 3, "the interface is not closed with '}'"},
        // Records count as levels: a record of 8 levels cannot be held,
        // nor be the element of a list.
        {"interface a.I {\n record A { x: list<list<list<list<list<list<i32>>>>>>; }\n record B { y: A; }\n}", 3,
         "types nest too deep"},
        {"interface a.I {\n record A { x: list<list<list<list<list<list<i32>>>>>>; }\n 1: m(x: list<A>);\n}", 3,
         "types nest too deep"},
        {"interface a.I {\n error E = 1;\n 1: m() raises (E, E);\n}", 3, "error E is listed twice"},
        {"interface a.I {\n enum T { A = 0; }\n record T { x: i32; }\n}", 3, "type T is declared twice"},
        {"interface a.I {\n 1: m(bool: i32);\n}", 2, "'bool' is a reserved word and cannot be a name"},
        {"interface a.I {\n enum enum { A = 0; }\n}", 2, "'enum' is a reserved word and cannot be a name"},
        {"interface a.I {\n /// abc\xe2\x80\xae\n 1: m();\n}", 2,
         "a doc comment must not hold invisible format characters (U+202E)"},
        // Objects stand as parameters and results only, of interfaces
        // known above; callbacks raise nothing; a described text imports
        // nothing.
        {"interface a.I {\n record R { o: object<a.I>; }\n}", 2,
         "object<...> stands only as a parameter's or a result's type"},
        {"interface a.I {\n 1: m(o: list<object<a.I>>);\n}", 2,
         "object<...> stands only as a parameter's or a result's type"},
        {"interface a.I {\n 1: m(o: object<a.L>);\n callback a.L { 1: n(); }\n}", 2,
         "unknown callback interface a.L (callback interfaces are declared or imported before use)"},
        {"interface a.I {\n error E = 1;\n callback a.L { 1: n() raises (E); }\n}", 3,
         "a callback interface's methods raise no errors of their own"},
        {"interface a.I {\n callback a.I { 1: n(); }\n}", 2, "interface a.I is declared twice"},
        {"import \"x.qidl\";\ninterface a.I {}", 1,
         "import is not available here: a description a service sends holds what it imported"},
    };
    // Parsed without an import reader, so the import case is refused as unavailable, not as a
    // missing file.
    for (const auto& c : cases) {
        idl::Interface interface;
        idl::Diagnostic error;
        EXPECT_FALSE(idl::parse(c.text, &interface, &error)) << c.text;
        EXPECT_EQ(error.message, c.message) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
    }
}

// Parsing accepts these interfaces; only generation refuses them, because they would declare
// clashing names in C++.
TEST(IdlGenerate, CollidingNamesAreRefused) {
    idl::GeneratedCode code;
    idl::Diagnostic error;
    // A callback interface is a namespace of its last name.
    EXPECT_FALSE(idl::generate(parsed("interface a.I { record IPeer { x: i32; }\n"
                                      "  callback b.IPeer { 1: m(); } }"),
                               "i.qidl", "i.qidl.h", &code, &error));
    // The callback b.IPeer becomes a namespace named IPeer, which clashes with record IPeer. The
    // error is reported at the callback's line.
    EXPECT_EQ(error.message, "the name IPeer would be declared twice in the generated code");
    EXPECT_EQ(error.line, 2);
    // Names that would collide in C++.
    EXPECT_FALSE(idl::generate(parsed("interface a.I { record Service { x: i32; } }"), "i.qidl", "i.qidl.h",
                               &code, &error));
    EXPECT_FALSE(idl::generate(parsed("interface a.I { record R { x: i32; } 1: m(R: R); }"), "i.qidl",
                               "i.qidl.h", &code, &error));
    // The parameter named R would hide the record type R inside the generated method.
    EXPECT_EQ(error.message, "parameter m.R has the name of a type or constant of the generated code");
    EXPECT_FALSE(idl::generate(parsed("interface a.I { record R { int32_t: i32; x: i32; } }"), "i.qidl",
                               "i.qidl.h", &code, &error));
    // A field may not take the name of a C++ type that the generated code uses.
    EXPECT_EQ(error.message, "field R.int32_t has the name of a type or constant of the generated code");
    // A canonical text longer than any reader takes could not be served.
    idl::Interface large = parsed("interface a.I { 1: m(); }");
    // A method doc of kMaxSourceSize characters pushes the canonical text past the size any reader
    // accepts.
    large.methods[0].doc = {std::string(idl::kMaxSourceSize, 'a')};
    EXPECT_FALSE(idl::generate(large, "i.qidl", "i.qidl.h", &code, &error));
    // Only the start of the message is compared, so the exact figure given after it is not pinned
    // here.
    EXPECT_EQ(error.message.substr(0, 46), "the canonical form of this description is 2621");
}

// The checker, one case per kind of change: `after` replaces the method
// `2: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);` and
// the types of the interface below.
TEST(IdlCheck, BreakingChangesAreFoundAndCompatibleOnesPass) {
    // Wraps the given members in an interface that always declares error E and enum Colour, so
    // each case differs from the base only in the members it lists.
    auto version = [](const std::string& members) {
        return parsed("interface a.I {\n error E = 0;\n enum Colour { RED = 0; GREEN = 1; }\n" + members + "}");
    };
    const std::string base = " record P { x: i32; }\n 2: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n";
    const idl::Interface before = version(base);
    // The compatible cases are: adding a method, renaming a parameter, adding a raised error,
    // widening a parameter's bound and making it nullable, and narrowing a result's bound. The
    // breaking cases are: removing a method, moving it to another code, renaming it, narrowing a
    // parameter, widening a result or making it nullable, changing a record, and adding a
    // parameter or a result.
    const struct {
        const char* after;
        bool breaking;
    } cases[] = {
        {" record P { x: i32; }\n 2: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n 3: n();\n", false},
        {" record P { x: i32; }\n 2: m(b: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P) raises (E);\n", false},
        {" record P { x: i32; }\n 2: m(a: string<9>?, c: Colour) -> (r: string<7>, k: Colour, p: P);\n", false},
        {" record P { x: i32; }\n 3: n();\n", true},
        {" record P { x: i32; }\n 3: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n", true},
        {" record P { x: i32; }\n 2: n(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n", true},
        {" record P { x: i32; }\n 2: m(a: string<7>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n", true},
        {" record P { x: i32; }\n 2: m(a: string<8>, c: Colour) -> (r: string<9>, k: Colour, p: P);\n", true},
        {" record P { x: i32; }\n 2: m(a: string<8>, c: Colour) -> (r: string<8>?, k: Colour, p: P);\n", true},
        {" record P { x: i64; }\n 2: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n", true},
        {" record P { x: i32; y: i32; }\n 2: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P);\n", true},
        {" record P { x: i32; }\n 2: m(a: string<8>, c: Colour, d: i32) -> (r: string<8>, k: Colour, p: P);\n", true},
        {" record P { x: i32; }\n 2: m(a: string<8>, c: Colour) -> (r: string<8>, k: Colour, p: P, q: i32);\n", true},
    };
    for (const auto& c : cases) {
        bool breaking = false;
        // Compare may list several changes. The case counts as breaking if any one of them is
        // marked breaking.
        for (const idl::Change& change : idl::compare(before, version(c.after))) breaking |= change.breaking;
        EXPECT_EQ(breaking, c.breaking) << c.after;
    }
    // A callback passed in is called by the service: a method added to it
    // breaks, one removed does not, and its parameters flow out. One
    // returned is called by the caller, as the interface's own methods.
    const idl::Interface callbacks = parsed(
        "interface a.I {\n callback a.L { 1: n(x: string<8>); 2: o(); }\n callback a.K { 1: p(); }\n"
        " 1: in(l: object<a.L>);\n 2: out() -> (l: object<a.K>);\n}");
    // The two columns are, in order, a.L's methods and a.K's methods. Narrowing n's parameter from
    // 8 to 4 passes, widening it to 9 breaks, and emptying a.K, which removes p, breaks.
    const struct {
        const char* listener;
        const char* returned;
        bool breaking;
    } objectCases[] = {
        {"1: n(x: string<8>);", "1: p();", false},
        {"1: n(x: string<8>); 2: o(); 3: q();", "1: p();", true},
        {"1: n(x: string<8>); 2: o();", "1: p(); 2: q();", false},
        {"1: n(x: string<8>); 2: o();", "", true},
        {"1: n(x: string<4>); 2: o();", "1: p();", false},
        {"1: n(x: string<9>); 2: o();", "1: p();", true},
    };
    for (const auto& c : objectCases) {
        const std::string after = std::string("interface a.I {\n callback a.L { ") + c.listener +
                                  " }\n callback a.K { " + c.returned +
                                  " }\n 1: in(l: object<a.L>);\n 2: out() -> (l: object<a.K>);\n}";
        bool breaking = false;
        for (const idl::Change& change : idl::compare(callbacks, parsed(after))) breaking |= change.breaking;
        EXPECT_EQ(breaking, c.breaking) << after;
    }
    // Only the type of in's parameter changes, from a.L to a.K; both callbacks are left as they
    // were.
    const idl::Interface retyped = parsed(
        "interface a.I {\n callback a.L { 1: n(x: string<8>); 2: o(); }\n callback a.K { 1: p(); }\n"
        " 1: in(l: object<a.K>);\n 2: out() -> (l: object<a.K>);\n}");
    bool renamed = false;
    // Checks for the exact message, which gives the method's name, its code, the parameter and
    // both of its types.
    for (const idl::Change& change : idl::compare(callbacks, retyped)) {
        renamed = renamed || (change.breaking &&
                              change.message == "method in (1): parameters: l: type object<a.L> became object<a.K>");
    }
    EXPECT_TRUE(renamed);
    // Enums: a value added may come in, not go out; a value removed the
    // other way round. Colour is a parameter (c) and a result (k) of m.
    const idl::Interface paramOnly = parsed(
        "interface a.I { enum Colour { RED = 0; GREEN = 1; } 2: m(c: Colour); }");
    const idl::Interface paramOnlyMore = parsed(
        "interface a.I { enum Colour { RED = 0; GREEN = 1; BLUE = 2; } 2: m(c: Colour); }");
    const idl::Interface resultOnly = parsed(
        "interface a.I { enum Colour { RED = 0; GREEN = 1; } 2: m() -> (c: Colour); }");
    const idl::Interface resultOnlyMore = parsed(
        "interface a.I { enum Colour { RED = 0; GREEN = 1; BLUE = 2; } 2: m() -> (c: Colour); }");
    auto breaks = [](const idl::Interface& a, const idl::Interface& b) {
        bool breaking = false;
        for (const idl::Change& change : idl::compare(a, b)) breaking |= change.breaking;
        return breaking;
    };
    // For a parameter enum, adding BLUE passes while removing it breaks. For a result enum it is
    // the other way round.
    EXPECT_FALSE(breaks(paramOnly, paramOnlyMore));
    EXPECT_TRUE(breaks(paramOnlyMore, paramOnly));
    EXPECT_TRUE(breaks(resultOnly, resultOnlyMore));
    EXPECT_FALSE(breaks(resultOnlyMore, resultOnly));
    // Renaming the interface, from a.I to a.J, breaks on its own, although every member is
    // unchanged.
    EXPECT_TRUE(breaks(before, parsed("interface a.J {\n error E = 0;\n enum Colour { RED = 0; GREEN = 1; }\n" +
                                      base + "}")));
    // Changing an error's value from 0 to 1 also breaks, even though its name stays E.
    EXPECT_TRUE(breaks(before, parsed("interface a.I {\n error E = 1;\n enum Colour { RED = 0; GREEN = 1; }\n" +
                                      base + "}")));
}

}  // namespace
}  // namespace quarnel
