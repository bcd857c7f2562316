// Round trips per second of one synchronous call over AF_UNIX and loopback TCP, side by side
// against one libtirpc server: the raw ping-pong floor, libtirpc's own client, and the host
// transport under the library's stubs; for a small call (alloc, free) and a 1 KiB one (write,
// read). Each benchmark also reports the heap allocations per call. When the services name a
// quorind (bench/run-transport-bench starts one), the bare client and the host transport are
// also measured against it ("bare@quorind", "ours@quorind").
//
//   transport_bench [benchmark flags]           starts its servers, runs every benchmark
//   transport_bench --serve=DIR                 runs the servers until standard input closes
//                                               (DIR/services names them for the modes here)
//   transport_bench --count=CASE --calls=N      N iterations of one case, nothing else (for
//                                               counting system calls or instructions from
//                                               outside); also the single calls of
//                                               bench/run-call-cost
// With QUORIN_BENCH_DIR set, the benchmark and count modes use the servers of --serve=DIR.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cases.h"
#include "servers.h"
#include "test_environment.h"

namespace quorin_bench {

namespace {

bool anyFailed = false;

void Fail(benchmark::State& state, const char* why) {
  anyFailed = true;
  state.SkipWithError(why);
}

void Run(benchmark::State& state, const Case& benchmarkCase) {
  const std::unique_ptr<Driver> driver = benchmarkCase.make();
  if (driver == nullptr || !driver->Iterate()) {
    Fail(state, "no server");
    return;
  }
  uint64_t allocated = 0;
  {
    const AllocationCount count;
    for (auto _ : state) {
      if (!driver->Iterate()) {
        Fail(state, "call failed");
        return;
      }
    }
    allocated = count.Count();
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerIteration;
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  if (CountsAllocations()) {
    state.counters["allocs_per_call"] = static_cast<double>(allocated) / calls;
  }
}

int Count(const std::vector<Case>& cases, const std::string& name, long iterations) {
  for (const Case& benchmarkCase : cases) {
    if (benchmarkCase.name != name) {
      continue;
    }
    const std::unique_ptr<Driver> driver = benchmarkCase.make();
    if (driver == nullptr) {
      return 1;
    }
    const AllocationCount count;
    for (long i = 0; i < iterations; ++i) {
      if (!driver->Iterate()) {
        return 1;
      }
    }
    const uint64_t allocated = count.Count();
    std::printf("allocations %llu\n", static_cast<unsigned long long>(allocated));
    return 0;
  }
  std::fprintf(stderr, "no case %s\n", name.c_str());
  return 2;
}

std::optional<std::string> Flag(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::string(argv[i] + prefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace

int Main(int argc, char** argv) {
  // No diagnostics from a stub should go unnoticed, but none should stall the measurement.
  setenv("QUORIN_SERVICE_RETRY_MS", "0", 1);
  if (const std::optional<std::string> dir = Flag(argc, argv, "serve")) {
    return Serve(*dir);
  }
  const quorin::test::TempDir scratch;
  Servers servers;
  std::optional<Services> services;
  if (const char* dir = std::getenv("QUORIN_BENCH_DIR")) {
    services = ReadServices(dir);
  } else if (servers.Start(scratch.path().string())) {
    services = servers.services();
  }
  if (!services) {
    std::fprintf(stderr, "no servers\n");
    return 1;
  }
  const std::vector<Case> cases = Cases(*services);
  if (const std::optional<std::string> name = Flag(argc, argv, "count")) {
    std::vector<Case> countable = cases;
    const std::vector<Case> single = SingleCallCases(*services);
    countable.insert(countable.end(), single.begin(), single.end());
    return Count(countable, *name, std::atol(Flag(argc, argv, "calls").value_or("1000").c_str()));
  }
  for (const Case& benchmarkCase : cases) {
    benchmark::RegisterBenchmark(benchmarkCase.name.c_str(), Run, benchmarkCase)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return anyFailed ? 1 : 0;
}

}  // namespace quorin_bench

int main(int argc, char** argv) { return quorin_bench::Main(argc, argv); }
