// SPDX-License-Identifier: Apache-2.0
// TextOutput: the byte streams all of the tool's text goes through, and the
// process-wide streams aout (standard output) and aerr (standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/strings.h"

namespace quarnel {

class TextOutput {
public:
    virtual ~TextOutput() = default;
    // Writes `length` bytes of `text`.
    virtual void write(const char* text, size_t length) = 0;
    // Pushes buffered bytes to their destination; a no-op where nothing is buffered.
    virtual void flush() {}
    // The errno of the first write that failed for good (a full disk, a
    // closed descriptor, a reader that went away), or 0. It stays set.
    virtual int error() const { return 0; }
    // Whether what is written can still reach a reader: false once a write
    // failed, or once the reading end of a pipe or socket is closed. Finds
    // that out without blocking; a stream that learns its reader left sends
    // what it holds, which fails as any write to a closed pipe does (SIGPIPE
    // or EPIPE), so a program stops as a Unix filter does.
    virtual bool isOpen() { return error() == 0; }
};

// Writes the bytes of NUL-terminated text with one write(); a null pointer
// writes nothing.
TextOutput& operator<<(TextOutput& out, const char* text);
// Writes the one character (without it, a char would print as its number).
TextOutput& operator<<(TextOutput& out, char c);
// Writes the number in decimal, with no sign, padding or leading zeros.
TextOutput& operator<<(TextOutput& out, unsigned int number);
TextOutput& operator<<(TextOutput& out, unsigned long number);
// Writes the number in decimal, with a minus sign when negative.
TextOutput& operator<<(TextOutput& out, int number);
TextOutput& operator<<(TextOutput& out, long number);
TextOutput& operator<<(TextOutput& out, const std::string& text);
// Writes the text as UTF-8 (String16::toUtf8()), as it is: text that came
// from another process may hold control characters.
TextOutput& operator<<(TextOutput& out, const String16& text);

// A stream that collects what is written, for tests and for building text.
class StringTextOutput final : public TextOutput {
public:
    void write(const char* text, size_t length) override { text_.append(text, length); }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    std::string text_;
};

// A stream over a file descriptor. Standard output is buffered and flushed
// when the buffer fills, at flush(), before anything is written to standard
// error (so the two keep the order of the calls when they share a terminal),
// and at exit. Standard error is written at once. A write that fails is not
// retried; error() keeps its errno.
extern TextOutput& aout;
extern TextOutput& aerr;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the program opens later (a socket, say) takes one of their numbers
// and receives text meant for standard output. Call it first in main,
// before anything opens a descriptor. A stream whose descriptor was closed
// reports EBADF from error(), since what it writes reaches no one. False
// when /dev/null cannot be opened; the program should then exit.
[[nodiscard]] bool ensureStandardDescriptors();

}  // namespace quarnel
