// SPDX-License-Identifier: Apache-2.0
// quarnel-idl: generates C++ from interface descriptions, checks two
// versions of one for compatibility, and prints one in canonical form.
// man/quarnel-idl.1 documents the command line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "idl/generator.h"
#include "idl/interface.h"

namespace {

// The text that --help prints to standard output, and that usage() prints on standard error after
// naming a problem.
constexpr const char* kUsage =
    "Usage: quarnel-idl generate [-o DIR] FILE.qidl\n"
    "       quarnel-idl check OLD.qidl NEW.qidl\n"
    "       quarnel-idl format FILE.qidl\n"
    "       quarnel-idl --help | --version\n";

// Exit statuses.
constexpr int kOk = 0;
// Only check returns this, and only when compare() reports at least one breaking change.
constexpr int kBreaking = 1;
// Returned for every usage, reading, parsing, generating or writing failure, and also for a failed
// write to standard output.
constexpr int kFailed = 2;

// Returns kFailed so that every command can hand its result straight back to main.
int usage(const std::string& problem) {
    std::cerr << "quarnel-idl: " << problem << "\n" << kUsage;
    return kFailed;
}

// Reads and parses `path`; reports what is wrong as PATH:LINE:COLUMN.
bool load(const std::string& path, quarnel::idl::Interface* interface) {
    // Binary mode passes the bytes on exactly as stored; the lexer itself treats a carriage return
    // as a blank and drops one at the end of a doc line.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "quarnel-idl: cannot read " << path << "\n";
        return false;
    }
    // One byte more than the parser takes, so that a larger file is refused
    // by the parser's own message rather than cut.
    std::string text(quarnel::idl::kMaxSourceSize + 1, '\0');
    // A short read sets eof and fail but not bad, so only bad() means the file could not be read;
    // gcount() then gives the count of bytes actually read.
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) {
        std::cerr << "quarnel-idl: cannot read " << path << "\n";
        return false;
    }
    text.resize(static_cast<size_t>(file.gcount()));
    // Imports name files relative to the folder of the file that imports;
    // the parser composes the paths from this file's folder on.
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing slash, so "api/counter.qidl" gives "api/" and "counter.qidl"
    // gives "", and folder + named is a usable path in both cases.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // The parser passes paths it has already composed relative to the root file's folder, so only
    // that folder is prefixed here; the lambda holds `folder` by reference and is used only during
    // this call.
    const quarnel::idl::ImportReader reader = [&folder](const std::string& named, std::string* content,
                                                        std::string* problem) {
        std::ifstream imported(folder + named, std::ios::binary);
        if (!imported) {
            *problem = "cannot read " + folder + named;
            return false;
        }
        // The same one-byte-over read as for the root file, so the parser can refuse an oversized
        // import with its own message.
        content->assign(quarnel::idl::kMaxSourceSize + 1, '\0');
        imported.read(content->data(), static_cast<std::streamsize>(content->size()));
        if (imported.bad()) {
            *problem = "cannot read " + folder + named;
            return false;
        }
        // Shrinks the buffer to the bytes read, dropping the unused NUL fill.
        content->resize(static_cast<size_t>(imported.gcount()));
        return true;
    };
    quarnel::idl::Diagnostic error;
    if (!quarnel::idl::parse(text, reader, interface, &error)) {
        // A diagnostic from an import carries that import's path relative to the root file's
        // folder, so the folder is prefixed to give a path that can be opened from here.
        std::cerr << (error.file.empty() ? path : folder + error.file) << ":" << error.line << ":" << error.column
                  << ": error: " << error.message << "\n";
        return false;
    }
    return true;
}

bool writeFile(const std::string& path, const std::string& content) {
    // Truncation replaces any earlier generated file of the same name completely.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing flushes the buffer, so a write that fails only at flush time still shows in the
    // stream state tested next.
    file.close();
    if (!file) {
        std::cerr << "quarnel-idl: cannot write " << path << "\n";
        return false;
    }
    return true;
}

// Only '/' is taken as a folder separator here, as in load().
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int generate(const std::vector<std::string>& args) {
    std::string dir = ".";
    std::string input;
    for (size_t i = 0; i < args.size(); ++i) {
        // "-o" may come before or after the file; if it is given twice, the later folder wins.
        if (args[i] == "-o") {
            if (i + 1 == args.size()) return usage("-o needs a folder");
            dir = args[++i];
        } else if (!input.empty()) {
            return usage("generate takes one file");
        } else {
            input = args[i];
        }
    }
    if (input.empty()) return usage("generate needs a file");
    const std::string name = baseName(input);
    const std::string suffix = ".qidl";
    // The name must be strictly longer than the suffix and end in it, so a file named just ".qidl"
    // is refused.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return usage(input + ": the file's name must end in .qidl");
    }
    quarnel::idl::Interface interface;
    if (!load(input, &interface)) return kFailed;
    // For "counter.qidl" the stem is "counter": the generator is told the header is
    // "counter.qidl.h", and the two files are written into `dir` under those names.
    const std::string stem = name.substr(0, name.size() - suffix.size());
    quarnel::idl::GeneratedCode code;
    quarnel::idl::Diagnostic error;
    if (!quarnel::idl::generate(interface, name, stem + ".qidl.h", &code, &error)) {
        // Generator diagnostics place errors in the root text, so the input path is printed
        // without the diagnostic's file field.
        std::cerr << input << ":" << error.line << ":" << error.column << ": error: " << error.message << "\n";
        return kFailed;
    }
    // The && skips the source when the header could not be written.
    const bool written = writeFile(dir + "/" + stem + ".qidl.h", code.header) &&
                         writeFile(dir + "/" + stem + ".qidl.cpp", code.source);
    return written ? kOk : kFailed;
}

int check(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("check takes two files");
    quarnel::idl::Interface before;
    quarnel::idl::Interface after;
    // Both files must parse before any comparison; if the old one fails, the new one is not read.
    if (!load(args[0], &before) || !load(args[1], &after)) return kFailed;
    bool breaking = false;
    // The loop does not stop at the first breaking change, so every difference is printed.
    for (const quarnel::idl::Change& change : quarnel::idl::compare(before, after)) {
        std::cout << (change.breaking ? "breaking: " : "compatible: ") << change.message << "\n";
        breaking = breaking || change.breaking;
    }
    return breaking ? kBreaking : kOk;
}

int format(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("format takes one file");
    quarnel::idl::Interface interface;
    if (!load(args[0], &interface)) return kFailed;
    // Printed as is, with nothing added; whether the write worked is checked once in main.
    std::cout << quarnel::idl::canonicalText(interface);
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name when argv holds one; with argc 0 the list is simply empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) return usage("no command given");
    const std::string command = args.front();
    args.erase(args.begin());
    int status = kFailed;
    // --help and --version take no further words; with any they fall through to the
    // unknown-command branch.
    if (command == "--help" && args.empty()) {
        std::cout << kUsage;
        status = kOk;
    } else if (command == "--version" && args.empty()) {
        std::cout << "quarnel-idl (quarnel) " << QUARNEL_VERSION << "\n";
        status = kOk;
    } else if (command == "generate") {
        status = generate(args);
    } else if (command == "check") {
        status = check(args);
    } else if (command == "format") {
        status = format(args);
    } else {
        // Returns at once, so the standard-output check below is skipped, since nothing was
        // written there.
        return usage("unknown command " + command);
    }
    // The flush makes a failed write to standard output show in the stream state, turning an
    // otherwise successful command into kFailed.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "quarnel-idl: cannot write to standard output\n";
        return kFailed;
    }
    return status;
}
