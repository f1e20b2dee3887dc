// SPDX-License-Identifier: Apache-2.0
// The << operators of TextOutput, and the file-descriptor streams aout and
// aerr.
//
// aout collects up to kBufferSize bytes and writes them to fd 1 when the
// buffer fills, on flush(), before anything goes to aerr, before fork() and
// at exit. aerr writes to fd 2 at once. Both are usable from any thread and
// at any time of the process's life, including static initialisation and the
// destructors that run at exit: they are constant-initialised and never
// destroyed. A write that fails for good (a closed pipe, a full disk, a
// closed descriptor) drops its bytes and keeps its errno for error(): a
// program that cares, as the tool does, reports it before it exits.
#include "platform/text_output.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace quarnel {

namespace {

template <typename Number>
TextOutput& writeNumber(TextOutput& out, Number number) {
    // Enough for the 20 digits of 2^64 and a sign.
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.write(digits.data(), static_cast<size_t>(result.ptr - digits.data()));
    return out;
}

// Writes all `length` bytes to `fd`, resuming after partial writes and
// interruptions and waiting when a non-blocking descriptor is full. Returns
// 0, or the errno of the failure it gave up on.
int writeFully(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waitFor{fd, POLLOUT, 0};
            if (::poll(&waitFor, 1, -1) >= 0 || errno == EINTR) continue;
        }
        // EPIPE, EBADF, ENOSPC, EIO; a write of 0 bytes moves nothing either.
        return written < 0 ? errno : EIO;
    }
    return 0;
}

class FdTextOutput final : public TextOutput {
public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // `flushFirst`, when set, is flushed before every write to this stream.
    constexpr FdTextOutput(int fd, bool buffered, FdTextOutput* flushFirst)
        : fd_(fd), buffered_(buffered), flushFirst_(flushFirst) {}

    void write(const char* text, size_t length) override {
        if (text == nullptr || length == 0) return;
        if (flushFirst_ != nullptr) flushFirst_->flush();
        std::lock_guard lock(mutex_);
        if (!buffered_) {
            writeLocked(text, length);
            return;
        }
        if (length > kBufferSize - used_) {
            flushLocked();
            if (length >= kBufferSize) {
                writeLocked(text, length);
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, text, length);
        used_ += length;
    }

    void flush() override {
        std::lock_guard lock(mutex_);
        flushLocked();
    }

    int error() const override { return error_.load(std::memory_order_relaxed); }

    bool isOpen() override {
        std::lock_guard lock(mutex_);
        if (error() != 0) return false;
        // Without waiting: the writing end of a pipe whose reader has gone
        // reports POLLERR, a socket shut down both ways or a terminal hung
        // up POLLHUP. Files and working terminals report neither.
        pollfd probe{fd_, 0, 0};
        if (::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            flushLocked();
            noteError((probe.revents & POLLNVAL) != 0 ? EBADF : EPIPE);
        }
        return error() == 0;
    }

    // The descriptor was closed when the program started and now leads to
    // /dev/null: nothing written reaches anyone.
    void markClosed() { noteError(EBADF); }

    // At exit: writes what is buffered and stops buffering, so that the
    // destructors that still run after this one lose nothing they write.
    void finish() {
        std::lock_guard lock(mutex_);
        flushLocked();
        buffered_ = false;
    }

    // Around fork(): the parent holds the lock across the fork with the
    // buffer empty, so the child neither writes the parent's bytes a second
    // time nor inherits a lock held by a thread it does not have.
    void lockForFork() {
        mutex_.lock();
        flushLocked();
    }
    void unlockAfterFork() { mutex_.unlock(); }

private:
    void flushLocked() {
        const size_t pending = std::exchange(used_, 0);
        writeLocked(buffer_.data(), pending);
    }

    void writeLocked(const char* text, size_t length) {
        if (const int failure = writeFully(fd_, text, length); failure != 0) noteError(failure);
    }

    // Keeps the first error only: it is the one that lost output.
    void noteError(int failure) {
        int none = 0;
        error_.compare_exchange_strong(none, failure, std::memory_order_relaxed);
    }

    const int fd_;
    bool buffered_;
    FdTextOutput* const flushFirst_;
    std::mutex mutex_;
    std::atomic<int> error_{0};
    size_t used_ = 0;
    std::array<char, kBufferSize> buffer_{};
};

// Holds a value that is never destroyed, so that it outlives every other
// static object of the process.
template <typename T>
union Immortal {
    template <typename... Args>
    constexpr explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
    ~Immortal() {}
    T value;
};

constinit Immortal<FdTextOutput> gStandardOutput(STDOUT_FILENO, true, nullptr);
constinit Immortal<FdTextOutput> gStandardError(STDERR_FILENO, false, &gStandardOutput.value);

// Its destructor runs at exit (after main returns or exit() is called) and
// writes what aout still holds.
struct FlushAtExit {
    constexpr FlushAtExit() = default;
    FlushAtExit(const FlushAtExit&) = delete;
    FlushAtExit& operator=(const FlushAtExit&) = delete;
    ~FlushAtExit() { gStandardOutput.value.finish(); }
};
constinit FlushAtExit gFlushAtExit;

// Takes both locks, aout's first as aerr's writes do, around every fork().
bool installForkHandlers() {
    const auto prepare = [] {
        gStandardOutput.value.lockForFork();
        gStandardError.value.lockForFork();
    };
    const auto release = [] {
        gStandardError.value.unlockAfterFork();
        gStandardOutput.value.unlockAfterFork();
    };
    return ::pthread_atfork(prepare, release, release) == 0;
}
[[maybe_unused]] const bool gForkHandlersInstalled = installForkHandlers();

}  // namespace

constinit TextOutput& aout = gStandardOutput.value;
constinit TextOutput& aerr = gStandardError.value;

bool ensureStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open by now, so open() returns `fd`.
        // Not close-on-exec: programs started from here inherit them.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
        if (fd == STDOUT_FILENO) gStandardOutput.value.markClosed();
        if (fd == STDERR_FILENO) gStandardError.value.markClosed();
    }
    return true;
}

TextOutput& operator<<(TextOutput& out, const char* text) {
    if (text != nullptr) out.write(text, std::strlen(text));
    return out;
}

TextOutput& operator<<(TextOutput& out, char c) {
    out.write(&c, 1);
    return out;
}

TextOutput& operator<<(TextOutput& out, unsigned int number) { return writeNumber(out, number); }
TextOutput& operator<<(TextOutput& out, unsigned long number) { return writeNumber(out, number); }
TextOutput& operator<<(TextOutput& out, int number) { return writeNumber(out, number); }
TextOutput& operator<<(TextOutput& out, long number) { return writeNumber(out, number); }

TextOutput& operator<<(TextOutput& out, const std::string& text) {
    out.write(text.data(), text.size());
    return out;
}

TextOutput& operator<<(TextOutput& out, const String16& text) { return out << text.toUtf8(); }

}  // namespace quarnel
