// What the benchmarks measure: every client against every server that speaks its protocol, over
// AF_UNIX and loopback TCP, for the small calls and the 1 KiB ones.
#ifndef QUORIN_BENCH_CASES_H_
#define QUORIN_BENCH_CASES_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers.h"
#include "servers.h"

namespace quorin_bench {

struct Case {
  std::string name;  // client/socket/size, e.g. "ours/tcp/1KiB" or "bare@quorind/unix/small"
  std::function<std::unique_ptr<Driver>()> make;
};

std::vector<Case> Cases(const Services& services);

// The single calls whose instructions bench/run-call-cost counts, ours and libtirpc's
// against the libtirpc server: "ours/unix/free0", "tirpc/tcp/write1KiB" and so on.
std::vector<Case> SingleCallCases(const Services& services);

}  // namespace quorin_bench

#endif  // QUORIN_BENCH_CASES_H_
