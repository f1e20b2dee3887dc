// SPDX-License-Identifier: Apache-2.0
#include "registryd/log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {
namespace {

constexpr std::string_view kPrefix = "registryd: ";

}  // namespace

DaemonLog::DaemonLog(int fd, bool journal, Now now)
    : fd_(fd), journal_(journal), now_(std::move(now)), refilled_(now_()) {
    struct stat info {};
    const bool known = fstat(fd, &info) == 0;
    // Sockets and regular files are written through fd_ itself; anything else gets a second,
    // non-blocking descriptor of its own through /proc, and when that open fails own_ stays empty
    // and writeSome polls fd_ instead.
    if (known && S_ISSOCK(info.st_mode)) {
        sink_ = Sink::Socket;
    } else if (known && S_ISREG(info.st_mode)) {
        sink_ = Sink::File;
    } else {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        own_.reset(open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
}

// Buffered lines get at most one second to go out before the log is destroyed.
DaemonLog::~DaemonLog() { finish(std::chrono::seconds(1)); }

// The kind is ignored: every line gets the same prefix and no rate limit.
void TextEventLog::line(LogKind, std::string_view message) {
    std::string text(kPrefix);
    text.append(message);
    text += '\n';
    out_->write(text.data(), text.size());
}

void DaemonLog::line(LogKind kind, std::string_view message) {
    switch (kind) {
        case LogKind::Info:
            emit(Priority::Info, message);
            return;
        case LogKind::Warning:
            emit(Priority::Warning, message);
            return;
        case LogKind::Error:
            emit(Priority::Error, message);
            return;
        case LogKind::Refusal:
            break;
    }
    // Token bucket: tokens grow by kRefusalsPerSecond per elapsed second, up to kRefusalBurst.
    // With 0.4 tokens and 0.2 s elapsed, 0.4 + 0.2 × 5 = 1.4, so this refusal is logged and 0.4
    // remains; after only 0.1 s it would be 0.9, and the refusal is just counted.
    const Clock::time_point now = now_();
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min<double>(kRefusalBurst, tokens_ + seconds * kRefusalsPerSecond);
    refilled_ = now;
    if (tokens_ < 1) {
        ++suppressed_;
        return;
    }
    tokens_ -= 1;
    emit(Priority::Warning, message);
}

void DaemonLog::reportSuppressed() {
    if (suppressed_ == 0) return;
    const std::string count = std::to_string(std::exchange(suppressed_, 0));
    emit(Priority::Warning, count + " refusals not logged: too many in a short time");
}

void DaemonLog::emit(Priority priority, std::string_view message) {
    // The count of refusals left out goes ahead of the line that follows them; the exchange in
    // reportSuppressed zeroes it first, so the nested emit call does not repeat it.
    reportSuppressed();
    std::string text;
    if (journal_) {
        text = "<" + std::to_string(static_cast<int>(priority)) + ">";
    } else {
        text = kPrefix;
    }
    text.append(message);
    text += '\n';
    writeOut(std::move(text));
}

void DaemonLog::writeOut(std::string text) {
    // Drains first so that a new line never overtakes lines already buffered.
    drain();  // older lines go first
    // A line that does not fit is dropped whole, never split.
    if (pending_.size() + text.size() > kMaxPending) {
        ++dropped_;
        ++droppedTotal_;
        return;
    }
    pending_ += text;
    // reportLost calls writeOut again, but its exchange zeroes dropped_ first, so that nested call
    // ends.
    if (drain() && pending_.empty()) reportLost();
    // watching_ records a successful registration, so the watch is added only once and removed in
    // onWritable or attach.
    if (!pending_.empty() && loop_ != nullptr && !watching_) {
        watching_ = loop_->watch(target(), EPOLLOUT, [this](uint32_t) { onWritable(); },
                                 &watchToken_) == OK;
    }
}

bool DaemonLog::drain() {
    while (!pending_.empty()) {
        const ssize_t written = writeSome(pending_.data(), pending_.size());
        if (written > 0) {
            // A partial write removes only the bytes taken; the rest stays first in line.
            pending_.erase(0, static_cast<size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            // The reader is gone or the disk is full: these lines are lost.
            losePending();
            return false;
        }
    }
    return true;
}

void DaemonLog::losePending() {
    // Every buffered line ends in a newline, so counting newlines counts the lines lost.
    const auto lost = static_cast<uint64_t>(std::count(pending_.begin(), pending_.end(), '\n'));
    dropped_ += std::max<uint64_t>(lost, 1);
    droppedTotal_ += std::max<uint64_t>(lost, 1);
    pending_.clear();
}

// Keeps watching while bytes remain. After a failed drain the drop count is not reported here; it
// waits for a later write that succeeds.
void DaemonLog::onWritable() {
    const bool ok = drain();
    if (!pending_.empty()) return;
    loop_->unwatch(watchToken_);
    watching_ = false;
    if (ok) reportLost();
}

// Called when everything buffered went out: writing works again.
void DaemonLog::reportLost() {
    if (dropped_ == 0) return;
    const std::string count = std::to_string(std::exchange(dropped_, 0));
    writeOut(std::string(journal_ ? "<4>" : kPrefix) + count +
             " log lines dropped: standard error did not take them in time\n");
}

ssize_t DaemonLog::writeSome(const char* data, size_t size) {
    for (;;) {
        ssize_t written = -1;
        if (sink_ == Sink::Socket) {
            written = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (sink_ == Sink::File || own_) {
            written = ::write(target(), data, size);
        } else {
            // No non-blocking descriptor of our own (no /proc): write only
            // what a pipe that reports room takes without blocking.
            pollfd room{fd_, POLLOUT, 0};
            // A zero timeout only asks; "not writable" becomes EAGAIN, so drain keeps the buffer.
            if (poll(&room, 1, 0) == 0) {
                errno = EAGAIN;
                return -1;
            }
            written = ::write(fd_, data, std::min<size_t>(size, PIPE_BUF));
        }
        // Retries only when a signal interrupted the call; success and every other error return at
        // once.
        if (written >= 0 || errno != EINTR) return written;
    }
}

void DaemonLog::attach(EventLoop* loop) {
    // Any watch on the previous loop is removed first; after attach(nullptr) buffered lines wait
    // for the next line or for finish().
    if (watching_) loop_->unwatch(watchToken_);
    watching_ = false;
    loop_ = loop;
}

void DaemonLog::finish(std::chrono::milliseconds bound) {
    reportSuppressed();
    // Uses the real clock, not now_, because poll waits in real time.
    const Clock::time_point deadline = Clock::now() + bound;
    bool reported = false;
    // Drains and then waits for room until the deadline; a timeout or a poll failure drops what is
    // left. The drop count is reported at most once, so if that report itself is buffered, the
    // loop ends.
    while (drain()) {
        if (pending_.empty()) {
            if (dropped_ == 0 || reported) return;
            reported = true;
            reportLost();
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd room{target(), POLLOUT, 0};
        if (left.count() <= 0 || poll(&room, 1, static_cast<int>(left.count())) <= 0) {
            losePending();
            return;
        }
    }
}

// Accepts exactly two decimal numbers around one colon, such as "8:1234" (device 8, inode 1234),
// with nothing after them, and compares them with fstat's st_dev and st_ino.
bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    const char* end = journalStream + std::strlen(journalStream);
    uint64_t device = 0;
    uint64_t inode = 0;
    auto [colon, error] = std::from_chars(journalStream, end, device);
    if (error != std::errc() || colon == end || *colon != ':') return false;
    auto [last, error2] = std::from_chars(colon + 1, end, inode);
    if (error2 != std::errc() || last != end) return false;
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

}  // namespace quarnel
