#include "buffers.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"

namespace quorind {

BufferStore::BufferStore(const BufferLimits& limits)
    : limits_(limits),
      connectionBudget_(limits.totalBudget * limits.connectionSharePercent / 100),
      connectionBuffers_(
          std::max<size_t>(1, limits.maxBuffers * limits.connectionSharePercent / 100)) {}

BufferStore::Allocation BufferStore::Allocate(Owner owner, uint32_t size, Clock::time_point now) {
  if (size > limits_.maxBuffer) {
    return {0, Limit::kBufferSize};
  }
  if (Limit refused = Check(owner, size); refused != Limit::kNone) {
    return {0, refused};
  }
  return Insert(owner, SecretBytes(size), 0, now);
}

BufferStore::Allocation BufferStore::Adopt(Owner owner, SecretBytes contents,
                                           Clock::time_point now) {
  if (contents.size() > UINT32_MAX) {
    return {0, Limit::kBufferSize};
  }
  if (Limit refused = Check(owner, contents.size()); refused != Limit::kNone) {
    return {0, refused};
  }
  const size_t size = contents.size();
  return Insert(owner, std::move(contents), size, now);
}

void BufferStore::Free(Owner owner, uint32_t handle) {
  auto buffer = buffers_.find(handle);
  if (buffer != buffers_.end() && buffer->second.owner == owner) {
    Erase(buffer);
  }
}

uint32_t BufferStore::Write(Owner owner, uint32_t handle, uint32_t offset, ByteView bytes,
                            Clock::time_point now) {
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr || bytes.empty() || offset > buffer->bytes.size() ||
      bytes.size() > buffer->bytes.size() - offset) {
    return 0;
  }
  CoverUnwritten(*buffer, offset);
  std::memcpy(buffer->bytes.data() + offset, bytes.data(), bytes.size());
  buffer->written = std::max(buffer->written, offset + bytes.size());
  return static_cast<uint32_t>(bytes.size());
}

ByteView BufferStore::Read(Owner owner, uint32_t handle, uint32_t offset, uint32_t length,
                           Clock::time_point now) {
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr || offset >= buffer->bytes.size()) {
    return {};
  }
  const size_t count = std::min<size_t>(length, buffer->bytes.size() - offset);
  CoverUnwritten(*buffer, offset + count);
  return buffer->bytes.view().subspan(offset, count);
}

ByteView BufferStore::Contents(Owner owner, uint32_t handle, Clock::time_point now) {
  Buffer* buffer = Touch(owner, handle, now);
  if (buffer == nullptr) {
    return {};
  }
  CoverUnwritten(*buffer, buffer->bytes.size());
  return buffer->bytes.view();
}

void BufferStore::Release(Owner owner) {
  if (usage_.contains(owner)) {
    EraseIf([owner](const Buffer& buffer) { return buffer.owner == owner; });
  }
}

size_t BufferStore::Reclaim(Clock::time_point now) {
  return EraseIf(
      [&](const Buffer& buffer) { return now - buffer.lastUsed >= limits_.idleLifetime; });
}

Limit BufferStore::Check(Owner owner, size_t size) const {
  if (size == 0) {
    return Limit::kEmptyBuffer;
  }
  auto usage = usage_.find(owner);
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
  return Limit::kNone;
}

BufferStore::Allocation BufferStore::Insert(Owner owner, SecretBytes bytes, size_t written,
                                            Clock::time_point now) {
  const uint32_t handle = crypto::UnusedRandomId(buffers_);
  if (handle == 0) {
    return {0, Limit::kRandom};
  }
  const size_t size = bytes.size();
  buffers_.emplace(handle, Buffer{owner, std::move(bytes), written, now});
  Usage& usage = usage_[owner];
  usage.bytes += size;
  ++usage.buffers;
  bytesInUse_ += size;
  return {handle, Limit::kNone};
}

BufferStore::Buffer* BufferStore::Touch(Owner owner, uint32_t handle, Clock::time_point now) {
  auto buffer = buffers_.find(handle);
  if (buffer == buffers_.end() || buffer->second.owner != owner) {
    return nullptr;
  }
  buffer->second.lastUsed = now;
  return &buffer->second;
}

void BufferStore::CoverUnwritten(Buffer& buffer, size_t end) {
  if (end > buffer.written) {
    std::memset(buffer.bytes.data() + buffer.written, 0, end - buffer.written);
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

void BufferStore::Erase(Buffers::iterator buffer) {
  const size_t size = buffer->second.bytes.size();
  auto usage = usage_.find(buffer->second.owner);
  usage->second.bytes -= size;
  if (--usage->second.buffers == 0) {
    usage_.erase(usage);
  }
  bytesInUse_ -= size;
  buffers_.erase(buffer);
}

}  // namespace quorind
