// The clients that the benchmarks measure. Each iteration makes two calls: alloc and free for the
// small size, write and read of 1 KiB for the other.
#ifndef QUORIN_BENCH_DRIVERS_H_
#define QUORIN_BENCH_DRIVERS_H_

#include <memory>
#include <string>

namespace quorin_bench {

constexpr int kCallsPerIteration = 2;

class Driver {
 public:
  virtual ~Driver() = default;
  // Two calls; false when either failed.
  virtual bool Iterate() = 0;
};

// Each connects to the server at address (the form of QUORIN_SERVICE), and is null when it
// cannot.
// The raw ping-pong of messages as long as the calls' records, against the raw peer.
std::unique_ptr<Driver> MakeRawDriver(const std::string& address, bool kib);
// libtirpc's own client.
std::unique_ptr<Driver> MakeTirpcDriver(const std::string& address, bool kib);
// The least a client can do: prebuilt records, one send and one receive per call, no checks.
std::unique_ptr<Driver> MakeBareDriver(const std::string& address, bool kib);
// The host transport under the library's stubs.
std::unique_ptr<Driver> MakeOurDriver(const std::string& address, bool kib);

// One call made twice per iteration, for counting the work of a single call: procedure 2 with
// handle 0 (the smallest call there is, free(0)), or procedure 4 writing 1 KiB.
enum class SingleCall { kFreeOfNothing, kKiBWrite };
std::unique_ptr<Driver> MakeTirpcSingleCallDriver(const std::string& address, SingleCall call);
std::unique_ptr<Driver> MakeOurSingleCallDriver(const std::string& address, SingleCall call);

}  // namespace quorin_bench

#endif  // QUORIN_BENCH_DRIVERS_H_
