// The buffers through which requests reach the service and responses leave it, by handle.
#ifndef QUORIND_BUFFERS_H_
#define QUORIND_BUFFERS_H_

#include <chrono>
#include <cstdint>
#include <map>

#include "bytes.h"

namespace quorind {

using Clock = std::chrono::steady_clock;

struct BufferLimits {
  uint32_t maxBuffer = 16u << 20;      // largest single buffer
  uint64_t totalBudget = 64ull << 20;  // all buffers together
  size_t maxBuffers = 4096;
  Clock::duration idleLifetime = std::chrono::seconds(60);
};

class BufferStore {
 public:
  explicit BufferStore(const BufferLimits& limits) : limits_(limits) {}

  // A new zero-filled buffer: its handle, or 0 when the size is 0, above the largest buffer, or
  // past the budget.
  uint32_t Allocate(uint32_t size, Clock::time_point now);
  // A buffer that holds a response: as Allocate, but a response may outgrow the largest request.
  uint32_t Adopt(ByteView contents, Clock::time_point now);
  // Unknown handles are ignored.
  void Free(uint32_t handle);
  // Stores bytes at the offset when they lie within the buffer; the count stored, else 0.
  uint32_t Write(uint32_t handle, uint32_t offset, ByteView bytes, Clock::time_point now);
  // min(length, size - offset) bytes from the offset; empty for an unknown handle or an offset
  // at or past the end. Valid until the next change of the store.
  ByteView Read(uint32_t handle, uint32_t offset, uint32_t length, Clock::time_point now);
  // The whole buffer, or null for an unknown handle.
  const SecretBytes* Find(uint32_t handle, Clock::time_point now);
  // Drops every buffer untouched for the idle lifetime; how many.
  size_t Reclaim(Clock::time_point now);

  size_t count() const { return buffers_.size(); }
  uint64_t bytesInUse() const { return bytesInUse_; }

 private:
  struct Buffer {
    SecretBytes bytes;
    Clock::time_point lastUsed;
  };

  uint32_t Create(size_t size, Clock::time_point now);
  Buffer* Touch(uint32_t handle, Clock::time_point now);
  uint32_t NextHandle();
  void Erase(std::map<uint32_t, Buffer>::iterator buffer);

  BufferLimits limits_;
  std::map<uint32_t, Buffer> buffers_;
  uint64_t bytesInUse_ = 0;
  uint32_t lastHandle_ = 0;
};

}  // namespace quorind

#endif  // QUORIND_BUFFERS_H_
