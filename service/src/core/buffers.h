// The buffers through which requests reach the service and responses leave it, by handle. Each
// buffer belongs to one connection: to every other connection its handle is unknown.
#ifndef QUORIND_BUFFERS_H_
#define QUORIND_BUFFERS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "bytes.h"
#include "limit.h"

namespace quorind {

struct BufferLimits {
  uint32_t maxBuffer = 16u << 20;      // largest single buffer
  uint64_t totalBudget = 64ull << 20;  // all buffers together
  size_t maxBuffers = 4096;
  uint32_t connectionSharePercent = 25;  // of the budget and of the count, for one connection
  Clock::duration idleLifetime = std::chrono::seconds(60);
};

class BufferStore {
 public:
  using Owner = uint64_t;  // the connection

  struct Allocation {
    uint32_t handle = 0;  // 0 when refused
    Limit refused = Limit::kNone;
  };

  explicit BufferStore(const BufferLimits& limits);

  // A new buffer that reads as zeros until written, with a random handle.
  Allocation Allocate(Owner owner, uint32_t size, Clock::time_point now);
  // A buffer that takes over a response: as Allocate, but a response may outgrow the largest
  // request. The contents are dropped (and so wiped) when refused.
  Allocation Adopt(Owner owner, SecretBytes contents, Clock::time_point now);
  // Handles unknown to the owner are ignored.
  void Free(Owner owner, uint32_t handle);
  // Stores bytes at the offset when they lie within the buffer; the count stored, else 0.
  uint32_t Write(Owner owner, uint32_t handle, uint32_t offset, ByteView bytes,
                 Clock::time_point now);
  // min(length, size - offset) bytes from the offset; empty for a handle unknown to the owner or
  // an offset at or past the end. Valid until the next change of the store.
  ByteView Read(Owner owner, uint32_t handle, uint32_t offset, uint32_t length,
                Clock::time_point now);
  // The whole buffer, or empty for a handle unknown to the owner.
  ByteView Contents(Owner owner, uint32_t handle, Clock::time_point now);
  // Drops every buffer of the owner.
  void Release(Owner owner);
  // Drops every buffer untouched for the idle lifetime; how many.
  size_t Reclaim(Clock::time_point now);

  size_t count() const { return buffers_.size(); }
  uint64_t bytesInUse() const { return bytesInUse_; }
  uint64_t connectionBudget() const { return connectionBudget_; }
  size_t connectionBuffers() const { return connectionBuffers_; }
  const BufferLimits& limits() const { return limits_; }

 private:
  struct Buffer {
    Owner owner;
    SecretBytes bytes;
    size_t written;  // bytes from the start that hold what a client or command put there
    Clock::time_point lastUsed;
  };
  struct Usage {
    uint64_t bytes = 0;
    size_t buffers = 0;
  };
  using Buffers = std::map<uint32_t, Buffer>;

  Limit Check(Owner owner, size_t size) const;
  Allocation Insert(Owner owner, SecretBytes bytes, size_t written, Clock::time_point now);
  Buffer* Touch(Owner owner, uint32_t handle, Clock::time_point now);
  // Zeros the bytes up to the end that nobody wrote, so that no earlier heap contents show.
  static void CoverUnwritten(Buffer& buffer, size_t end);
  template <typename Predicate>
  size_t EraseIf(Predicate drop);
  void Erase(Buffers::iterator buffer);

  BufferLimits limits_;
  uint64_t connectionBudget_;
  size_t connectionBuffers_;
  Buffers buffers_;
  std::unordered_map<Owner, Usage> usage_;
  uint64_t bytesInUse_ = 0;
};

}  // namespace quorind

#endif  // QUORIND_BUFFERS_H_
