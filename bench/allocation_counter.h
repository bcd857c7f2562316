// Heap allocations counted on the thread that asks for them, so that a benchmark can report
// what each call allocates. The sanitizers bring their own allocator: nothing is counted there.
#ifndef QUORIN_BENCH_ALLOCATION_COUNTER_H_
#define QUORIN_BENCH_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace quorin_bench {

// Whether this build counts at all.
bool CountsAllocations();

// Counts the calling thread's allocations while it lives; Count() is how many so far.
class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  uint64_t Count() const;

 private:
  uint64_t start_;
};

}  // namespace quorin_bench

#endif  // QUORIN_BENCH_ALLOCATION_COUNTER_H_
