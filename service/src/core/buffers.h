// The buffers through which requests reach the service and responses leave it, by handle. Each
// buffer belongs to one connection: to every other connection its handle is unknown. Thread-safe:
// the serving loops and the command workers use it side by side.
#ifndef QUORIND_BUFFERS_H_
#define QUORIND_BUFFERS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "bytes.h"
#include "client.h"
#include "limit.h"

namespace quorind {

struct BufferLimits {
  uint32_t maxBuffer = 16u << 20;      // largest single buffer
  uint64_t totalBudget = 64ull << 20;  // all buffers together
  size_t maxBuffers = 4096;
  uint32_t connectionSharePercent = 25;  // of the budget and of the count, for one connection
  uint32_t uidSharePercent = 50;         // of the budget, for all connections of one uid
  Clock::duration idleLifetime = std::chrono::seconds(60);
};

// Bytes of a buffer, kept alive while they are used outside the store's lock.
struct BufferBytes {
  std::shared_ptr<const SecretBytes> keep;
  ByteView bytes;
};

class BufferStore {
 public:
  using Owner = Client;  // the connection owns; its uid's share counts too

  struct Allocation {
    uint32_t handle = 0;  // 0 when refused
    Limit refused = Limit::kNone;
  };

  explicit BufferStore(const BufferLimits& limits);

  // A new buffer that reads as zeros until written, with a random handle.
  Allocation Allocate(const Owner& owner, uint32_t size, Clock::time_point now);
  // A buffer that takes over a response: as Allocate, but a response may outgrow the largest
  // request. The contents are dropped (and so wiped) when refused.
  Allocation Adopt(const Owner& owner, SecretBytes contents, Clock::time_point now);
  // Handles unknown to the owner are ignored.
  void Free(const Owner& owner, uint32_t handle);
  // Stores bytes at the offset when they lie within the buffer; the count stored, else 0.
  uint32_t Write(const Owner& owner, uint32_t handle, uint32_t offset, ByteView bytes,
                 Clock::time_point now);
  // min(length, size - offset) bytes from the offset; empty for a handle unknown to the owner or
  // an offset at or past the end.
  BufferBytes Read(const Owner& owner, uint32_t handle, uint32_t offset, uint32_t length,
                   Clock::time_point now);
  // The whole buffer, or empty for a handle unknown to the owner.
  BufferBytes Contents(const Owner& owner, uint32_t handle, Clock::time_point now);
  // Drops every buffer of the connection.
  void Release(uint64_t connection);
  // Drops every buffer untouched for the idle lifetime; how many.
  size_t Reclaim(Clock::time_point now);

  size_t count() const;
  uint64_t bytesInUse() const;
  uint64_t connectionBudget() const { return connectionBudget_; }
  size_t connectionBuffers() const { return connectionBuffers_; }
  uint64_t uidBudget() const { return uidBudget_; }
  const BufferLimits& limits() const { return limits_; }

 private:
  struct Buffer {
    Owner owner;
    std::shared_ptr<SecretBytes> bytes;
    size_t written;  // bytes from the start that hold what a client or command put there
    Clock::time_point lastUsed;
  };
  struct Usage {
    uint64_t bytes = 0;
    size_t buffers = 0;
  };
  using Buffers = std::map<uint32_t, Buffer>;

  Limit Check(const Owner& owner, size_t size) const;
  Allocation Insert(const Owner& owner, SecretBytes bytes, size_t written, Clock::time_point now);
  Buffer* Touch(const Owner& owner, uint32_t handle, Clock::time_point now);
  // Zeros the bytes up to the end that nobody wrote, so that no earlier heap contents show.
  static void CoverUnwritten(Buffer& buffer, size_t end);
  template <typename Predicate>
  size_t EraseIf(Predicate drop);
  void Erase(Buffers::iterator buffer);

  BufferLimits limits_;
  uint64_t connectionBudget_;
  size_t connectionBuffers_;
  uint64_t uidBudget_;
  mutable std::mutex mutex_;
  Buffers buffers_;
  std::unordered_map<uint64_t, Usage> usage_;  // by connection
  std::unordered_map<uint32_t, uint64_t> bytesByUid_;
  uint64_t bytesInUse_ = 0;
};

}  // namespace quorind

#endif  // QUORIND_BUFFERS_H_
