#include "buffers.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"

namespace quorind {

BufferStore::BufferStore(const BufferLimits& limits)
    : limits_(limits),
      connectionBudget_(limits.totalBudget * limits.connectionSharePercent / 100),
      connectionBuffers_(
          std::max<size_t>(1, limits.maxBuffers * limits.connectionSharePercent / 100)),
      uidBudget_(std::max(connectionBudget_, limits.totalBudget * limits.uidSharePercent / 100)) {}

BufferStore::Allocation BufferStore::Allocate(const Owner& owner, uint32_t size,
                                              Clock::time_point now) {
  if (size > limits_.maxBuffer) {
    return {0, Limit::kBufferSize};
  }
  const std::lock_guard lock(mutex_);
  if (Limit refused = Check(owner, size); refused != Limit::kNone) {
    return {0, refused};
  }
  return Insert(owner, SecretBytes(size), 0, now);
}

BufferStore::Allocation BufferStore::Adopt(const Owner& owner, SecretBytes contents,
                                           Clock::time_point now) {
  if (contents.size() > UINT32_MAX) {
    return {0, Limit::kBufferSize};
  }
  const std::lock_guard lock(mutex_);
  if (Limit refused = Check(owner, contents.size()); refused != Limit::kNone) {
    return {0, refused};
  }
  const size_t size = contents.size();
  return Insert(owner, std::move(contents), size, now);
}

void BufferStore::Free(const Owner& owner, uint32_t handle) {
  const std::lock_guard lock(mutex_);
  auto buffer = buffers_.find(handle);
  if (buffer != buffers_.end() && buffer->second.owner.connection == owner.connection) {
    Erase(buffer);
  }
}

uint32_t BufferStore::Write(const Owner& owner, uint32_t handle, uint32_t offset, ByteView bytes,
                            Clock::time_point now) {
  const std::lock_guard lock(mutex_);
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
  const std::lock_guard lock(mutex_);
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr || offset >= buffer->bytes->size()) {
    return {};
  }
  const size_t count = std::min<size_t>(length, buffer->bytes->size() - offset);
  CoverUnwritten(*buffer, offset + count);
  return {buffer->bytes, buffer->bytes->view().subspan(offset, count)};
}

BufferBytes BufferStore::Contents(const Owner& owner, uint32_t handle, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr) {
    return {};
  }
  CoverUnwritten(*buffer, buffer->bytes->size());
  return {buffer->bytes, buffer->bytes->view()};
}

void BufferStore::Release(uint64_t connection) {
  const std::lock_guard lock(mutex_);
  if (usage_.contains(connection)) {
    EraseIf([connection](const Buffer& buffer) { return buffer.owner.connection == connection; });
  }
}

size_t BufferStore::Reclaim(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  return EraseIf(
      [&](const Buffer& buffer) { return now - buffer.lastUsed >= limits_.idleLifetime; });
}

size_t BufferStore::count() const {
  const std::lock_guard lock(mutex_);
  return buffers_.size();
}

uint64_t BufferStore::bytesInUse() const {
  const std::lock_guard lock(mutex_);
  return bytesInUse_;
}

Limit BufferStore::Check(const Owner& owner, size_t size) const {
  if (size == 0) {
    return Limit::kEmptyBuffer;
  }
  auto usage = usage_.find(owner.connection);
  const Usage held = usage != usage_.end() ? usage->second : Usage{};
  if (held.buffers >= connectionBuffers_) {
    return Limit::kConnectionBuffers;
  }
  if (size > connectionBudget_ - held.bytes) {
    return Limit::kConnectionBytes;
  }
  if (buffers_.size() >= limits_.maxBuffers) {
    return Limit::kTotalBuffers;
  }
  if (size > limits_.totalBudget - bytesInUse_) {
    return Limit::kTotalBytes;
  }
  auto uid = bytesByUid_.find(owner.uid);
  if (size > uidBudget_ - (uid != bytesByUid_.end() ? uid->second : 0)) {
    return Limit::kUidBytes;
  }
  return Limit::kNone;
}

BufferStore::Allocation BufferStore::Insert(const Owner& owner, SecretBytes bytes, size_t written,
                                            Clock::time_point now) {
  const uint32_t handle = crypto::UnusedRandomId(buffers_);
  if (handle == 0) {
    return {0, Limit::kRandom};
  }
  const size_t size = bytes.size();
  buffers_.emplace(handle,
                   Buffer{owner, std::make_shared<SecretBytes>(std::move(bytes)), written, now});
  Usage& usage = usage_[owner.connection];
  usage.bytes += size;
  ++usage.buffers;
  bytesByUid_[owner.uid] += size;
  bytesInUse_ += size;
  return {handle, Limit::kNone};
}

BufferStore::Buffer* BufferStore::Touch(const Owner& owner, uint32_t handle,
                                        Clock::time_point now) {
  auto buffer = buffers_.find(handle);
  if (buffer == buffers_.end() || buffer->second.owner.connection != owner.connection) {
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
  auto usage = usage_.find(buffer->second.owner.connection);
  usage->second.bytes -= size;
  if (--usage->second.buffers == 0) {
    usage_.erase(usage);
  }
  auto uid = bytesByUid_.find(buffer->second.owner.uid);
  if ((uid->second -= size) == 0) {
    bytesByUid_.erase(uid);
  }
  bytesInUse_ -= size;
  buffers_.erase(buffer);
}

}  // namespace quorind
