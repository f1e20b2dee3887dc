// SPDX-License-Identifier: Apache-2.0
// DaemonLog: registryd's log on standard error, which never blocks the
// event loop.
//
// Every line is written at once when the descriptor takes it. When it does
// not (a pipe whose reader stalls, a busy journal), the rest waits in a
// bounded buffer and goes out when the descriptor is writable again; lines
// that do not fit are counted and dropped, and a line saying how many
// follows as soon as writing works again. Refusals (a peer's connection or
// registration refused, a connection closed for a fault) are what a hostile
// peer can cause at will, so they are rate-limited, with a count of those
// left out. Each caller says which kind of line it logs (LogKind).
//
// When standard error is the journal, each line starts with its priority
// ("<3>" error, "<4>" warning, "<6>" information) instead of "registryd: ",
// which the journal's identifier already shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/transport/connection.h"
#include "platform/transport/event_loop.h"
#include "platform/text_output.h"

namespace quarnel {

// What a line of registryd's log reports. Every caller names it; the kind,
// never the wording, sets the line's priority and whether it is
// rate-limited.
enum class LogKind {
    Info,     // an event of normal operation: a registration, a removal
    Warning,  // something worth attention that no peer can repeat at will
    Refusal,  // a peer's connection or request refused, or its connection
              // closed for a fault: a warning, rate-limited
    Error,    // registryd cannot go on
};

// Where registryd's registry and server send their log lines.
class EventLog {
public:
    virtual ~EventLog() = default;
    // One line; `message` has neither the "registryd: " prefix nor the newline.
    virtual void line(LogKind kind, std::string_view message) = 0;
};

// Writes every line as "registryd: MESSAGE\n" to a TextOutput, whatever its
// kind: for tests and tools that run the registry in-process.
class TextEventLog final : public EventLog {
public:
    explicit TextEventLog(TextOutput* out) : out_(out) {}
    void line(LogKind kind, std::string_view message) override;

private:
    TextOutput* out_;
};

class DaemonLog final : public EventLog {
public:
    using Now = std::function<Clock::time_point()>;

    // Lines held for a descriptor that does not take them, at most.
    static constexpr size_t kMaxPending = 64 * 1024;
    // Refusals logged in a burst, and how many more each second allows.
    static constexpr int kRefusalBurst = 20;
    static constexpr int kRefusalsPerSecond = 5;

    // Logs to `fd`, which stays open for the log's life. `journal`: the
    // descriptor is the journal's stream (see isJournalStream()).
    DaemonLog(int fd, bool journal, Now now = Clock::now);
    ~DaemonLog() override;
    DaemonLog(const DaemonLog&) = delete;
    DaemonLog& operator=(const DaemonLog&) = delete;

    // One line of the given kind; refusals past the rate are counted, and
    // the count is logged before the next line that goes out.
    void line(LogKind kind, std::string_view message) override;

    // Lets the loop finish the buffered lines when the descriptor becomes
    // writable. Without it they go out with the next line, or at finish().
    void attach(EventLoop* loop);
    // Writes what is buffered and the counts of lines left out, waiting at
    // most `bound` for the descriptor; what still does not fit is dropped.
    void finish(std::chrono::milliseconds bound);

    uint64_t droppedLines() const { return droppedTotal_; }

private:
    enum class Priority { Error = 3, Warning = 4, Info = 6 };
    enum class Sink { Socket, File, Stream };

    void emit(Priority priority, std::string_view message);
    void writeOut(std::string text);
    // Writes from pending_ until it is empty or the descriptor is full.
    // False on a write error, after which pending_ is dropped.
    bool drain();
    void losePending();
    void onWritable();
    void reportLost();
    void reportSuppressed();
    ssize_t writeSome(const char* data, size_t size);
    int target() const { return own_ ? own_.get() : fd_; }

    const int fd_;
    const bool journal_;
    const Now now_;
    Sink sink_ = Sink::Stream;
    // Pipes and terminals are opened afresh without blocking, so that the
    // flag never touches the descriptor shared with other processes.
    UniqueFd own_;
    std::string pending_;
    uint64_t dropped_ = 0;
    uint64_t droppedTotal_ = 0;
    uint64_t suppressed_ = 0;
    double tokens_ = kRefusalBurst;
    Clock::time_point refilled_;
    EventLoop* loop_ = nullptr;
    uint64_t watchToken_ = 0;
    bool watching_ = false;
};

// True when `fd` is the stream that JOURNAL_STREAM ("DEVICE:INODE") names.
bool isJournalStream(int fd, const char* journalStream);

}  // namespace quarnel
