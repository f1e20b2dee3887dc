// SPDX-License-Identifier: Apache-2.0
// The commands on a service's interface description: describe prints it,
// call calls a method by name with arguments checked and encoded by it.
// The description comes through DESCRIPTION_CODE, within the call
// deadline and the parcel's 1 MiB, and must parse before anything is sent.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "ctl/ctl.h"
#include "ctl/values.h"
#include "idl/interface.h"
#include "platform/ipc.h"

namespace quarnel::ctl {
namespace {

// The largest --args document read from standard input: a request holds
// no more than a parcel does.
constexpr size_t kMaxArgumentsSize = Parcel::kMaxDataSize;

// A service, looked up, with its description read and parsed.
struct Described {
    sp<IBinder> service;
    idl::Description description;
    idl::Interface interface;
};

// Looks the service up and reads its description: -1 when that worked,
// else the exit status after the message.
// With `callHint`, the message for a service without a description says
// how to call it by transaction code.
int describedService(Invocation& invocation, const std::string& name, Described* described,
                     bool callHint = false) {
    const String16 name16(name.c_str());
    // The LOOKUP goes to the registry with its PING: one round trip less.
    status_t status = OK;
    const sp<ServiceRegistry> manager = defaultServiceManager(name16, &described->service, &status);
    if (!manager) {
        complain(invocation, "cannot reach the registry");
        return kExitFailure;
    }
    if (status != OK) {
        if (status == ERR_NOT_FOUND) {
            complain(invocation, "no service " + printable(name16) + " is registered");
            return kExitNotFound;
        }
        complain(invocation, std::string("cannot look the service up: ") + statusToString(status));
        return kExitFailure;
    }
    status = idl::readDescription(described->service, &described->description);
    if (status == ERR_UNKNOWN_CODE) {
        std::string message = printable(name16) + " has no interface description";
        if (callHint) {
            message += "; call it by transaction code: quarnel call " + printable(name16) + " CODE [ARGUMENTS]";
        }
        complain(invocation, message);
        return kExitNoDescription;
    }
    if (status == ERR_BAD_VALUE) {
        complain(invocation, printable(name16) +
                                 " sent no valid description (not two strings, a text with an unpaired "
                                 "surrogate, or a hash that is not its text's)");
        return kExitFailure;
    }
    if (status != OK) {
        complain(invocation, "cannot read the description of " + printable(name16) + ": " + statusToString(status));
        return kExitFailure;
    }
    idl::Diagnostic error;
    if (!idl::parse(described->description.text, &described->interface, &error)) {
        complain(invocation, "the description of " + printable(name16) + " does not parse: line " +
                                 std::to_string(error.line) + ", column " + std::to_string(error.column) + ": " +
                                 error.message);
        return kExitFailure;
    }
    return -1;
}

// The whole of standard input, at most `limit` bytes.
bool readInput(size_t limit, std::string* text, std::string* problem) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0) return true;
        if (count < 0) {
            if (errno == EINTR) continue;
            *problem = std::string("cannot read standard input: ") + strerror(errno);
            return false;
        }
        if (text->size() + static_cast<size_t>(count) > limit) {
            *problem = "the arguments on standard input are larger than 1 MiB";
            return false;
        }
        text->append(buffer, static_cast<size_t>(count));
    }
}

// What a failed call says: the error's name from the description for a
// service error, the platform's words for a platform status.
std::string failureText(const idl::Interface& interface, status_t status) {
    if (isServiceError(status)) {
        const uint32_t number = serviceErrorNumber(status);
        for (const idl::Error& each : interface.errors) {
            if (each.number == number) return each.name + " (service error " + std::to_string(number) + ")";
        }
        return "service error " + std::to_string(number);
    }
    return std::string(statusToString(status)) + " (" + std::to_string(status) + ")";
}

// Statuses that mean no answer came from the service.
bool isTransportFailure(status_t status) {
    return status == ERR_DEAD_OBJECT || status == ERR_TIMED_OUT || status == ERR_UNREACHABLE ||
           status == ERR_PROTOCOL;
}

// The calls quarnelctl's listeners receive, as lines to print, handed from
// the library's thread that serves the listeners to the thread that
// prints. Bounded: a service that calls faster than the lines are written
// is answered ERR_LIMIT for the calls past the bound, which are not shown.
class FollowedCalls {
public:
    static constexpr size_t kMaxWaiting = 1024;

    FollowedCalls() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FollowedCalls() {
        if (ready_ >= 0) ::close(ready_);
    }
    FollowedCalls(const FollowedCalls&) = delete;
    FollowedCalls& operator=(const FollowedCalls&) = delete;

    int readyFd() const { return ready_; }

    bool push(std::string line) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (lines_.size() >= kMaxWaiting) return false;
            lines_.push_back(std::move(line));
        }
        const uint64_t one = 1;
        (void)!::write(ready_, &one, sizeof one);
        return true;
    }

    std::deque<std::string> take() {
        uint64_t count = 0;
        (void)!::read(ready_, &count, sizeof count);
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    const int ready_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// quarnelctl's own object for an object<I> parameter: it answers every
// method of I by printing the call, `METHOD NAME=VALUE...` (one JSON
// object with --json), and OK; a method that declares results it cannot
// give is answered ERR_UNKNOWN_CODE with a message, after its line. A call
// that does not read is answered as a generated dispatch answers it and
// not shown.
class Listener final : public LocalObject {
public:
    // The listener may be called on the library's thread until the process
    // ends, so it shares what it uses.
    Listener(std::shared_ptr<const idl::Interface> interface, std::string objectName, bool json,
             std::shared_ptr<FollowedCalls> calls)
        : LocalObject(String16(objectName.c_str())),
          interface_(std::move(interface)),
          objectName_(std::move(objectName)),
          json_(json),
          calls_(std::move(calls)) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply, const CallerInfo&) override {
        const idl::Method* method = nullptr;
        std::vector<Value> arguments;
        std::string problem;
        if (!decodeCall(*interface_, objectName_, code, request, &method, &arguments, &problem)) {
            return reply->setError(ERR_BAD_VALUE, String16(problem.c_str()));
        }
        if (method == nullptr) return ERR_UNKNOWN_CODE;
        std::string line;
        if (json_) {
            Json object = Json::object();
            for (size_t i = 0; i < arguments.size(); ++i) {
                object[method->params[i].name] = valueJson(*interface_, method->params[i].type, arguments[i]);
            }
            line = jsonLine(Json{{"method", method->name}, {"arguments", std::move(object)}});
        } else {
            line = method->name;
            for (size_t i = 0; i < arguments.size(); ++i) {
                line += " " + method->params[i].name + "=" +
                        valueText(*interface_, method->params[i].type, arguments[i]);
            }
            line += "\n";
        }
        if (!calls_->push(std::move(line))) return ERR_LIMIT;
        if (!method->results.empty()) {
            return reply->setError(ERR_UNKNOWN_CODE, String16("quarnelctl's listener gives no results"));
        }
        return OK;
    }

private:
    const std::shared_ptr<const idl::Interface> interface_;
    const std::string objectName_;
    const bool json_;
    const std::shared_ptr<FollowedCalls> calls_;
};

// Prints what the listeners receive until `count` calls have come (0: no
// bound), `deadline` passes (if any), or SIGINT or SIGTERM (blocked, and
// read from `signals`) arrives.
int follow(Invocation& invocation, FollowedCalls& calls, int signals,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
    uint64_t seen = 0;
    for (;;) {
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return kExitSuccess;
            wait = static_cast<int>(std::min<int64_t>(left.count(), 60 * 60 * 1000));
        }
        pollfd fds[2] = {{calls.readyFd(), POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) {
            complain(invocation, std::string("cannot wait for calls: ") + strerror(errno));
            return kExitFailure;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            for (const std::string& line : calls.take()) {
                invocation.out << line;
                if (invocation.count != 0 && ++seen == invocation.count) break;
            }
            invocation.out.flush();
            if (invocation.out.error() != 0) return kExitFailure;
            if (invocation.count != 0 && seen >= invocation.count) return kExitSuccess;
        }
        if ((fds[1].revents & POLLIN) != 0) return kExitSuccess;
    }
}

// SIGINT and SIGTERM blocked for this thread and those it starts, and
// read through a signalfd.
class UniqueSignals {
public:
    UniqueSignals() = default;
    ~UniqueSignals() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueSignals(const UniqueSignals&) = delete;
    UniqueSignals& operator=(const UniqueSignals&) = delete;

    bool block() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
        fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

std::string methodNames(const idl::Interface& interface) {
    std::string names;
    for (const idl::Method& method : interface.methods) names += (names.empty() ? "" : ", ") + method.name;
    return names.empty() ? "none" : names;
}

}  // namespace

int runDescribe(Invocation& invocation) {
    Described described;
    if (int status = describedService(invocation, invocation.arguments[0], &described); status >= 0) {
        return status;
    }
    if (invocation.json) {
        invocation.out << jsonLine(describeJson(described.interface, described.description.hash));
    } else {
        // The canonical form of what was parsed: the text a service built
        // from a description sends, and nothing but what the language
        // allows (doc comments hold no control characters).
        invocation.out << idl::canonicalText(described.interface);
    }
    return kExitSuccess;
}

int runCall(Invocation& invocation) {
    const std::string& name = invocation.arguments[0];
    const std::string& methodName = invocation.arguments[1];
    // With --follow, SIGINT and SIGTERM end the following rather than the
    // process: blocked before the library starts any thread (they inherit
    // the mask), so that only the signalfd sees them.
    std::shared_ptr<FollowedCalls> calls;
    UniqueSignals signals;
    if (invocation.follow) calls = std::make_shared<FollowedCalls>();
    if (invocation.follow && (calls->readyFd() < 0 || !signals.block())) {
        complain(invocation, std::string("cannot follow: ") + strerror(errno));
        return kExitFailure;
    }
    Described described;
    const int found = describedService(invocation, name, &described, true);
    if (found >= 0) return found;
    const idl::Interface& interface = described.interface;
    const idl::Method* method = interface.findMethod(methodName);
    if (method == nullptr) {
        complain(invocation, printable(String16(name.c_str())) + " has no method " +
                                 printable(String16(methodName.c_str())) + " (its methods: " +
                                 methodNames(interface) + ")");
        return kExitUsage;
    }

    std::vector<const idl::Field*> objectParams;
    for (const idl::Field& param : method->params) {
        if (param.type.kind == idl::TypeKind::Object) objectParams.push_back(&param);
    }
    if (invocation.follow && objectParams.empty()) {
        complain(invocation, "--follow: " + method->name + " takes no object to pass a listener for");
        return kExitUsage;
    }

    Json arguments = Json::object();
    std::string problem;
    if (invocation.args) {
        std::string text = *invocation.args;
        if (text == "-") {
            text.clear();
            if (!readInput(kMaxArgumentsSize, &text, &problem)) {
                complain(invocation, problem);
                return kExitUsage;
            }
        }
        if (!parseJson(text, &arguments, &problem)) {
            complain(invocation, problem.empty() ? "--args: not JSON text (UTF-8, no unpaired surrogate escapes)"
                                                 : "--args: " + problem);
            return kExitUsage;
        }
        if (!arguments.is_object()) {
            complain(invocation, "--args: not a JSON object");
            return kExitUsage;
        }
    }
    const std::vector<std::string> words(invocation.arguments.begin() + 2, invocation.arguments.end());
    std::map<std::string, sp<IBinder>> listeners;
    if (invocation.follow) {
        const auto shared = std::make_shared<const idl::Interface>(interface);
        for (const idl::Field* param : objectParams) {
            listeners[param->name] = sp<Listener>::make(shared, param->type.name, invocation.json, calls);
        }
    }
    Parcel request;
    if (!argumentsFromWords(*method, words, &arguments, &problem) ||
        !encodeRequest(interface, *method, arguments, listeners, &request, &problem)) {
        complain(invocation, method->name + ": " + problem);
        return kExitUsage;
    }

    // With --follow, --timeout bounds the whole run: the call, then the
    // following.
    const auto start = std::chrono::steady_clock::now();
    CallOptions options;
    if (invocation.timeout) options.timeout = std::max(*invocation.timeout, std::chrono::milliseconds(1));
    Parcel reply;
    const status_t status = described.service->invoke(method->code, request, &reply, options);
    if (status != OK) {
        std::string message = method->name + ": " + failureText(interface, status);
        if (!reply.errorMessage().empty()) message += ": " + printable(reply.errorMessage());
        complain(invocation, message);
        return isTransportFailure(status) ? kExitFailure : kExitCallFailed;
    }
    std::vector<Value> results;
    if (!decodeResults(interface, *method, reply, &results, &problem)) {
        complain(invocation, "the reply of " + method->name + " does not read: " + problem);
        return kExitFailure;
    }
    if (invocation.json) {
        Json object = Json::object();
        for (size_t i = 0; i < results.size(); ++i) {
            object[method->results[i].name] = valueJson(interface, method->results[i].type, results[i]);
        }
        invocation.out << jsonLine(object);
    } else {
        for (size_t i = 0; i < results.size(); ++i) {
            invocation.out << method->results[i].name << "="
                           << valueText(interface, method->results[i].type, results[i]) << "\n";
        }
    }
    if (!invocation.follow) return kExitSuccess;
    invocation.out.flush();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (invocation.timeout) deadline = start + *invocation.timeout;
    const int followed = follow(invocation, *calls, signals.fd(), deadline);
    // The service holds proxies of the listeners until this process's
    // connection closes as it exits; they print nothing more.
    return followed;
}

}  // namespace quarnel::ctl
