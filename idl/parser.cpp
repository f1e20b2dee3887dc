// SPDX-License-Identifier: Apache-2.0
// The .qidl parser: a hand-written lexer and recursive-descent parser over
// the grammar of docs/idl.md, followed by the checks a valid description
// must pass (unique names and codes, known types and errors, bounds).
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include "idl/interface.h"

namespace quarnel::idl {
namespace {

// The deepest a type may nest. A list counts one level more than its
// element, a record one more than its deepest field, every other type one:
// so neither a chain of records nor of lists lets a hostile description
// make a reader of its values recurse deeper, or build longer paths.
constexpr int kMaxTypeDepth = 8;

// The names of the built-in types, which no enum or record may take.
constexpr std::array kTypeWords = {"i32", "i64", "bool", "string", "list", "object"};

// Words no name may take because the generated C++ could not use them: C++
// keywords and alternative tokens. Sorted, for a binary search.
constexpr std::array<std::string_view, 92> kReservedWords = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char16_t", "char32_t", "char8_t", "class", "co_await", "co_return",
    "co_yield", "compl", "concept", "const", "const_cast", "consteval", "constexpr", "constinit",
    "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr",
    "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
    "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
    "while", "xor", "xor_eq"};
// Checked at compile time, so the binary search in name() stays valid if a word is ever added out
// of order.
static_assert(std::ranges::is_sorted(kReservedWords));

// End is both what a default Token holds and what next() yields, with success, once the text is
// used up.
enum class Tok { End, Ident, Number, Punct, Doc, String };

// One lexed token, with the place of its first character for messages.
struct Token {
    Tok kind = Tok::End;
    std::string text;  // Ident, Punct ("->" included), Doc (the line's text), String (unquoted)
    // The value of a Number token, kept exact while it is at most a little past 2^32.
    uint64_t number = 0;
    // Set once a number's digits go on after its value passed 2^32; unsignedNumber then refuses it
    // whatever the limit.
    bool tooLarge = false;
    int line = 1;
    int column = 1;
};

// Characters that change how the text around them shows without showing
// themselves: bidirectional controls, zero-width and other invisible format
// characters, line and paragraph separators, tags.
bool isInvisibleFormat(uint32_t point) {
    // Compares the decoded code point, not bytes, against single points and inclusive ranges.
    return point == 0x061c || point == 0x180e || (point >= 0x200b && point <= 0x200f) ||
           (point >= 0x2028 && point <= 0x202e) || (point >= 0x2060 && point <= 0x206f) ||
           point == 0xfeff || (point >= 0xfff9 && point <= 0xfffb) || (point >= 0xe0000 && point <= 0xe007f);
}

// Checks that `bytes` is well-formed UTF-8 without control characters or
// invisible format characters: doc comments reach terminals and generated
// sources, where these could make text show otherwise than it reads. An
// invisible one found is left in `*invisible`.
bool isCleanUtf8(std::string_view bytes, uint32_t* invisible) {
    // Decodes one code point at a time; any ASCII control below 0x20, tab included, and DEL are
    // refused, so a doc line holds no tabs.
    size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) return false;
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t point = 0;
        uint32_t least = 0;
        // The lead byte gives the sequence length, its payload bits and the least value that
        // length may encode; e.g. "é" is 0xc3 0xa9: length 2, point 0x03, then (0x03 << 6) | 0x29
        // = 0xe9, which is at least 0x80 and is accepted.
        if ((byte & 0xe0) == 0xc0) {
            length = 2, point = byte & 0x1fu, least = 0x80;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3, point = byte & 0x0fu, least = 0x800;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4, point = byte & 0x07u, least = 0x10000;
        } else {
            // A continuation byte or a 5- or 6-byte lead in lead position is refused.
            return false;
        }
        // A sequence cut off by the end of the line is refused rather than read past the view.
        if (bytes.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3fu);
        }
        // The `least` test refuses overlong forms: 0xc0 0x80 decodes to 0, below 0x80; surrogates
        // and points above 0x10ffff are refused too.
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        // C1 controls.
        if (point >= 0x80 && point < 0xa0) return false;
        // The point is left for the caller, which tells this case apart from the others by
        // `invisible` being non-zero; no invisible character is 0.
        if (isInvisibleFormat(point)) {
            *invisible = point;
            return false;
        }
        i += length;
    }
    return true;
}

class Lexer {
public:
    // Holds only a view, so the text must outlive the lexer; the Parser owns its Lexer and
    // parseText keeps the text for the whole parse.
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next token; false with `*error` set on a character no token
    // starts with.
    bool next(Token* token, Diagnostic* error) {
        // The position is taken after blanks and plain comments, so a token's line and column are
        // those of its first character.
        skipSpaceAndComments();
        *token = Token{};
        token->line = line_;
        token->column = column_;
        // At the end of text the token is End and the call succeeds; each further call returns End
        // again.
        if (pos_ >= text_.size()) return true;
        const char c = text_[pos_];
        // Tested before anything else, since skipSpaceAndComments leaves "///" in place for this
        // branch.
        if (startsWith("///")) {
            advance(3);
            const size_t start = pos_;
            while (pos_ < text_.size() && text_[pos_] != '\n') advance(1);
            std::string_view line = text_.substr(start, pos_ - start);
            // One trailing '\r' goes for CRLF files, one leading space after "///", then every
            // trailing space: "///  x " gives " x".
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            uint32_t invisible = 0;
            if (!isCleanUtf8(line, &invisible)) {
                if (invisible != 0) {
                    char code[16];
                    // %04X prints at least four hex digits and more when needed, so a tag
                    // character gets five.
                    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(invisible));
                    return fail(error, std::string("a doc comment must not hold invisible format characters (") +
                                           code + ")");
                }
                return fail(error, "a doc comment must be UTF-8 text without control characters");
            }
            token->kind = Tok::Doc;
            token->text = std::string(line);
            return true;
        }
        // Identifiers are ASCII letters, digits and '_'; reserved words and underscore rules are
        // enforced later by Parser::name, not here.
        if (isAlpha(c) || c == '_') {
            const size_t start = pos_;
            while (pos_ < text_.size() && (isAlpha(text_[pos_]) || isDigit(text_[pos_]) ||
                                           text_[pos_] == '_')) {
                advance(1);
            }
            token->kind = Tok::Ident;
            token->text = std::string(text_.substr(start, pos_ - start));
            return true;
        }
        if (isDigit(c)) return number(token, error);
        if (c == '"') return quoted(token, error);
        // "->" is tested before the single-character set, which also holds '-'.
        if (startsWith("->")) {
            advance(2);
            token->kind = Tok::Punct;
            token->text = "->";
            return true;
        }
        // The lone '-' is used only before a negative enum value.
        if (std::string_view("{}()<>,;:=?.-").find(c) != std::string_view::npos) {
            advance(1);
            token->kind = Tok::Punct;
            token->text = std::string(1, c);
            return true;
        }
        // Nothing was consumed, so the error points at the offending character itself.
        return fail(error, "unexpected character");
    }

private:
    static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static int hexValue(char c) {
        if (isDigit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // substr clamps at the end, so near the end a shorter view just compares unequal.
    bool startsWith(std::string_view prefix) const {
        return text_.substr(pos_, prefix.size()) == prefix;
    }

    // Keeps line_ and column_ in step with pos_ and stops at the end of text; columns count bytes,
    // so a multi-byte character counts more than one column.
    void advance(size_t count) {
        for (size_t i = 0; i < count && pos_ < text_.size(); ++i, ++pos_) {
            if (text_[pos_] == '\n') {
                ++line_;
                column_ = 1;
            } else {
                ++column_;
            }
        }
    }

    // Lexer errors are placed at the current position, which for a number that runs into a name is
    // just after its digits.
    bool fail(Diagnostic* error, const std::string& message) const {
        *error = Diagnostic{"", line_, column_, message};
        return false;
    }

    // Decimal, or hexadecimal after "0x". A value past 2^32 is marked too
    // large rather than wrapped; the parser says where it does not fit.
    bool number(Token* token, Diagnostic* error) {
        token->kind = Tok::Number;
        int base = 10;
        if (startsWith("0x") || startsWith("0X")) {
            base = 16;
            advance(2);
            if (pos_ >= text_.size() || hexValue(text_[pos_]) < 0) {
                return fail(error, "a hexadecimal number needs digits after 0x");
            }
        }
        while (pos_ < text_.size()) {
            const int digit = base == 16 ? hexValue(text_[pos_]) : (isDigit(text_[pos_]) ? text_[pos_] - '0' : -1);
            if (digit < 0) break;
            // Once the value passes 2^32, more digits only set tooLarge, so the stored value stays
            // below about 16 * 2^32 and the uint64_t never wraps; "4294967297" is stored whole
            // (429496729 * 10 + 7) and left to unsignedNumber's limit check.
            if (token->number > (uint64_t{1} << 32)) {
                token->tooLarge = true;
            } else {
                token->number = token->number * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
            }
            advance(1);
        }
        // "12abc" is refused instead of being read as a number followed by a name.
        if (pos_ < text_.size() && (isAlpha(text_[pos_]) || text_[pos_] == '_')) {
            return fail(error, "a number must not run into a name");
        }
        return true;
    }

    // A file name in double quotes: printable ASCII other than '"' and
    // '\\', at most 1024 characters, on one line.
    bool quoted(Token* token, Diagnostic* error) {
        // Skips the opening quote; `start` is the file name's first character.
        advance(1);
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            const char c = text_[pos_];
            // A newline is below 0x20, so this test also keeps a file name on one line.
            if (c < 0x20 || c > 0x7e || c == '\\') return fail(error, "a file name holds printable ASCII other than '\\' only");
            // Tested before each advance, so 1024 characters pass and a 1025th fails.
            if (pos_ - start >= 1024) return fail(error, "a file name is longer than 1024 characters");
            advance(1);
        }
        if (pos_ >= text_.size()) return fail(error, "a file name is not closed with '\"'");
        token->kind = Tok::String;
        token->text = std::string(text_.substr(start, pos_ - start));
        // Consumes the closing quote after the name was taken.
        advance(1);
        return true;
    }

    // Blanks and "//" comments (not "///", which is a token). The bytes of
    // a plain comment are not looked at, but the rest of the file is ASCII.
    void skipSpaceAndComments() {
        // Only space, tab, newline and carriage return are blanks; any other whitespace byte
        // reaches next() and is reported as an unexpected character.
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                advance(1);
            } else if (startsWith("//") && !startsWith("///")) {
                while (pos_ < text_.size() && text_[pos_] != '\n') advance(1);
            } else {
                return;
            }
        }
    }

    // Byte offset into text_; line_ and column_ below count from 1 for diagnostics.
    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

// What the parsers of one description and its imports share.
struct Imports {
    // Null for a parse without a reader, which makes every import fail.
    const ImportReader* reader = nullptr;
    // Shared by every parser of one description through a pointer, so kMaxImports bounds the files
    // of the whole import tree, not of one file.
    int files = 0;
};

class Parser {
public:
    // Each file gets its own parser and lexer, while the diagnostic and the import counts are
    // shared across the recursion.
    Parser(std::string_view text, Diagnostic* error, Imports* imports, std::string path, int depth)
        : lexer_(text), error_(error), imports_(imports), path_(std::move(path)), depth_(depth) {}

    bool file(Interface* out) {
        if (!advance()) return false;
        // Imports must come before the interface's doc comments: a doc line above an import stops
        // this loop, is taken as the interface's doc, and keyword("interface") then reports the
        // 'import'.
        while (isWord("import")) {
            if (!importFile(out)) return false;
        }
        out->doc = docs();
        if (!keyword("interface")) return false;
        const int line = token_.line;
        const int column = token_.column;
        if (!qualifiedName(&out->name)) return false;
        // The imports are merged into `out` already, so the imported callback names are visible to
        // this check.
        if (out->findCallback(out->name) != nullptr) {
            *error_ = Diagnostic{"", line, column, "the interface has the name of a callback interface it imports"};
            return false;
        }
        if (!punct("{")) return false;
        while (!isPunct("}")) {
            if (token_.kind == Tok::End) return fail("the interface is not closed with '}'");
            if (!member(out)) return false;
        }
        // Steps past the closing '}' so that what follows it can be told apart: a stray doc
        // comment or any other token.
        if (!advance()) return false;
        if (token_.kind == Tok::Doc) return fail("a doc comment must come before what it describes");
        if (token_.kind != Tok::End) return fail("nothing may follow the interface");
        return true;
    }

private:
    bool advance() { return lexer_.next(&token_, error_); }

    bool fail(const std::string& message) {
        *error_ = Diagnostic{"", token_.line, token_.column, message};
        return false;
    }

    // The folder part of this file's path, to which its imports are
    // relative.
    std::string folder() const {
        // The trailing slash is kept, so folder() + named composes a path even for a file with no
        // folder.
        const size_t slash = path_.rfind('/');
        return slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    }

    // import "FILE"; parses FILE (relative to this file's folder) and takes
    // its enums, records and callback interfaces as if declared here. The
    // same declaration imported twice (through two files) counts once.
    bool importFile(Interface* out) {
        // Saved so that failAt messages about this import point at the word `import`.
        memberLine_ = token_.line;
        memberColumn_ = token_.column;
        if (!advance()) return false;
        if (token_.kind != Tok::String) return fail("expected a file name in double quotes, found " + describeToken());
        const std::string named = token_.text;
        if (named.empty() || named.front() == '/') return fail("an import names a file relative to this one's folder");
        if (!advance() || !punct(";")) return false;
        // Tested only after the statement parsed, so syntax errors come first; `!*reader` catches
        // an empty std::function as well as a null pointer.
        if (imports_->reader == nullptr || !*imports_->reader) {
            return failAt("import is not available here: a description a service sends holds what it imported");
        }
        // The root file is at depth 0, so a file at depth kMaxImportDepth cannot import; an import
        // cycle therefore stops at this limit.
        if (depth_ + 1 > kMaxImportDepth) {
            return failAt("imports nest deeper than " + std::to_string(kMaxImportDepth) + " files (an import cycle?)");
        }
        // Counted before the file is read, so an import that then fails to read still counts.
        if (++imports_->files > kMaxImports) {
            return failAt("a description imports more than " + std::to_string(kMaxImports) + " files");
        }
        // Paths stay relative to the root file's folder: if the root imports "lib/a.qidl" and that
        // file imports "b.qidl", the reader is asked for "lib/b.qidl".
        const std::string path = folder() + named;
        std::string text;
        std::string problem;
        if (!(*imports_->reader)(path, &text, &problem)) return failAt("cannot import " + named + ": " + problem);
        Interface imported;
        Diagnostic inner;
        // The nested parse shares the diagnostic's shape and the import counts; the file field is
        // filled with this path only when no deeper import already set one.
        if (!parseText(text, &imported, &inner, imports_, path, depth_ + 1)) {
            if (inner.file.empty()) inner.file = path;
            *error_ = std::move(inner);
            return false;
        }
        for (Enum& item : imported.enums) {
            // An identical enum (name, values and docs) reached through two imports is kept once;
            // a different one of the same name is refused by typeNameFree as declared twice.
            if (const Enum* same = out->findEnum(item.name); same != nullptr && sameEnum(*same, item)) continue;
            if (!typeNameFree(*out, item.name)) return false;
            out->enums.push_back(std::move(item));
        }
        for (Record& item : imported.records) {
            if (const Record* same = out->findRecord(item.name); same != nullptr && sameRecord(*same, item)) continue;
            if (!typeNameFree(*out, item.name)) return false;
            // recordLevels_ belongs to this parser, so the levels of an imported record are
            // recomputed from its fields; records it uses come earlier in the imported list and
            // were already recorded here.
            int deepest = 0;
            for (const Field& field : item.fields) deepest = std::max(deepest, levels(field.type));
            recordLevels_[item.name] = 1 + deepest;
            out->records.push_back(std::move(item));
        }
        for (Callback& item : imported.callbacks) {
            // What comes over is the callbacks, not the imported file's own
            // interface.
            for (const Method& method : item.methods) {
                for (const auto* list : {&method.params, &method.results}) {
                    for (const Field& field : *list) {
                        // A callback's object<...> must name a callback of the imported file,
                        // because that file's own interface is not brought over and the name would
                        // not resolve here.
                        if (field.type.kind == TypeKind::Object && imported.findCallback(field.type.name) == nullptr) {
                            return failAt("callback interface " + item.name + " takes object<" + field.type.name +
                                          ">, which an import does not bring");
                        }
                    }
                }
            }
            if (const Callback* same = out->findCallback(item.name); same != nullptr) {
                // An identical callback from a second import is skipped; any difference in methods
                // or docs is refused.
                if (sameMethods(same->methods, item.methods) && same->doc == item.doc) continue;
                return failAt("callback interface " + item.name + " is declared twice");
            }
            out->callbacks.push_back(std::move(item));
        }
        return true;
    }

    // The four-iterator std::equal treats lists of different lengths as unequal; field positions
    // are not compared, so one declaration imported through two files matches itself.
    static bool sameFields(const std::vector<Field>& a, const std::vector<Field>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Field& x, const Field& y) {
            return x.name == y.name && x.type == y.type && x.doc == y.doc;
        });
    }
    static bool sameEnum(const Enum& a, const Enum& b) {
        return a.doc == b.doc && std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
                                            [](const EnumValue& x, const EnumValue& y) {
                                                return x.name == y.name && x.value == y.value && x.doc == y.doc;
                                            });
    }
    static bool sameRecord(const Record& a, const Record& b) { return a.doc == b.doc && sameFields(a.fields, b.fields); }
    static bool sameMethods(const std::vector<Method>& a, const std::vector<Method>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Method& x, const Method& y) {
            return x.code == y.code && x.name == y.name && x.doc == y.doc && x.errors == y.errors &&
                   sameFields(x.params, y.params) && sameFields(x.results, y.results);
        });
    }

    // Both only look at the current token and consume nothing.
    bool isPunct(std::string_view text) const { return token_.kind == Tok::Punct && token_.text == text; }
    bool isWord(std::string_view text) const { return token_.kind == Tok::Ident && token_.text == text; }

    // Names the current token in messages; identifiers and punctuation are shown quoted.
    std::string describeToken() const {
        switch (token_.kind) {
            case Tok::End: return "the end of the file";
            case Tok::Doc: return "a doc comment";
            case Tok::Number: return "a number";
            case Tok::String: return "a file name";
            default: return "'" + token_.text + "'";
        }
    }

    // On a match the token is consumed and the result is whether the next one lexed.
    bool punct(std::string_view text) {
        if (!isPunct(text)) return fail("expected '" + std::string(text) + "', found " + describeToken());
        return advance();
    }

    bool keyword(std::string_view word) {
        if (!isWord(word)) return fail("expected '" + std::string(word) + "', found " + describeToken());
        return advance();
    }

    // Gathers consecutive doc lines and leaves token_ on the first token after them; if lexing
    // fails partway, no lines are returned.
    std::vector<std::string> docs() {
        std::vector<std::string> lines;
        while (token_.kind == Tok::Doc) {
            lines.push_back(token_.text);
            if (!advance()) {
                lines.clear();
                break;
            }
        }
        return lines;
    }

    // Every declared name passes here: reserved C++ words, a leading '_' and any '__' are refused;
    // type words such as "i32" are only kept from naming types, by typeNameFree.
    bool name(std::string* out, const char* what) {
        if (token_.kind != Tok::Ident) {
            return fail(std::string("expected ") + what + ", found " + describeToken());
        }
        if (std::ranges::binary_search(kReservedWords, std::string_view(token_.text))) {
            return fail("'" + token_.text + "' is a reserved word and cannot be a name");
        }
        if (token_.text.front() == '_' || token_.text.find("__") != std::string::npos) {
            return fail("a name may not start with '_' or hold '__'");
        }
        *out = token_.text;
        return advance();
    }

    // Each dotted part is checked by name(), so "quarnel.class" is refused; the parts are joined
    // back with '.'.
    bool qualifiedName(std::string* out) {
        std::string part;
        if (!name(&part, "an interface name")) return false;
        *out = part;
        while (isPunct(".")) {
            if (!advance() || !name(&part, "a name after '.'")) return false;
            *out += "." + part;
        }
        return true;
    }

    // Numbers carry no sign here; a negative enum value reads its '-' before calling this.
    bool unsignedNumber(uint64_t limit, uint64_t* out, const char* what) {
        if (token_.kind != Tok::Number) {
            return fail(std::string("expected ") + what + ", found " + describeToken());
        }
        // Both a number marked too large and one above `limit` give the same "at most" message.
        if (token_.tooLarge || token_.number > limit) {
            return fail(std::string(what) + " must be at most " + std::to_string(limit));
        }
        *out = token_.number;
        return advance();
    }

    // A declaration is told by its first token: a keyword, or a number for a method's code.
    bool member(Interface* out) {
        std::vector<std::string> doc = docs();
        if (token_.kind == Tok::End) return fail("the interface is not closed with '}'");
        if (isPunct("}")) return fail("a doc comment must come before what it describes");
        // Taken after the doc comments, so failAt points at the declaration itself rather than its
        // docs.
        memberLine_ = token_.line;
        memberColumn_ = token_.column;
        if (isWord("error")) return error(out, std::move(doc));
        if (isWord("enum")) return enumeration(out, std::move(doc));
        if (isWord("record")) return record(out, std::move(doc));
        if (isWord("callback")) return callback(out, std::move(doc));
        if (token_.kind == Tok::Number) return method(*out, &out->methods, true, std::move(doc));
        return fail("expected 'error', 'enum', 'record', 'callback' or a method's code, found " + describeToken());
    }

    // callback NAME { METHOD... }: the methods an object<NAME> answers.
    bool callback(Interface* out, std::vector<std::string> doc) {
        Callback declared;
        declared.doc = std::move(doc);
        declared.line = memberLine_;
        declared.column = memberColumn_;
        if (!advance() || !qualifiedName(&declared.name)) return false;
        // The interface's own name is already set when members are read, so a callback cannot
        // reuse it; imported callbacks count as declared too.
        if (declared.name == out->name || out->findCallback(declared.name) != nullptr) {
            return failAt("interface " + declared.name + " is declared twice");
        }
        if (!punct("{")) return false;
        while (!isPunct("}")) {
            std::vector<std::string> methodDoc = docs();
            if (token_.kind == Tok::End) return fail("the callback interface is not closed with '}'");
            if (isPunct("}")) return fail("a doc comment must come before what it describes");
            // Each callback method gets its own position for failAt messages.
            memberLine_ = token_.line;
            memberColumn_ = token_.column;
            if (token_.kind != Tok::Number) return fail("expected a method's code, found " + describeToken());
            // Callback methods are read against `out`, so their types may use earlier enums,
            // records and callbacks and the interface's own name, but not the callback being
            // declared, which is not added yet.
            if (!method(*out, &declared.methods, false, std::move(methodDoc))) return false;
        }
        out->callbacks.push_back(std::move(declared));
        // Consumes the callback's closing '}'.
        return advance();
    }

    bool error(Interface* out, std::vector<std::string> doc) {
        Error error;
        error.doc = std::move(doc);
        error.line = memberLine_;
        error.column = memberColumn_;
        uint64_t number = 0;
        // The grammar is NAME = NUMBER ; with the number at most kMaxServiceError.
        if (!advance() || !name(&error.name, "an error's name") || !punct("=") ||
            !unsignedNumber(kMaxServiceError, &number, "an error's number") || !punct(";")) {
            return false;
        }
        error.number = static_cast<uint32_t>(number);
        // Each new error is compared with every earlier one, so any duplicate name or number is
        // caught at the later declaration.
        for (const Error& other : out->errors) {
            if (other.name == error.name) return failAt("error " + error.name + " is declared twice");
            if (other.number == error.number) {
                return failAt("errors " + other.name + " and " + error.name + " have the same number");
            }
        }
        out->errors.push_back(std::move(error));
        return true;
    }

    // A message about the member being read, placed where it starts.
    bool failAt(const std::string& message) {
        *error_ = Diagnostic{"", memberLine_, memberColumn_, message};
        return false;
    }

    // Enums and records share one set of names, and neither may take a built-in type word.
    bool typeNameFree(const Interface& in, const std::string& typeName) {
        if (std::find(kTypeWords.begin(), kTypeWords.end(), typeName) != kTypeWords.end()) {
            return failAt("'" + typeName + "' is a built-in type and cannot name another");
        }
        if (in.findEnum(typeName) != nullptr || in.findRecord(typeName) != nullptr) {
            return failAt("type " + typeName + " is declared twice");
        }
        return true;
    }

    bool enumeration(Interface* out, std::vector<std::string> doc) {
        Enum declared;
        declared.doc = std::move(doc);
        declared.line = memberLine_;
        declared.column = memberColumn_;
        if (!advance() || !name(&declared.name, "an enum's name") ||
            !typeNameFree(*out, declared.name) || !punct("{")) {
            return false;
        }
        while (!isPunct("}")) {
            EnumValue value;
            value.doc = docs();
            bool negative = false;
            uint64_t number = 0;
            if (!name(&value.name, "a value's name") || !punct("=")) return false;
            if (isPunct("-")) {
                negative = true;
                if (!advance()) return false;
            }
            // The limits give the int32 range: "-2147483648" reads 2147483648, which is negated
            // through int64_t to fit int32_t, while "2147483648" without a minus is refused.
            if (!unsignedNumber(negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1, &number,
                                "an enum value") ||
                !punct(";")) {
                return false;
            }
            value.value = negative ? static_cast<int32_t>(-static_cast<int64_t>(number))
                                   : static_cast<int32_t>(number);
            // Names and values must be unique within this enum only; two enums may share them.
            for (const EnumValue& other : declared.values) {
                if (other.name == value.name) return failAt("value " + value.name + " is declared twice");
                if (other.value == value.value) {
                    return failAt("values " + other.name + " and " + value.name + " are equal");
                }
            }
            declared.values.push_back(std::move(value));
        }
        // Reported at the closing '}', the token now current.
        if (declared.values.empty()) return fail("enum " + declared.name + " has no values");
        out->enums.push_back(std::move(declared));
        return advance();
    }

    bool record(Interface* out, std::vector<std::string> doc) {
        Record declared;
        declared.doc = std::move(doc);
        declared.line = memberLine_;
        declared.column = memberColumn_;
        if (!advance() || !name(&declared.name, "a record's name") ||
            !typeNameFree(*out, declared.name) || !punct("{")) {
            return false;
        }
        while (!isPunct("}")) {
            Field field;
            field.doc = docs();
            // A field is one level inside its record.
            if (!name(&field.name, "a field's name") || !punct(":") || !typeOf(*out, &field, 1) ||
                !punct(";")) {
                return false;
            }
            for (const Field& other : declared.fields) {
                if (other.name == field.name) return failAt("field " + field.name + " is declared twice");
            }
            declared.fields.push_back(std::move(field));
        }
        // Reported at the closing '}', like an empty enum.
        if (declared.fields.empty()) return fail("record " + declared.name + " has no fields");
        int deepest = 0;
        for (const Field& field : declared.fields) deepest = std::max(deepest, levels(field.type));
        // The levels are stored before the record is added, so any later type naming it can check
        // depth: record P { x: i32; } gets 2, and record Q { p: P; } gets 1 + 2 = 3.
        recordLevels_[declared.name] = 1 + deepest;
        out->records.push_back(std::move(declared));
        return advance();
    }

    // Accepts 1 to kMaxBound; zero is refused because a string without a bound is written with no
    // bound at all.
    bool bound(uint32_t* out) {
        uint64_t number = 0;
        if (!unsignedNumber(kMaxBound, &number, "a bound")) return false;
        if (number == 0) return fail("a bound must be at least 1");
        *out = static_cast<uint32_t>(number);
        return true;
    }

    // The levels a type nests: a list one more than its element, a record
    // one more than its deepest field (known once the record is read),
    // every other type one.
    int levels(const Type& type) const {
        // Every parsed list has exactly one element, since type() sizes it before reading, so
        // element[0] exists.
        if (type.kind == TypeKind::List) return 1 + levels(type.element[0]);
        if (type.kind == TypeKind::Record) {
            const auto found = recordLevels_.find(type.name);
            return found == recordLevels_.end() ? 1 : found->second;
        }
        return 1;
    }

    // Types name enums and records declared above them, so no record can
    // hold itself. `depth` is the levels the type is inside of: with its
    // own, at most kMaxTypeDepth.
    bool type(const Interface& in, Type* out, int depth) {
        // `depth` counts enclosing levels: a parameter starts at 0 and each list adds 1, so the
        // eighth nested level fails.
        if (depth >= kMaxTypeDepth) return fail("types nest too deep");
        if (token_.kind != Tok::Ident) return fail("expected a type, found " + describeToken());
        const std::string word = token_.text;
        // Keeps the type word's place, since advance() moves past it before some errors are known.
        const Diagnostic at{"", token_.line, token_.column, ""};
        if (!advance()) return false;
        if (word == "i32") {
            out->kind = TypeKind::Int32;
        } else if (word == "i64") {
            out->kind = TypeKind::Int64;
        } else if (word == "bool") {
            out->kind = TypeKind::Bool;
        } else if (word == "string") {
            out->kind = TypeKind::String;
            // The bound comes before the '?', as in "string<64>?".
            if (isPunct("<")) {
                if (!advance() || !bound(&out->bound) || !punct(">")) return false;
            }
            if (isPunct("?")) {
                out->nullable = true;
                if (!advance()) return false;
            }
        } else if (word == "list") {
            out->kind = TypeKind::List;
            // The default applies unless ", N" follows the element type.
            out->bound = kDefaultListBound;
            out->element.resize(1);
            if (!punct("<") || !type(in, &out->element[0], depth + 1)) return false;
            if (isPunct(",")) {
                if (!advance() || !bound(&out->bound)) return false;
            }
            if (!punct(">")) return false;
        } else if (word == "object") {
            out->kind = TypeKind::Object;
            // Parameters and results start at depth 0 and record fields at 1, so this refuses
            // object<...> inside a list or a record.
            if (depth > 0) {
                *error_ = Diagnostic{"", at.line, at.column,
                                     "object<...> stands only as a parameter's or a result's type"};
                return false;
            }
            if (!punct("<")) return false;
            const Diagnostic named{"", token_.line, token_.column, ""};
            if (!qualifiedName(&out->name)) return false;
            // The interface's own name is accepted, so a method may take or return an object of
            // the interface itself.
            if (in.findCallback(out->name) == nullptr && out->name != in.name) {
                *error_ = Diagnostic{"", named.line, named.column,
                                     "unknown callback interface " + out->name +
                                         " (callback interfaces are declared or imported before use)"};
                return false;
            }
            if (!punct(">")) return false;
        } else if (in.findEnum(word) != nullptr) {
            out->kind = TypeKind::Enum;
            out->name = word;
        } else if (in.findRecord(word) != nullptr) {
            out->kind = TypeKind::Record;
            out->name = word;
            // The record's whole depth is added to where it stands: Q with 3 levels fits at depth
            // 5 (5 + 3 = 8) but not at 6.
            if (depth + levels(*out) > kMaxTypeDepth) {
                *error_ = Diagnostic{"", at.line, at.column, "types nest too deep"};
                return false;
            }
        } else {
            *error_ = Diagnostic{"", at.line, at.column,
                                 "unknown type '" + word + "' (enums and records are declared before use)"};
            return false;
        }
        // A string's own '?' was consumed above, so this catches a '?' after any other type or a
        // second one after a string.
        if (isPunct("?")) return fail("only strings may be nullable");
        return true;
    }

    // A field's type, and where it is written.
    bool typeOf(const Interface& in, Field* field, int depth) {
        // A field's place is where its type is written, for messages about that type.
        field->line = token_.line;
        field->column = token_.column;
        return type(in, &field->type, depth);
    }

    // An empty list "()" is accepted, and so is a trailing comma, since after ',' the loop ends on
    // ')'.
    bool fields(const Interface& in, std::vector<Field>* out, const char* what) {
        if (!punct("(")) return false;
        while (!isPunct(")")) {
            Field field;
            field.doc = docs();
            if (!name(&field.name, what) || !punct(":") || !typeOf(in, &field, 0)) return false;
            for (const Field& other : *out) {
                // Placed at the start of the method, not at the repeated name.
                if (other.name == field.name) return failAt(std::string(what) + " " + field.name + " is declared twice");
            }
            out->push_back(std::move(field));
            if (isPunct(",")) {
                if (!advance()) return false;
            } else if (!isPunct(")")) {
                return fail("expected ',' or ')', found " + describeToken());
            }
        }
        return advance();
    }

    // A method of the interface (into `*into`, with `raises`) or of a
    // callback interface (without).
    bool method(const Interface& in, std::vector<Method>* into, bool mayRaise, std::vector<std::string> doc) {
        Method method;
        method.doc = std::move(doc);
        method.line = memberLine_;
        method.column = memberColumn_;
        uint64_t code = 0;
        // Codes are capped below FIRST_RESERVED_CODE, so a method cannot take a reserved code.
        if (!unsignedNumber(FIRST_RESERVED_CODE - 1, &code, "a method's code")) return false;
        method.code = static_cast<uint32_t>(code);
        if (!punct(":") || !name(&method.name, "a method's name") ||
            !fields(in, &method.params, "parameter")) {
            return false;
        }
        // Results are optional; without "->" the method has none.
        if (isPunct("->")) {
            if (!advance() || !fields(in, &method.results, "result")) return false;
        }
        // A parameter and a result of one name could not both be arguments
        // of the generated method.
        for (const Field& result : method.results) {
            for (const Field& param : method.params) {
                if (param.name == result.name) {
                    return failAt("parameter and result " + param.name + " have the same name");
                }
            }
        }
        // The list needs at least one name, each an error of this file declared above, since
        // imports bring no errors.
        if (isWord("raises")) {
            if (!mayRaise) return fail("a callback interface's methods raise no errors of their own");
            if (!advance() || !punct("(")) return false;
            for (;;) {
                std::string errorName;
                if (!name(&errorName, "an error's name")) return false;
                if (in.findError(errorName) == nullptr) {
                    return failAt("unknown error " + errorName + " (errors are declared before use)");
                }
                if (std::find(method.errors.begin(), method.errors.end(), errorName) != method.errors.end()) {
                    return failAt("error " + errorName + " is listed twice");
                }
                method.errors.push_back(errorName);
                if (!isPunct(",")) break;
                if (!advance()) return false;
            }
            if (!punct(")")) return false;
        }
        if (!punct(";")) return false;
        // Checked only against `into`, so a callback method may share a name or code with an
        // interface method or another callback's.
        for (const Method& other : *into) {
            if (other.name == method.name) return failAt("method " + method.name + " is declared twice");
            if (other.code == method.code) {
                return failAt("methods " + other.name + " and " + method.name + " have the same code");
            }
        }
        into->push_back(std::move(method));
        return true;
    }

public:
    // The one entry point that builds a Parser, used by both parse() overloads and by importFile
    // for each imported file.
    static bool parseText(std::string_view text, Interface* result, Diagnostic* error, Imports* imports,
                          const std::string& path, int depth);

private:
    Lexer lexer_;
    Diagnostic* error_;
    Imports* imports_;
    // The path of this file as the reader takes it; empty for the text
    // parsed itself.
    std::string path_;
    // 0 for the root text, one more for each import level.
    int depth_ = 0;
    Token token_;
    // Where the declaration being read starts, used by failAt and stored in the declaration.
    int memberLine_ = 1;
    int memberColumn_ = 1;
    // The levels of each record read so far.
    std::map<std::string, int> recordLevels_;
};

// The size and NUL checks run before any lexing; `*result` is reset first, so on failure it holds
// whatever the parser had built.
bool Parser::parseText(std::string_view text, Interface* result, Diagnostic* error, Imports* imports,
                       const std::string& path, int depth) {
    *result = Interface{};
    if (text.size() > kMaxSourceSize) {
        *error = Diagnostic{"", 1, 1, "the file is larger than " + std::to_string(kMaxSourceSize) + " bytes"};
        return false;
    }
    // A NUL byte anywhere is refused before lexing begins.
    if (text.find('\0') != std::string_view::npos) {
        *error = Diagnostic{"", 1, 1, "the file holds a NUL byte"};
        return false;
    }
    Parser parser(text, error, imports, path, depth);
    return parser.file(result);
}

template <typename T>
const T* findByName(const std::vector<T>& items, std::string_view name) {
    // A linear search that returns the first item of that name, or null.
    for (const T& item : items) {
        if (item.name == name) return &item;
    }
    return nullptr;
}

}  // namespace

const Method* Interface::findMethod(std::string_view methodName) const { return findByName(methods, methodName); }
const Enum* Interface::findEnum(std::string_view enumName) const { return findByName(enums, enumName); }
const Record* Interface::findRecord(std::string_view recordName) const { return findByName(records, recordName); }
const Error* Interface::findError(std::string_view errorName) const { return findByName(errors, errorName); }

// A linear search by code; parsing keeps the interface's codes unique.
const Method* Interface::findMethod(uint32_t code) const {
    for (const Method& method : methods) {
        if (method.code == code) return &method;
    }
    return nullptr;
}

const Callback* Interface::findCallback(std::string_view callbackName) const {
    return findByName(callbacks, callbackName);
}

const std::vector<Method>* Interface::objectMethods(std::string_view interfaceName) const {
    // The interface's own name is tested first, then its callbacks.
    if (interfaceName == name) return &methods;
    const Callback* found = findCallback(interfaceName);
    return found == nullptr ? nullptr : &found->methods;
}

bool parse(std::string_view text, Interface* result, Diagnostic* error) {
    // With no reader, any import in the text fails with importFile's message.
    Imports none;
    return Parser::parseText(text, result, error, &none, "", 0);
}

bool parse(std::string_view text, const ImportReader& reader, Interface* result, Diagnostic* error) {
    Imports imports;
    imports.reader = &reader;
    // The reader is held by pointer only for the length of this call.
    return Parser::parseText(text, result, error, &imports, "", 0);
}

}  // namespace quarnel::idl
