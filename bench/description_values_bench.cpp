// SPDX-License-Identifier: Apache-2.0
// description_values_bench: what the costliest reply a hostile service can
// send costs quarnelctl to read. Descriptions nest at most 8 levels, so the
// cost is that of the values a 1 MiB reply can hold (one Int32 entry each),
// whatever the depth: this reads 130 000 of them, in lists of 1024, beside
// a record at the deepest level allowed.
//
//   description_values_bench [--benchmark_...]
//
// Prints the time per reply and, as the counter peak_rss_kib, the largest
// resident size the process reached.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "ctl/values.h"

namespace quarnel {
namespace {

constexpr const char* kDescription =
    "interface a.I {\n"
    "    record A { x: list<list<list<list<list<list<i32>>>>>>; }\n"
    "    1: m() -> (r: list<list<i32>>, s: A);\n"
    "}\n";

void BM_ReadTheCostliestReply(benchmark::State& state) {
    idl::Interface interface;
    idl::Diagnostic error;
    if (!idl::parse(kDescription, &interface, &error)) {
        state.SkipWithError(error.message.c_str());
        return;
    }
    Parcel probe;
    (void)probe.writeInt32(0);
    const size_t rows = (Parcel::kMaxDataSize / probe.dataSize() - 16) / 1025;
    Parcel reply;
    (void)reply.writeInt32(static_cast<int32_t>(rows));
    for (size_t row = 0; row < rows; ++row) {
        (void)reply.writeInt32(1024);
        for (int32_t i = 0; i < 1024; ++i) (void)reply.writeInt32(i);
    }
    // s: six lists of one element, down to the last level's i32.
    for (int level = 0; level < 6; ++level) (void)reply.writeInt32(1);
    (void)reply.writeInt32(5);
    for (auto _ : state) {
        reply.setDataPosition(0);
        std::vector<ctl::Value> results;
        std::string problem;
        if (!ctl::decodeResults(interface, interface.methods[0], reply, &results, &problem)) {
            state.SkipWithError(problem.c_str());
            return;
        }
        benchmark::DoNotOptimize(results);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["reply_bytes"] = static_cast<double>(reply.dataSize());
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_ReadTheCostliestReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel

BENCHMARK_MAIN();
