// Memory handed out while a reply is decoded, valid until it is released as a whole.
#ifndef QUORIN_PLATFORM_ONCRPC_DECODE_MEMORY_H_
#define QUORIN_PLATFORM_ONCRPC_DECODE_MEMORY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quorin::oncrpc {

// Memory handed out while a reply is decoded. The first block is part of the client, so the
// lists of ordinary replies cost no allocation; larger demands are met from the heap.
class DecodeMemory {
 public:
  void* Allocate(uint32_t size) {
    // Rounding up must not wrap a 32-bit size_t into a block that reserves nothing.
    if (size_t{size} > SIZE_MAX - (kAlign - 1)) {
      return nullptr;
    }
    const size_t rounded = (size_t{size} + kAlign - 1) / kAlign * kAlign;
    if (rounded <= sizeof(inline_) - used_) {
      void* block = reinterpret_cast<std::byte*>(inline_.data()) + used_;
      used_ += rounded;
      return block;
    }
    std::unique_ptr<void, Deleter> block(std::malloc(rounded == 0 ? kAlign : rounded));
    if (block == nullptr) {
      return nullptr;
    }
    overflow_.push_back(std::move(block));
    return overflow_.back().get();
  }
  void Release() {
    used_ = 0;
    if (!overflow_.empty()) {
      overflow_.clear();
    }
  }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  struct Deleter {
    void operator()(void* block) const { std::free(block); }
  };
  std::array<std::max_align_t, size_t{20} * 1024 / sizeof(std::max_align_t)> inline_;
  size_t used_ = 0;
  std::vector<std::unique_ptr<void, Deleter>> overflow_;
};

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_DECODE_MEMORY_H_
