// Every heap allocation that the library makes in a session of exports, failed in turn, against
// the scripted platform: the export whose allocation failed answers -2 (or, when it could do
// without, the right result), every export before it its right result, and once the caller has
// released what it was given, nothing the library allocated is left.
//
// malloc, calloc and realloc are replaced for the whole program; only calls made from the
// library's own code are counted and failed, so that the scripted platform and the test itself
// allocate as they please.
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common_quorin_api.h"
#include "platform_double.h"
#include "quorin_api.h"
#include "wire_bytes.h"

namespace {

// The library's code, and what it holds of the heap now.
struct LibraryHeap {
  uintptr_t codeBegin = 0;
  uintptr_t codeEnd = 0;
  bool armed = false;
  long allocations = 0;  // made from the library's code since armed
  long failAt = 0;       // this one fails (counted from 1); 0 for none
  static constexpr size_t kMaxLive = 1024;
  std::array<void*, kMaxLive> live{};
  size_t liveCount = 0;
};

LibraryHeap heap;

bool FromLibrary(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  return heap.armed && address >= heap.codeBegin && address < heap.codeEnd;
}

// True when this allocation from the library is to fail.
bool Fails() { return ++heap.allocations == heap.failAt; }

void Keep(void* block) {
  if (block != nullptr && heap.liveCount < LibraryHeap::kMaxLive) {
    heap.live[heap.liveCount++] = block;
  }
}

void Forget(void* block) {
  for (size_t i = 0; i < heap.liveCount; ++i) {
    if (heap.live[i] == block) {
      heap.live[i] = heap.live[--heap.liveCount];
      return;
    }
  }
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) {
  if (!FromLibrary(__builtin_return_address(0))) {
    return __libc_malloc(size);
  }
  if (Fails()) {
    return nullptr;
  }
  void* block = __libc_malloc(size);
  Keep(block);
  return block;
}

void* calloc(size_t count, size_t size) {
  if (!FromLibrary(__builtin_return_address(0))) {
    return __libc_calloc(count, size);
  }
  if (Fails()) {
    return nullptr;
  }
  void* block = __libc_calloc(count, size);
  Keep(block);
  return block;
}

void* realloc(void* block, size_t size) {
  if (!FromLibrary(__builtin_return_address(0))) {
    return __libc_realloc(block, size);
  }
  if (Fails()) {
    return nullptr;
  }
  void* grown = __libc_realloc(block, size);
  if (grown != nullptr) {
    Forget(block);
    Keep(grown);
  }
  return grown;
}

void free(void* block) {
  if (block != nullptr && heap.liveCount > 0) {
    Forget(block);
  }
  __libc_free(block);
}
}

namespace quorin::test {
namespace {

// The executable code of the loaded object whose file name holds name.
bool FindCode(const char* name, uintptr_t* begin, uintptr_t* end) {
  struct Search {
    const char* name;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
  } search{name};
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        auto* found = static_cast<Search*>(data);
        if (object->dlpi_name == nullptr ||
            std::strstr(object->dlpi_name, found->name) == nullptr) {
          return 0;
        }
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
            found->begin = std::min(found->begin, start);
            found->end = std::max(found->end, start + segment.p_memsz);
          }
        }
        return 1;
      },
      &search);
  *begin = search.begin;
  *end = search.end;
  return search.end > search.begin;
}

const uint32_t kSession = 0x01020304;

Bytes ListOf(std::initializer_list<Bytes> entries) {
  Bytes all = Le32(static_cast<uint32_t>(entries.size()));
  for (const Bytes& entry : entries) {
    all = Concat({all, Prefixed(entry)});
  }
  return all;
}

class AllocationSweep : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FindCode(QUORIN_LIBRARY_FILE, &heap.codeBegin, &heap.codeEnd));
  }
  void TearDown() override { heap = LibraryHeap{}; }

  static void Serve() {
    PlatformDouble& platform = PlatformDouble::Get();
    platform.Reset();
    platform.RespondTo(8, 0, Le32(kSession));
    platform.RespondTo(4, 0, ListOf({Filled(20, 1), Filled(20, 2), Filled(20, 3)}));
    platform.RespondTo(28, 0, Prefixed(Filled(48, 5)));
    platform.RespondTo(9, 0);
  }

  // One session of exports with the failAt-th allocation failing: the results of the exports
  // that ran, up to the first that did not answer 0.
  static std::vector<int32_t> Session(long failAt) {
    Serve();
    heap.allocations = 0;
    heap.failAt = failAt;
    heap.liveCount = 0;
    heap.armed = true;
    UnsignedCharBuffer* output = nullptr;
    BufferList* ids = nullptr;
    uint32_t session = 0;
    const Bytes key = Filled(16, 7);
    const Bytes iv = Filled(16, 8);
    const Bytes plain = Filled(32, 9);
    const std::vector<std::function<int32_t()>> steps = {
        [&] { return Util_quorin_UnsignedCharBufferAlloc(&output); },
        [&] { return Util_quorin_ListAlloc(&ids); },
        [&] { return Quorin_SessionOpen(0, &session); },
        [&] { return Tavo_quorin_GetDeviceIDs(session, ids); },
        [&] {
          return Quorin_AES_Encrypt(session, key.data(), 16, iv.data(), 16, plain.data(), 32, 0,
                                    output);
        },
        [&] { return Quorin_SessionClose(session); },
    };
    std::vector<int32_t> results;
    for (const auto& step : steps) {
      results.push_back(step());
      if (results.back() != 0) {
        break;
      }
    }
    if (ids != nullptr) {
      Util_quorin_ListFree(ids);
    }
    if (output != nullptr) {
      Util_quorin_UnsignedCharBufferFree(output);
    }
    heap.armed = false;
    return results;
  }
};

TEST_F(AllocationSweep, EachFailedAllocationIsNoMemoryAndLeavesNothingBehind) {
  const std::vector<int32_t> whole = Session(0);
  ASSERT_EQ(whole, std::vector<int32_t>(6, 0));
  const long allocations = heap.allocations;
  ASSERT_GT(allocations, 4);
  RecordProperty("allocations", static_cast<int>(allocations));
  EXPECT_EQ(heap.liveCount, 0u);
  for (long failAt = 1; failAt <= allocations; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(allocations));
    const std::vector<int32_t> results = Session(failAt);
    ASSERT_FALSE(results.empty());
    // Every export but the last answered 0; the last one -2, or 0 when it did without.
    for (size_t i = 0; i + 1 < results.size(); ++i) {
      EXPECT_EQ(results[i], 0) << "export " << i;
    }
    EXPECT_TRUE(results.back() == -2 || (results.back() == 0 && results.size() == whole.size()))
        << "export " << results.size() - 1 << " answered " << results.back();
    EXPECT_EQ(heap.liveCount, 0u) << "blocks of the library left after the caller released all";
  }
}

}  // namespace
}  // namespace quorin::test
