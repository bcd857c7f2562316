/*
 * Replaces malloc, calloc and realloc for the whole program with versions that add one to a shared
 * counter when the calling thread has counting switched on, then forward to glibc's __libc_
 * functions. An AllocationCount switches its thread on and notes the counter's value, and Count()
 * is the growth since then. Under __SANITIZE_ADDRESS__ nothing is replaced and the counter stays
 * 0.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {
// A flag, not a depth: keep one AllocationCount per thread at a time, as the end of an inner one
// stops counting for an outer.
thread_local bool countingAllocations = false;
std::atomic<uint64_t> allocations{0};
}  // namespace

extern "C" {
void* malloc(size_t size) {
  if (countingAllocations) {
    ++allocations;
  }
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (countingAllocations) {
    ++allocations;
  }
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  if (countingAllocations) {
    ++allocations;
  }
  return __libc_realloc(block, size);
}
}
constexpr bool kCountsAllocations = true;
#else
// The sanitizers bring their own allocator: nothing is counted there.
namespace {
thread_local bool countingAllocations = false;
std::atomic<uint64_t> allocations{0};
}  // namespace
constexpr bool kCountsAllocations = false;
#endif

namespace quorin_bench {

bool CountsAllocations() { return kCountsAllocations; }

AllocationCount::AllocationCount() : start_(allocations) { countingAllocations = true; }

AllocationCount::~AllocationCount() { countingAllocations = false; }

uint64_t AllocationCount::Count() const { return allocations - start_; }

}  // namespace quorin_bench
