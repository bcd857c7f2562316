// The buffers through which requests reach the service and responses leave it, by handle.
//
// A buffer belongs to the client process that made it (its uid and pid) across the process's
// connections, when the transport knows the pid (AF_UNIX): a process that re-opens its connection
// in the middle of an operation finds its buffers on the new one. Once no connection of the
// process is left they stay for a grace of 5 seconds (BufferLimits::processGrace; the reclaim
// runs every few seconds, so they go within about twice that). When the pid is unknown (TCP) a
// buffer belongs to its connection and goes with it. To every other client its handle is unknown.
// Buffers untouched for 60 s are reclaimed whoever holds them.
//
// Counts and bytes are shared by the rule of share_ledger.h per uid, and the connection that made
// a buffer (or ran the call of a response) counts it against a share of its own, so that one
// connection cannot take all of its user's part. Thread-safe: the serving loops and the command
// workers use it side by side.
#ifndef QUORIND_BUFFERS_H_
#define QUORIND_BUFFERS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "bytes.h"
#include "client.h"
#include "limit.h"
#include "mutex.h"
#include "share_ledger.h"
#include "thread_annotations.h"

namespace quorind {

struct BufferLimits {
  uint32_t maxBuffer = 16u << 20;      // largest single buffer
  uint64_t totalBudget = 64ull << 20;  // all buffers together
  size_t maxBuffers = 4096;
  uint32_t connectionSharePercent = 25;  // of the budget and of the count, for one connection
  uint32_t uidSharePercent = 50;         // of the budget and of the count, for one uid
  Clock::duration idleLifetime = std::chrono::seconds(60);
  // How long a process's buffers wait for it once its last connection has closed.
  Clock::duration processGrace = std::chrono::seconds(5);
};

// Bytes of a buffer, kept alive while they are used outside the store's lock; keep is null for a
// handle that the client does not hold.
struct BufferBytes {
  std::shared_ptr<const SecretBytes> keep;
  ByteView bytes;
};

class BufferStore {
 public:
  using Owner = Client;

  struct Allocation {
    uint32_t handle = 0;  // 0 when refused
    Limit refused = Limit::kNone;
    ShareLedger::Account account;  // for a refusal by a uid's share or the total
  };

  explicit BufferStore(const BufferLimits& limits);

  // A new buffer that reads as zeros until written, with a random handle.
  Allocation Allocate(const Owner& owner, uint32_t size, Clock::time_point now) EXCLUDES(mutex_);
  // A buffer that takes over a response: as Allocate, but a response may outgrow the largest
  // request. The contents are dropped (and so wiped) when refused.
  Allocation Adopt(const Owner& owner, SecretBytes contents, Clock::time_point now)
      EXCLUDES(mutex_);
  // Handles unknown to the owner are ignored.
  void Free(const Owner& owner, uint32_t handle) EXCLUDES(mutex_);
  // Stores bytes at the offset when they lie within the buffer; the count stored, else 0.
  uint32_t Write(const Owner& owner, uint32_t handle, uint32_t offset, ByteView bytes,
                 Clock::time_point now) EXCLUDES(mutex_);
  // min(length, size - offset) bytes from the offset; empty for a handle unknown to the owner or
  // an offset at or past the end.
  BufferBytes Read(const Owner& owner, uint32_t handle, uint32_t offset, uint32_t length,
                   Clock::time_point now) EXCLUDES(mutex_);
  // The whole buffer, or keep null for a handle unknown to the owner.
  BufferBytes Contents(const Owner& owner, uint32_t handle, Clock::time_point now) EXCLUDES(mutex_);
  // Drops every buffer that the connection holds (those of a client whose pid is unknown).
  void Release(uint64_t connection) EXCLUDES(mutex_);
  // The last connection of the client's process has closed: its buffers go once the grace has
  // passed (see Reclaim), unless Return comes first; at once when the heap has no room to note
  // the grace. Throws nothing.
  void Leave(const Owner& process, Clock::time_point now) EXCLUDES(mutex_);
  // A connection of the client's process has opened: its buffers stay.
  void Return(const Owner& process) EXCLUDES(mutex_);
  // Drops every buffer untouched for the idle lifetime and those of processes whose grace has
  // passed; how many.
  size_t Reclaim(Clock::time_point now) EXCLUDES(mutex_);

  size_t count() const EXCLUDES(mutex_);
  uint64_t bytesInUse() const EXCLUDES(mutex_);
  uint64_t connectionBudget() const { return connectionBudget_; }
  size_t connectionBuffers() const { return connectionBuffers_; }
  const ShareLedger& countLedger() const { return count_; }
  const ShareLedger& bytesLedger() const { return bytes_; }
  const BufferLimits& limits() const { return limits_; }

 private:
  // {0, connection} for a client whose pid is unknown, {1, uid << 32 | pid} for a process.
  using Holder = std::pair<uint64_t, uint64_t>;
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

  static Holder HolderOf(const Owner& owner);
  Allocation Check(const Owner& owner, size_t size) REQUIRES(mutex_);
  Allocation Insert(const Owner& owner, SecretBytes bytes, size_t written, Clock::time_point now)
      REQUIRES(mutex_);
  Buffer* Touch(const Owner& owner, uint32_t handle, Clock::time_point now) REQUIRES(mutex_);
  // Zeros the bytes up to the end that nobody wrote, so that no earlier heap contents show.
  static void CoverUnwritten(Buffer& buffer, size_t end);
  template <typename Predicate>
  size_t EraseIf(Predicate drop) REQUIRES(mutex_);
  void Erase(Buffers::iterator buffer) REQUIRES(mutex_);

  const BufferLimits limits_;
  const uint64_t connectionBudget_;
  const size_t connectionBuffers_;
  // Taken under mutex_ (the ledgers' own locks come after it).
  ShareLedger count_;
  ShareLedger bytes_;
  mutable Mutex mutex_;
  Buffers buffers_ GUARDED_BY(mutex_);
  std::map<uint64_t, Usage> usage_ GUARDED_BY(mutex_);  // by the connection that made them
  std::map<Holder, Clock::time_point> graceEnds_ GUARDED_BY(mutex_);  // processes that left
};

}  // namespace quorind

#endif  // QUORIND_BUFFERS_H_
