// SPDX-License-Identifier: Apache-2.0
// The platform's string values: String16 (UTF-16) and String8 (8-bit), and
// Vector, the ordered list the platform's interfaces return.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel {

// A UTF-16 string value, measured in code units.
class String16 {
public:
    String16() = default;
    // Made from NUL-terminated text. ASCII bytes become the same code units;
    // the rest is decoded as UTF-8, and each byte of a malformed sequence
    // becomes U+FFFD. A null pointer gives the empty string.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    explicit String16(std::u16string units) : units_(std::move(units)) {}
    String16(const char16_t* units, size_t count) : units_(units, count) {}

    size_t size() const { return units_.size(); }
    bool empty() const { return units_.empty(); }
    char16_t operator[](size_t i) const { return units_[i]; }
    const char16_t* data() const { return units_.data(); }
    const std::u16string& units() const { return units_; }

    // The text as UTF-8; unpaired surrogates become U+FFFD.
    std::string toUtf8() const;

    friend bool operator==(const String16&, const String16&) = default;
    friend auto operator<=>(const String16&, const String16&) = default;

private:
    std::u16string units_;
};

// An 8-bit string value, built by appending.
class String8 {
public:
    String8() = default;
    explicit String8(const char* text) { append(text); }

    // Appends NUL-terminated text; a null pointer appends nothing.
    void append(const char* text) { if (text) text_.append(text); }
    void append(const char* text, size_t length) { text_.append(text, length); }
    void append(char c) { text_.push_back(c); }

    const char* c_str() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    const std::string& string() const { return text_; }

    friend bool operator==(const String8&, const String8&) = default;

private:
    std::string text_;
};

// An ordered list with a count and indexed access.
template <typename T>
class Vector {
public:
    Vector() = default;
    size_t size() const { return items_.size(); }
    bool isEmpty() const { return items_.empty(); }
    const T& operator[](size_t i) const { return items_[i]; }
    T& operator[](size_t i) { return items_[i]; }
    void add(T item) { items_.push_back(std::move(item)); }
    void clear() { items_.clear(); }
    void reserve(size_t n) { items_.reserve(n); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<T> items_;
};

}  // namespace quarnel
