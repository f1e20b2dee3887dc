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
// and at exit. Standard error is written at once.
extern TextOutput& aout;
extern TextOutput& aerr;

}  // namespace quarnel
