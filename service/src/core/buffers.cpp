#include "buffers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto.h"

namespace quorind {

namespace {

uint64_t PercentOf(uint64_t whole, uint32_t percent) { return whole * percent / 100; }

}  // namespace

BufferStore::BufferStore(const BufferLimits& limits)
    : limits_(limits),
      connectionBudget_(PercentOf(limits.totalBudget, limits.connectionSharePercent)),
      connectionBuffers_(
          std::max<size_t>(1, PercentOf(limits.maxBuffers, limits.connectionSharePercent))),
      count_(limits.maxBuffers,
             std::max<uint64_t>(connectionBuffers_,
                                PercentOf(limits.maxBuffers, limits.uidSharePercent))),
      bytes_(limits.totalBudget,
             std::max(connectionBudget_, PercentOf(limits.totalBudget, limits.uidSharePercent))) {}

BufferStore::Allocation BufferStore::Allocate(const Owner& owner, uint32_t size,
                                              Clock::time_point now) {
  if (size > limits_.maxBuffer) {
    return {0, Limit::kBufferSize, {}};
  }
  const MutexLock lock(mutex_);
  if (Allocation refused = Check(owner, size); refused.refused != Limit::kNone) {
    return refused;
  }
  return Insert(owner, SecretBytes(size), 0, now);
}

BufferStore::Allocation BufferStore::Adopt(const Owner& owner, SecretBytes contents,
                                           Clock::time_point now) {
  if (contents.size() > UINT32_MAX) {
    return {0, Limit::kBufferSize, {}};
  }
  const MutexLock lock(mutex_);
  if (Allocation refused = Check(owner, contents.size()); refused.refused != Limit::kNone) {
    return refused;
  }
  const size_t size = contents.size();
  return Insert(owner, std::move(contents), size, now);
}

void BufferStore::Free(const Owner& owner, uint32_t handle) {
  const MutexLock lock(mutex_);
  auto buffer = buffers_.find(handle);
  if (buffer != buffers_.end() && HolderOf(buffer->second.owner) == HolderOf(owner)) {
    Erase(buffer);
  }
}

uint32_t BufferStore::Write(const Owner& owner, uint32_t handle, uint32_t offset, ByteView bytes,
                            Clock::time_point now) {
  const MutexLock lock(mutex_);
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr || bytes.empty() || offset > buffer->bytes->size() ||
      bytes.size() > buffer->bytes->size() - offset) {
    return 0;
  }
  CoverUnwritten(*buffer, offset);
  std::memcpy(buffer->bytes->data() + offset, bytes.data(), bytes.size());
  buffer->written = std::max(buffer->written, offset + bytes.size());
  return static_cast<uint32_t>(bytes.size());
}

BufferBytes BufferStore::Read(const Owner& owner, uint32_t handle, uint32_t offset, uint32_t length,
                              Clock::time_point now) {
  const MutexLock lock(mutex_);
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr || offset >= buffer->bytes->size()) {
    return {};
  }
  const size_t count = std::min<size_t>(length, buffer->bytes->size() - offset);
  CoverUnwritten(*buffer, offset + count);
  return {buffer->bytes, buffer->bytes->view().subspan(offset, count)};
}

BufferBytes BufferStore::Contents(const Owner& owner, uint32_t handle, Clock::time_point now) {
  const MutexLock lock(mutex_);
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr) {
    return {};
  }
  CoverUnwritten(*buffer, buffer->bytes->size());
  return {buffer->bytes, buffer->bytes->view()};
}

void BufferStore::Release(uint64_t connection) {
  const MutexLock lock(mutex_);
  const Holder holder{0, connection};
  if (usage_.contains(connection)) {
    EraseIf([&holder](const Buffer& buffer) { return HolderOf(buffer.owner) == holder; });
  }
}

void BufferStore::Leave(const Owner& process, Clock::time_point now) {
  const MutexLock lock(mutex_);
  const Holder holder = HolderOf(process);
  try {
    graceEnds_[holder] = now + limits_.processGrace;
  } catch (const std::bad_alloc&) {
    // No room to wait for it: its buffers go now, as a connection's would.
    EraseIf([&holder](const Buffer& buffer) { return HolderOf(buffer.owner) == holder; });
  }
}

void BufferStore::Return(const Owner& process) {
  const MutexLock lock(mutex_);
  graceEnds_.erase(HolderOf(process));
}

size_t BufferStore::Reclaim(Clock::time_point now) {
  const MutexLock lock(mutex_);
  std::map<Holder, Clock::time_point> passed;  // moved over node by node: nothing allocated
  for (auto left = graceEnds_.begin(); left != graceEnds_.end();) {
    auto next = std::next(left);
    if (left->second <= now) {
      passed.insert(graceEnds_.extract(left));
    }
    left = next;
  }
  return EraseIf([&](const Buffer& buffer) {
    return now - buffer.lastUsed >= limits_.idleLifetime || passed.contains(HolderOf(buffer.owner));
  });
}

size_t BufferStore::count() const {
  const MutexLock lock(mutex_);
  return buffers_.size();
}

uint64_t BufferStore::bytesInUse() const { return bytes_.held(); }

BufferStore::Holder BufferStore::HolderOf(const Owner& owner) {
  if (owner.pid == 0) {
    return {0, owner.connection};
  }
  return {1, (uint64_t{owner.uid} << 32) | owner.pid};
}

// The connection's own share first, then the uid's by the ledgers' rule: count, then bytes.
BufferStore::Allocation BufferStore::Check(const Owner& owner, size_t size) {
  if (size == 0) {
    return {0, Limit::kEmptyBuffer, {}};
  }
  auto usage = usage_.find(owner.connection);
  const Usage held = usage != usage_.end() ? usage->second : Usage{};
  if (held.buffers >= connectionBuffers_) {
    return {0, Limit::kConnectionBuffers, {}};
  }
  if (size > connectionBudget_ - held.bytes) {
    return {0, Limit::kConnectionBytes, {}};
  }
  Allocation refused;
  switch (count_.Take(owner.uid, 1, refused.account)) {
    case ShareLedger::Refusal::kNone:
      break;
    case ShareLedger::Refusal::kUidShare:
      return {0, Limit::kUidBuffers, refused.account};
    case ShareLedger::Refusal::kTotal:
      return {0, Limit::kTotalBuffers, refused.account};
  }
  const ShareLedger::Refusal bytes = bytes_.Take(owner.uid, size, refused.account);
  if (bytes != ShareLedger::Refusal::kNone) {
    count_.Give(owner.uid, 1);
    refused.refused = bytes == ShareLedger::Refusal::kTotal ? Limit::kTotalBytes : Limit::kUidBytes;
  }
  return refused;
}

// Check has counted the buffer against the uid.
BufferStore::Allocation BufferStore::Insert(const Owner& owner, SecretBytes bytes, size_t written,
                                            Clock::time_point now) {
  const size_t size = bytes.size();
  const uint32_t handle = crypto::UnusedRandomId(buffers_);
  if (handle == 0) {
    count_.Give(owner.uid, 1);
    bytes_.Give(owner.uid, size);
    return {0, Limit::kRandom, {}};
  }
  buffers_.emplace(handle,
                   Buffer{owner, std::make_shared<SecretBytes>(std::move(bytes)), written, now});
  Usage& usage = usage_[owner.connection];
  usage.bytes += size;
  ++usage.buffers;
  return {handle, Limit::kNone, {}};
}

BufferStore::Buffer* BufferStore::Touch(const Owner& owner, uint32_t handle,
                                        Clock::time_point now) {
  auto buffer = buffers_.find(handle);
  if (buffer == buffers_.end() || HolderOf(buffer->second.owner) != HolderOf(owner)) {
    return nullptr;
  }
  buffer->second.lastUsed = now;
  return &buffer->second;
}

void BufferStore::CoverUnwritten(Buffer& buffer, size_t end) {
  if (end > buffer.written) {
    std::memset(buffer.bytes->data() + buffer.written, 0, end - buffer.written);
    buffer.written = end;
  }
}

template <typename Predicate>
size_t BufferStore::EraseIf(Predicate drop) {
  size_t erased = 0;
  for (auto buffer = buffers_.begin(); buffer != buffers_.end();) {
    auto next = std::next(buffer);
    if (drop(buffer->second)) {
      Erase(buffer);
      ++erased;
    }
    buffer = next;
  }
  return erased;
}

// The bytes go when the last user of them lets go: a command may still be reading them.
void BufferStore::Erase(Buffers::iterator buffer) {
  const size_t size = buffer->second.bytes->size();
  const Owner& owner = buffer->second.owner;
  auto usage = usage_.find(owner.connection);
  usage->second.bytes -= size;
  if (--usage->second.buffers == 0) {
    usage_.erase(usage);
  }
  count_.Give(owner.uid, 1);
  bytes_.Give(owner.uid, size);
  buffers_.erase(buffer);
}

}  // namespace quorind
