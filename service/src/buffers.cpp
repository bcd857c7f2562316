#include "buffers.h"

#include <algorithm>
#include <cstring>

namespace quorind {

uint32_t BufferStore::Allocate(uint32_t size, Clock::time_point now) {
  if (size > limits_.maxBuffer) {
    return 0;
  }
  return Create(size, now);
}

uint32_t BufferStore::Adopt(ByteView contents, Clock::time_point now) {
  const uint32_t handle = Create(contents.size(), now);
  if (handle != 0) {
    std::memcpy(buffers_.at(handle).bytes.data(), contents.data(), contents.size());
  }
  return handle;
}

void BufferStore::Free(uint32_t handle) {
  auto buffer = buffers_.find(handle);
  if (buffer != buffers_.end()) {
    Erase(buffer);
  }
}

uint32_t BufferStore::Write(uint32_t handle, uint32_t offset, ByteView bytes,
                            Clock::time_point now) {
  Buffer* buffer = Touch(handle, now);
  if (buffer == nullptr || bytes.empty() || offset > buffer->bytes.size() ||
      bytes.size() > buffer->bytes.size() - offset) {
    return 0;
  }
  std::memcpy(buffer->bytes.data() + offset, bytes.data(), bytes.size());
  return static_cast<uint32_t>(bytes.size());
}

ByteView BufferStore::Read(uint32_t handle, uint32_t offset, uint32_t length,
                           Clock::time_point now) {
  Buffer* buffer = Touch(handle, now);
  if (buffer == nullptr || offset >= buffer->bytes.size()) {
    return {};
  }
  const size_t count = std::min<size_t>(length, buffer->bytes.size() - offset);
  return buffer->bytes.view().subspan(offset, count);
}

const SecretBytes* BufferStore::Find(uint32_t handle, Clock::time_point now) {
  Buffer* buffer = Touch(handle, now);
  return buffer == nullptr ? nullptr : &buffer->bytes;
}

size_t BufferStore::Reclaim(Clock::time_point now) {
  size_t reclaimed = 0;
  for (auto buffer = buffers_.begin(); buffer != buffers_.end();) {
    auto next = std::next(buffer);
    if (now - buffer->second.lastUsed >= limits_.idleLifetime) {
      Erase(buffer);
      ++reclaimed;
    }
    buffer = next;
  }
  return reclaimed;
}

uint32_t BufferStore::Create(size_t size, Clock::time_point now) {
  if (size == 0 || size > UINT32_MAX || buffers_.size() >= limits_.maxBuffers ||
      size > limits_.totalBudget - bytesInUse_) {
    return 0;
  }
  const uint32_t handle = NextHandle();
  buffers_.emplace(handle, Buffer{SecretBytes(size), now});
  bytesInUse_ += size;
  return handle;
}

BufferStore::Buffer* BufferStore::Touch(uint32_t handle, Clock::time_point now) {
  auto buffer = buffers_.find(handle);
  if (buffer == buffers_.end()) {
    return nullptr;
  }
  buffer->second.lastUsed = now;
  return &buffer->second;
}

// Handles count up and skip 0 and any still in use, so a freed handle comes back only after
// four billion allocations and never while its buffer lives.
uint32_t BufferStore::NextHandle() {
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || buffers_.contains(lastHandle_));
  return lastHandle_;
}

void BufferStore::Erase(std::map<uint32_t, Buffer>::iterator buffer) {
  bytesInUse_ -= buffer->second.bytes.size();
  buffers_.erase(buffer);
}

}  // namespace quorind
