// SPDX-License-Identifier: Apache-2.0
// Intrusive reference counting: RefBase and the strong pointer sp<T>.
//
// An object derived from RefBase carries its own count of strong references.
// sp<T> takes a reference when it is made from a pointer or copied and drops
// it when destroyed; the object is destroyed when the last reference goes.
// Objects are made with sp<T>::make(...), which is the only place that
// allocates them. Counting is atomic, so references may be passed between
// threads; the objects themselves are not made thread-safe by it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quarnel {

class RefBase {
public:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    // Takes one strong reference.
    void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }

    // Drops one strong reference; destroys the object when it was the last.
    void decStrong() const {
        if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Adopted by a unique_ptr so the virtual destructor runs exactly once.
            std::unique_ptr<const RefBase> last(this);
        }
    }

    // Takes one strong reference unless the last one is gone already (the
    // object is being destroyed): for a table that keeps objects by plain
    // pointer and hands them out again. True when it took one.
    [[nodiscard]] bool tryIncStrong() const {
        int32_t count = strong_.load(std::memory_order_relaxed);
        while (count > 0) {
            if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    // The number of strong references; for tests and diagnostics only.
    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

protected:
    RefBase() = default;
    // The destructor stays protected so that nobody deletes a counted object
    // by hand; decStrong() hands the last reference to a unique_ptr, whose
    // deleter therefore needs access.
    friend struct std::default_delete<const RefBase>;
    virtual ~RefBase() {
        // Destroying an object that is still referenced is a bug of ours.
        assert(strong_.load(std::memory_order_relaxed) == 0);
    }

private:
    mutable std::atomic<int32_t> strong_{0};
};

template <typename T>
class sp {
public:
    sp() = default;
    sp(std::nullptr_t) {}  // NOLINT: implicit, so that `return nullptr;` reads naturally
    explicit sp(T* object) : ptr_(object) { if (ptr_) ptr_->incStrong(); }
    sp(const sp& other) : ptr_(other.ptr_) { if (ptr_) ptr_->incStrong(); }
    sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(const sp<U>& other) : ptr_(other.get()) { if (ptr_) ptr_->incStrong(); }  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(sp<U>&& other) noexcept : ptr_(other.release()) {}  // NOLINT
    ~sp() { if (ptr_) ptr_->decStrong(); }

    sp& operator=(sp other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    // Makes a new object holding one strong reference, owned by the result.
    template <typename... Args>
    static sp make(Args&&... args) {
        auto owned = std::make_unique<T>(std::forward<Args>(args)...);
        return sp(owned.release());
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void clear() { sp().swapWith(*this); }

    // Gives up this pointer's reference without dropping it; the caller owns it.
    T* release() { return std::exchange(ptr_, nullptr); }

    friend bool operator==(const sp& a, const sp& b) { return a.ptr_ == b.ptr_; }
    friend bool operator==(const sp& a, std::nullptr_t) { return a.ptr_ == nullptr; }

private:
    void swapWith(sp& other) noexcept { std::swap(ptr_, other.ptr_); }
    T* ptr_ = nullptr;
};

// Casts a strong pointer down a class hierarchy; null when the object is not a U.
template <typename U, typename T>
sp<U> sp_dynamic_cast(const sp<T>& from) {
    return sp<U>(dynamic_cast<U*>(from.get()));
}

}  // namespace quarnel
