// SPDX-License-Identifier: Apache-2.0
// throughput_bench: calls per second of one ServiceHost serving 1, 8 and 64
// concurrent clients, beside a raw ping-pong server of the same shape; and
// the registry's LOOKUPs per second at 64 clients.
//
//   throughput_bench [--seconds S] [--rounds N] [--tsv]
//
// Each client is a thread with a connection of its own, calling in a loop,
// one call in flight at a time. A call is a TRANSACT of an empty parcel,
// answered by an object that returns OK at once. The raw server has the
// ServiceHost's shape: one thread, one epoll loop, non-blocking sockets; it
// reads the same request bytes and writes a reply of the same size. Its
// clients use plain write() and read(), and so do the host's in a second
// measurement (the serving side alone); in a third the host's clients send
// through ClientChannel, the library's requesting side. The registry, the service host
// and the raw server each run in a child process on a socket in a private
// temporary folder, forked before any thread; they die with this process
// and are stopped and reaped before it exits.
//
// Every measurement runs S seconds (default 1), after S/10 of warm-up, and
// is repeated N times (default 3), interleaved (raw, then host, for 1, 8 and
// 64 clients, then the lookups, round by round). The medians are printed as
// a Markdown table or, with --tsv, as "label<TAB>value" lines: calls per
// second, and the serving process's CPU µs per call (labels ending _cpu_us).
// On a loaded machine a single client's figures are bimodal (a ping-pong
// that waits behind other processes for its CPU at every turn): use more
// rounds there.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "platform/ipc.h"
#include "platform/transport/connection.h"
#include "platform/wire/wire.h"
#include "registryd/server.h"

namespace {

using namespace quarnel;
using namespace quarnel::bench;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t kPingCode = 1;
constexpr size_t kRequestBytes = wire::kHeaderSize + wire::kTransactFixedSize;
constexpr size_t kReplyBytes = wire::kHeaderSize + wire::kReplyFixedSize;
constexpr int kClientCounts[] = {1, 8, 64};
constexpr int kLookupClients = 64;

class PingService final : public LocalObject {
public:
    PingService() : LocalObject(String16("quarnel.bench.IPing")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override { return OK; }
};

// The CPU time the main thread of process `pid` has used, in seconds, to
// the nanosecond (0 when unknown). The servers here serve on that thread.
double cpuSeconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    unsigned long long ns = 0;
    const int read = std::fscanf(file, "%llu", &ns);
    std::fclose(file);
    return read == 1 ? static_cast<double>(ns) / 1e9 : 0;
}

// The raw server: one thread, one epoll loop, non-blocking sockets. For
// every kRequestBytes read on a connection it writes one REPLY of
// kReplyBytes, status OK (a client has one request in flight, so the reply
// always fits the socket's buffer). It does not look at the request's id:
// its clients do not look at the reply's.
int rawServer(const std::string& path) {
    signal(SIGPIPE, SIG_IGN);
    UnixAddress address;
    if (makeUnixAddress(path, &address) != OK) return 1;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address.address),
                             address.length) != 0 ||
        listen(listener, 1024) != 0) {
        return 1;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) return 1;
    std::map<int, size_t> buffered;  // bytes of an unfinished request, per connection
    std::vector<uint8_t> reply;
    if (wire::encodeReply(&reply, 1, OK, nullptr, 0) != OK || reply.size() != kReplyBytes) return 1;
    epoll_event events[64];
    for (;;) {
        const int count = epoll_wait(epoll, events, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                int client = -1;
                while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.fd = client;
                    if (epoll_ctl(epoll, EPOLL_CTL_ADD, client, &added) != 0) {
                        close(client);
                        continue;
                    }
                    buffered[client] = 0;
                }
                continue;
            }
            uint8_t data[4096];
            const ssize_t got = read(fd, data, sizeof(data));
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                buffered.erase(fd);
                close(fd);  // leaves the epoll set with it
                continue;
            }
            size_t& have = buffered[fd];
            have += static_cast<size_t>(got);
            for (; have >= kRequestBytes; have -= kRequestBytes) {
                if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
            }
        }
    }
}

struct Figures {
    double callsPerSecond = -1;
    // The serving process's CPU time per call, in microseconds.
    double serverCpuUs = 0;
};

// N clients calling for `seconds`, served by process `server`, after a
// warm-up of a tenth of that whose calls are not counted.
template <typename Client>
Figures measure(std::vector<Client>& clients, double seconds, pid_t server) {
    std::atomic<bool> go{false};
    std::atomic<bool> counting{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<uint64_t> counts(clients.size(), 0);
    std::vector<std::thread> threads;
    threads.reserve(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!clients[i].call()) {
                    failed = true;
                    break;
                }
                if (counting.load(std::memory_order_relaxed)) ++done;
            }
            counts[i] = done;
        });
    }
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(Seconds(seconds / 10));
    const double cpuBefore = cpuSeconds(server);
    const auto start = std::chrono::steady_clock::now();
    counting = true;
    std::this_thread::sleep_for(Seconds(seconds));
    stop = true;
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
    for (std::thread& thread : threads) thread.join();
    const double cpu = cpuSeconds(server) - cpuBefore;
    Figures figures;
    if (failed) return figures;
    uint64_t total = 0;
    for (const uint64_t count : counts) total += count;
    figures.callsPerSecond = static_cast<double>(total) / elapsed;
    if (total > 0) figures.serverCpuUs = cpu * 1e6 / static_cast<double>(total);
    return figures;
}

// A raw client: plain write() of a TRANSACT frame and read() of a reply of
// kReplyBytes, checked to be a REPLY of status OK with nothing after it
// (what the service host answers the empty parcel with). It talks to the raw
// server and to the service host alike.
struct RawClient {
    UniqueFd fd;
    std::vector<uint8_t> request;
    uint8_t reply[kReplyBytes] = {};

    bool open(const std::string& path, uint32_t handle) {
        if (wire::encodeTransactHead(&request, 1, wire::Transaction{handle, kPingCode, 0, nullptr, 0}) != OK ||
            request.size() != kRequestBytes) {
            return false;
        }
        UnixAddress address;
        if (makeUnixAddress(path, &address) != OK) return false;
        fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address),
                             address.length) == 0;
    }
    bool call() {
        if (!writeFully(fd.get(), request.data(), request.size()) ||
            !readFully(fd.get(), reply, sizeof(reply))) {
            return false;
        }
        wire::FrameView frame;
        size_t consumed = 0;
        wire::ReplyView view;
        return wire::nextFrame(reply, sizeof(reply), &frame, &consumed) == OK &&
               consumed == sizeof(reply) && wire::decodeReply(frame, &view) == OK &&
               view.status == OK;
    }
};

// A client of the library's requesting side: one frame (a TRANSACT or a
// LOOKUP) per call through ClientChannel::roundTrip.
struct FrameClient {
    ClientChannel channel;
    wire::FrameType type = wire::FrameType::Transact;
    std::vector<uint8_t> body;
    std::vector<uint8_t> frame;

    bool open(const std::string& path) {
        return channel.open(path, Clock::now() + std::chrono::seconds(5)) == OK;
    }
    bool call() {
        const uint32_t id = channel.nextId();
        frame.clear();
        if (wire::encodeFrame(&frame, type, id, body.data(), body.size()) != OK) return false;
        const iovec part{frame.data(), frame.size()};
        wire::ReplyView reply;
        return channel.roundTrip(&part, 1, id, transactionDeadline(), &reply) == OK &&
               reply.status == OK;
    }
};

class Environment {
public:
    bool start() {
        char folderTemplate[] = "/tmp/quarnel-throughput-XXXXXX";
        if (mkdtemp(folderTemplate) == nullptr) return false;
        folder_ = folderTemplate;
        registry_ = folder_ + "/registry";
        raw_ = folder_ + "/raw";
        const std::string registry = registry_;
        registryPid_ = forkRegistry(registry, "throughput_bench");
        setenv("QUARNEL_REGISTRY", registry_.c_str(), 1);
        const sp<ServiceRegistry> manager = awaitRegistry();
        if (!manager) return false;
        hostPid_ = forkChild([&registry] {
            ServiceHost host;
            if (host.stopOnTerminationSignals() != OK || host.start(registry) != OK ||
                host.addService(String16("bench.ping"), sp<PingService>::make()) != OK) {
                std::fprintf(stderr, "throughput_bench: the service host could not start\n");
                return 1;
            }
            return host.run() == OK ? 0 : 1;
        });
        const std::string raw = raw_;
        rawPid_ = forkChild([&raw] { return rawServer(raw); });
        // The host's endpoint, from the registry as any client finds it.
        for (int i = 0; i < 500; ++i) {
            if (lookupEndpoint()) break;
            usleep(2000);
        }
        for (int i = 0; i < 500 && access(raw_.c_str(), F_OK) != 0; ++i) usleep(2000);
        return !endpoint_.empty() && access(raw_.c_str(), F_OK) == 0;
    }

    void stop() {
        stopChild(rawPid_);
        stopChild(hostPid_);
        stopChild(registryPid_);
        if (!raw_.empty()) unlink(raw_.c_str());
        if (!folder_.empty()) rmdir(folder_.c_str());
    }

    Figures raw(int count, double seconds) {
        std::vector<RawClient> clients(static_cast<size_t>(count));
        for (RawClient& client : clients) {
            if (!client.open(raw_, handle_)) return {};
        }
        return measure(clients, seconds, rawPid_);
    }

    // The service host with the raw server's clients: the serving side alone.
    Figures hostRawClients(int count, double seconds) {
        std::vector<RawClient> clients(static_cast<size_t>(count));
        for (RawClient& client : clients) {
            if (!client.open(endpoint_, handle_)) return {};
        }
        return measure(clients, seconds, hostPid_);
    }

    Figures host(int count, double seconds) {
        std::vector<FrameClient> clients(static_cast<size_t>(count));
        for (FrameClient& client : clients) {
            wire::encodeTransactFields(&client.body, wire::Transaction{handle_, kPingCode, 0, nullptr, 0});
            if (!client.open(endpoint_)) return {};
        }
        return measure(clients, seconds, hostPid_);
    }

    Figures lookups(int count, double seconds) {
        std::vector<FrameClient> clients(static_cast<size_t>(count));
        for (FrameClient& client : clients) {
            client.type = wire::FrameType::Lookup;
            wire::encodeName(&client.body, String16("bench.ping"));
            if (!client.open(registry_)) return {};
        }
        return measure(clients, seconds, registryPid_);
    }

private:
    bool lookupEndpoint() {
        FrameClient client;
        client.type = wire::FrameType::Lookup;
        wire::encodeName(&client.body, String16("bench.ping"));
        if (!client.open(registry_)) return false;
        const uint32_t id = client.channel.nextId();
        if (wire::encodeFrame(&client.frame, client.type, id, client.body.data(), client.body.size()) != OK) {
            return false;
        }
        const iovec part{client.frame.data(), client.frame.size()};
        wire::ReplyView reply;
        wire::EndpointRef ref;
        if (client.channel.roundTrip(&part, 1, id, transactionDeadline(), &reply) != OK ||
            reply.status != OK || wire::decodeLookupReply(reply.payload, reply.payloadSize, &ref) != OK) {
            return false;
        }
        endpoint_ = folder_ + "/" + ref.address;
        handle_ = ref.handle;
        return true;
    }

    std::string folder_;
    std::string registry_;
    std::string raw_;
    std::string endpoint_;
    uint32_t handle_ = 0;
    pid_t registryPid_ = -1;
    pid_t hostPid_ = -1;
    pid_t rawPid_ = -1;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool parsePositive(const char* text, double* value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(parsed > 0) || parsed > 3600) return false;
    *value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 1;
    double rounds = 3;
    bool tsv = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--tsv") {
            tsv = true;
        } else if ((word == "--seconds" || word == "--rounds") && i + 1 < argc &&
                   parsePositive(argv[i + 1], word == "--seconds" ? &seconds : &rounds)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: throughput_bench [--seconds S] [--rounds N] [--tsv]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    Environment environment;
    if (!environment.start()) {
        std::fprintf(stderr, "throughput_bench: the servers did not start\n");
        environment.stop();
        return 1;
    }
    // Per label: the calls per second and the server's CPU µs per call of
    // each round.
    std::map<std::string, std::vector<double>> results;
    bool failed = false;
    const auto keep = [&](const std::string& label, const Figures& figures) {
        failed = failed || figures.callsPerSecond < 0;
        results[label].push_back(figures.callsPerSecond);
        results[label + "_cpu_us"].push_back(figures.serverCpuUs);
    };
    for (int round = 0; round < static_cast<int>(rounds) && !failed; ++round) {
        for (const int count : kClientCounts) {
            keep("raw" + std::to_string(count), environment.raw(count, seconds));
            keep("host_raw_clients" + std::to_string(count), environment.hostRawClients(count, seconds));
            keep("host" + std::to_string(count), environment.host(count, seconds));
        }
        keep("lookup" + std::to_string(kLookupClients), environment.lookups(kLookupClients, seconds));
    }
    environment.stop();
    if (failed) {
        std::fprintf(stderr, "throughput_bench: a call failed\n");
        return 1;
    }

    std::map<std::string, double> medians;
    for (const auto& [label, values] : results) medians[label] = median(values);
    if (tsv) {
        for (const auto& [label, value] : medians) std::printf("%s\t%.2f\n", label.c_str(), value);
        return 0;
    }
    // Calls per second, and the serving process's CPU µs per call.
    const auto cell = [&](const std::string& label) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.0f (%.1f µs)", medians[label], medians[label + "_cpu_us"]);
        return std::string(text);
    };
    std::printf("| clients | raw server, raw clients | service host, raw clients | "
                "service host, ClientChannel clients | host / raw, raw clients | "
                "host / raw, ClientChannel clients |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const int count : kClientCounts) {
        const std::string n = std::to_string(count);
        const double raw = medians["raw" + n];
        std::printf("| %d | %s | %s | %s | %.2f | %.2f |\n", count, cell("raw" + n).c_str(),
                    cell("host_raw_clients" + n).c_str(), cell("host" + n).c_str(),
                    raw > 0 ? medians["host_raw_clients" + n] / raw : 0,
                    raw > 0 ? medians["host" + n] / raw : 0);
    }
    std::printf("\nCalls per second, and in brackets the serving process's CPU time per call.\n");
    const std::string lookup = "lookup" + std::to_string(kLookupClients);
    const double raw = medians["raw" + std::to_string(kLookupClients)];
    std::printf("\nregistry LOOKUPs/s at %d clients: %.0f (%.2f× the raw ping-pong's calls/s; "
                "%.1f µs of the registry's CPU per lookup)\n",
                kLookupClients, medians[lookup], raw > 0 ? medians[lookup] / raw : 0,
                medians[lookup + "_cpu_us"]);
    std::printf("Medians of %d rounds of %.1f s each; %u CPUs.\n", static_cast<int>(rounds), seconds,
                std::thread::hardware_concurrency());
    return 0;
}
