// SPDX-License-Identifier: Apache-2.0
// roundtrip_bench: one transaction round trip through the platform library
// (RemoteObject::invoke to a ServiceHost in another process) against a raw
// ping-pong of the same byte counts over a Unix stream socket pair with an
// echo process, each with both sides pinned to the same CPU and with both
// unpinned; and, beside them, a round trip to an object the service passed
// in a reply, and a callback: the service calling an object this process
// passed it, over this process's connection (a call that makes the service
// call back kCallbacks times, one after the other, less a plain call, per
// callback). After the table it prints the library's time as a multiple of
// the raw time for each pinning, and the passed object's and the callback's
// as multiples of the registered one's.
//
// The registry, the service host and the raw echo each run in a child
// process, on a socket in a private temporary folder; the children die with
// this process and are stopped and reaped before it exits.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "platform/ipc.h"
#include "platform/wire/wire.h"
#include "registryd/server.h"

namespace {

using namespace quarnel;
using namespace quarnel::bench;

constexpr uint32_t kPingCode = 1;
// The frames of a transaction with an empty request and an empty reply:
// header and TRANSACT fields, header and REPLY status. The raw ping-pong
// moves the same byte counts.
constexpr size_t kRequestBytes = wire::kHeaderSize + wire::kTransactFixedSize;
constexpr size_t kReplyBytes = wire::kHeaderSize + wire::kReplyFixedSize;

constexpr uint32_t kPassCode = 2;
// i32 count, then an object: the service calls the object `count` times,
// each call after the answer to the one before, then answers.
constexpr uint32_t kCallBackCode = 3;
constexpr int32_t kCallbacks = 16;

class PongObject final : public LocalObject {
public:
    PongObject() : LocalObject(String16("quarnel.bench.IPong")) {}

protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override { return OK; }
};

// Answers every code at once; kPassCode with an object of its own, and
// kCallBackCode once it has called the caller's object back.
class PingService final : public LocalObject {
public:
    explicit PingService(ServiceHost* host) : LocalObject(String16("quarnel.bench.IPing")), host_(host) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply, const CallerInfo&) override {
        if (code == kCallBackCode) {
            int32_t count = 0;
            sp<IBinder> target;
            if (request.readInt32(&count) != OK || count < 1 || request.readStrongBinder(&target) != OK ||
                !target) {
                return ERR_BAD_VALUE;
            }
            callBack(target, count, deferReply());
            return OK;
        }
        return code == kPassCode ? reply->writeStrongBinder(pong_) : OK;
    }

private:
    void callBack(const sp<IBinder>& target, int32_t left, const sp<PendingReply>& pending) {
        const status_t sent = host_->invokeAsync(
            target, kPingCode, Parcel(), [this, target, left, pending](status_t status, const Parcel&) {
                if (status != OK || left == 1) {
                    (void)pending->complete(status, Parcel());
                    return;
                }
                callBack(target, left - 1, pending);
            });
        if (sent != OK) (void)pending->fail(sent);
    }

    ServiceHost* host_;
    const sp<PongObject> pong_ = sp<PongObject>::make();
};

// Both sides' CPU sets: all CPUs the process may use, or only the first.
cpu_set_t gAllCpus;
cpu_set_t gOneCpu;

bool setAffinity(pthread_t thread, bool pinned) {
    return pthread_setaffinity_np(thread, sizeof(cpu_set_t), pinned ? &gOneCpu : &gAllCpus) == 0;
}

// A registry process, a service process serving "bench.ping", and a raw
// echo process on a socket pair. Forked before any thread exists.
class Environment {
public:
    bool start() {
        char folderTemplate[] = "/tmp/quarnel-bench-XXXXXX";
        if (mkdtemp(folderTemplate) == nullptr) return false;
        folder_ = folderTemplate;
        const std::string path = folder_ + "/registry";

        registryPid_ = forkRegistry(path, "roundtrip_bench");
        setenv("QUARNEL_REGISTRY", path.c_str(), 1);
        const sp<ServiceRegistry> manager = awaitRegistry();
        if (!manager) return false;

        hostPid_ = forkChild([&path] {
            ServiceHost host;
            if (host.stopOnTerminationSignals() != OK || host.start(path) != OK ||
                host.addService(String16("bench.ping"), sp<PingService>::make(&host)) != OK) {
                std::fprintf(stderr, "roundtrip_bench: the service host could not start\n");
                return 1;
            }
            return host.run() == OK ? 0 : 1;
        });
        for (int i = 0; i < 500 && !service_; ++i) {
            service_ = manager->lookupService(String16("bench.ping"));
            if (!service_) usleep(2000);
        }
        Parcel passed;
        if (!service_ || service_->invoke(kPassCode, Parcel(), &passed, 0) != OK ||
            passed.readStrongBinder(&passed_) != OK || !passed_) {
            return false;
        }

        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rawPair_) != 0) return false;
        rawPid_ = forkChild([fd = rawPair_[1]] {
            char request[kRequestBytes];
            const char reply[kReplyBytes] = {};
            while (readFully(fd, request, sizeof(request)) && writeFully(fd, reply, sizeof(reply))) {
            }
            return 0;
        });
        close(rawPair_[1]);
        rawPair_[1] = -1;
        // Passing the listener starts the library's thread for the
        // connection, after the last fork.
        Parcel answer;
        if (callBackRequest_.writeInt32(kCallbacks) != OK || callBackRequest_.writeStrongBinder(listener_) != OK ||
            service_->invoke(kCallBackCode, callBackRequest_, &answer, 0) != OK) {
            return false;
        }
        return static_cast<bool>(service_) && rawPid_ > 0;
    }

    void stop() {
        passed_ = nullptr;
        service_ = nullptr;
        if (rawPair_[0] >= 0) close(rawPair_[0]);  // the echo process reads the end
        stopChild(rawPid_);
        stopChild(hostPid_);
        stopChild(registryPid_);
        if (!folder_.empty()) rmdir(folder_.c_str());
    }

    // Pins (or unpins) this process, every thread of it (the library's
    // own included), and the serving ones.
    bool pin(bool pinned) {
        const cpu_set_t* set = pinned ? &gOneCpu : &gAllCpus;
        bool all = setAffinity(pthread_self(), pinned);
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* task = readdir(tasks)) {
                const pid_t tid = static_cast<pid_t>(std::strtol(task->d_name, nullptr, 10));
                if (tid > 0) all = sched_setaffinity(tid, sizeof(cpu_set_t), set) == 0 && all;
            }
            closedir(tasks);
        }
        return all && sched_setaffinity(hostPid_, sizeof(cpu_set_t), set) == 0 &&
               sched_setaffinity(rawPid_, sizeof(cpu_set_t), set) == 0;
    }

    IBinder& service() { return *service_; }
    IBinder& passed() { return *passed_; }
    const Parcel& callBackRequest() const { return callBackRequest_; }
    int rawClient() const { return rawPair_[0]; }

private:
    std::string folder_;
    pid_t registryPid_ = -1;
    pid_t hostPid_ = -1;
    pid_t rawPid_ = -1;
    int rawPair_[2] = {-1, -1};
    sp<IBinder> service_;
    sp<IBinder> passed_;
    const sp<PongObject> listener_ = sp<PongObject>::make();
    Parcel callBackRequest_;
};

Environment* gEnvironment = nullptr;

void libraryRoundTrip(benchmark::State& state, bool pinned, bool passed) {
    if (!gEnvironment->pin(pinned)) {
        state.SkipWithError("cannot set the CPU affinity");
        return;
    }
    const Parcel request;
    Parcel reply;
    IBinder& target = passed ? gEnvironment->passed() : gEnvironment->service();
    for (auto _ : state) {
        if (target.invoke(kPingCode, request, &reply, 0) != OK) {
            state.SkipWithError("the transaction failed");
            break;
        }
    }
    (void)gEnvironment->pin(false);
}

void callBackRoundTrips(benchmark::State& state, bool pinned) {
    if (!gEnvironment->pin(pinned)) {
        state.SkipWithError("cannot set the CPU affinity");
        return;
    }
    Parcel reply;
    for (auto _ : state) {
        if (gEnvironment->service().invoke(kCallBackCode, gEnvironment->callBackRequest(), &reply, 0) != OK) {
            state.SkipWithError("the callbacks failed");
            break;
        }
    }
    (void)gEnvironment->pin(false);
}

void rawRoundTrip(benchmark::State& state, bool pinned) {
    if (!gEnvironment->pin(pinned)) {
        state.SkipWithError("cannot set the CPU affinity");
        return;
    }
    const char request[kRequestBytes] = {};
    char reply[kReplyBytes];
    const int fd = gEnvironment->rawClient();
    for (auto _ : state) {
        if (!writeFully(fd, request, sizeof(request)) || !readFully(fd, reply, sizeof(reply))) {
            state.SkipWithError("the raw round trip failed");
            break;
        }
    }
    (void)gEnvironment->pin(false);
}

// Prints the table as usual and keeps each benchmark's median real time
// (or its only time, without repetitions) for the ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
                times_[name] = run.GetAdjustedRealTime();
                if (median) medians_[name] = true;
            }
        }
    }

    void printRatios() const {
        std::printf("\nCPU placement: \"same_cpu\" pins the client, the service process and the "
                    "raw echo process to CPU %d;\n\"unpinned\" lets the scheduler place them on any "
                    "of the %d CPUs.\n\n",
                    firstCpu(), CPU_COUNT(&gAllCpus));
        for (const char* placement : {"same_cpu", "unpinned"}) {
            const auto library = times_.find(std::string("roundtrip/library/") + placement);
            const auto raw = times_.find(std::string("roundtrip/raw/") + placement);
            if (library == times_.end() || raw == times_.end() || raw->second <= 0) continue;
            // Both times are in the benchmarks' unit, microseconds.
            std::printf("library / raw ping-pong, %s: %.2f (%.2f us / %.2f us)\n", placement,
                        library->second / raw->second, library->second, raw->second);
            const auto passed = times_.find(std::string("roundtrip/passed/") + placement);
            if (passed == times_.end() || library->second <= 0) continue;
            std::printf("passed object / registered object, %s: %.2f (%.2f us / %.2f us)\n",
                        placement, passed->second / library->second, passed->second, library->second);
            const auto callbacks = times_.find(std::string("roundtrip/callback16/") + placement);
            if (callbacks == times_.end()) continue;
            const double each = (callbacks->second - library->second) / kCallbacks;
            std::printf("callback / registered object, %s: %.2f (%.2f us / %.2f us)\n", placement,
                        each / library->second, each, library->second);
        }
    }

    static int firstCpu() {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &gOneCpu)) return cpu;
        }
        return -1;
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    if (sched_getaffinity(0, sizeof(gAllCpus), &gAllCpus) != 0) return 1;
    CPU_ZERO(&gOneCpu);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &gAllCpus)) {
            CPU_SET(cpu, &gOneCpu);
            break;
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Environment environment;
    gEnvironment = &environment;
    if (!environment.start()) {
        environment.stop();
        return 1;
    }
    for (const bool pinned : {true, false}) {
        const std::string placement = pinned ? "same_cpu" : "unpinned";
        benchmark::RegisterBenchmark(("roundtrip/library/" + placement).c_str(), libraryRoundTrip,
                                     pinned, false)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("roundtrip/passed/" + placement).c_str(), libraryRoundTrip,
                                     pinned, true)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("roundtrip/callback16/" + placement).c_str(), callBackRoundTrips,
                                     pinned)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("roundtrip/raw/" + placement).c_str(), rawRoundTrip, pinned)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    environment.stop();
    return 0;
}
