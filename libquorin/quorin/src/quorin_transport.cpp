// The client side of the service's buffers. Every transfer starts at a multiple of 1024 and is
// 1024 bytes long, or runs to the buffer's end, so the service sees each buffer as a sequence of
// whole chunks. Small fields gather in the window; whole chunks at a chunk boundary, and a last
// piece that ends the buffer, go straight between the caller's memory and the RPC stubs.

#include "quorin_transport.h"

#include <cstdint>
#include <cstring>

#include "internal.h"
#include "quorin_rpc.h"
#include "rpc_transfer.h"

namespace {

constexpr uint32_t kWindowSize = QUORIN_TRANSPORT_WINDOW_SIZE;
constexpr uint32_t kSlotMask = kWindowSize - 1;

// Hands the bytes from readPos on to the service and counts them as delivered; false when the
// service's answer did not arrive, so that no command runs on a request it may never have had.
bool Deliver(TransportBuffer* buffer, const unsigned char* bytes, uint32_t count) {
  uint32_t answer = 0;  // only its arrival matters: what the service answers is not looked at
  if (!quorin::RpcBufferWriteAnswered(buffer->handle, bytes, count, buffer->readPos, &answer)) {
    return false;
  }
  buffer->readPos += count;
  return true;
}

// Fetches count bytes from writePos on; false when fewer arrived, so that no caller parses
// bytes that never came.
bool Fetch(TransportBuffer* buffer, unsigned char* destination, uint32_t count) {
  if (quorin_RpcBufferRead(buffer->handle, destination, count, buffer->writePos) != count) {
    return false;
  }
  buffer->writePos += count;
  return true;
}

// After a failed transfer the buffer cannot be trusted past it: a response may hold a partial
// chunk in the window, a request may lack bytes the service never received. Every later read or
// write is refused, while the handle stays for quorin_BufferFree.
void Spend(TransportBuffer* buffer) {
  buffer->writePos = buffer->size;
  buffer->readPos = buffer->size;
}

// Spends the buffer whose transfer failed and logs the failure of the caller at its line; the
// result of the failed write or read.
uint32_t FailTransfer(TransportBuffer* buffer, const quorin::CallSite& at) {
  Spend(buffer);
  quorin::LogError(at);
  return 0;
}

bool WindowHoldsBytes(const TransportBuffer* buffer) { return buffer->writePos > buffer->readPos; }

// Adds data to the window after the bytes it holds and returns how many bytes it took, or 0 when
// the window had to go out and did not arrive. A window that fills goes out whole; one that ends
// the buffer goes out as far as it is filled.
uint32_t AppendToWindow(TransportBuffer* buffer, const unsigned char* data, uint32_t length) {
  const uint32_t offset = buffer->writePos & kSlotMask;
  const uint32_t space = kWindowSize - offset;
  const uint32_t taken = length < space ? length : space;
  std::memcpy(buffer->window + offset, data, taken);
  buffer->writePos += taken;
  bool delivered = true;
  if (taken == space) {
    delivered = Deliver(buffer, buffer->window, kWindowSize);
  } else if (buffer->writePos == buffer->size) {
    delivered = Deliver(buffer, buffer->window, offset + taken);
  }
  return delivered ? taken : 0;
}

// Sends what a write still holds once the window is empty: whole chunks straight from the
// caller's data, then a last piece that ends the buffer the same way, or else into the window.
// False when a chunk did not arrive.
bool SendRemaining(TransportBuffer* buffer, const unsigned char* data, uint32_t remaining) {
  for (; remaining >= kWindowSize; data += kWindowSize, remaining -= kWindowSize) {
    buffer->writePos += kWindowSize;
    if (!Deliver(buffer, data, kWindowSize)) {
      return false;
    }
  }
  if (remaining == 0) {
    return true;
  }
  buffer->writePos += remaining;
  if (buffer->writePos == buffer->size) {
    return Deliver(buffer, data, remaining);
  }
  std::memcpy(buffer->window, data, remaining);
  return true;
}

// Takes bytes from the window and returns how many it gave: all that is wanted, or what the
// window holds up to its end.
uint32_t TakeFromWindow(TransportBuffer* buffer, unsigned char* destination, uint32_t length) {
  const uint32_t offset = buffer->readPos & kSlotMask;
  const uint32_t available = kWindowSize - offset;
  const uint32_t taken = length < available ? length : available;
  std::memcpy(destination, buffer->window + offset, taken);
  buffer->readPos += taken;
  return taken;
}

// Fetches what a read still wants once the window is drained: whole chunks straight into the
// destination, then the chunk that holds the rest into the window. False when a transfer came
// short.
bool FetchRemaining(TransportBuffer* buffer, unsigned char* destination, uint32_t remaining) {
  for (; remaining >= kWindowSize; destination += kWindowSize, remaining -= kWindowSize) {
    if (!Fetch(buffer, destination, kWindowSize)) {
      return false;
    }
    buffer->readPos += kWindowSize;
  }
  if (remaining == 0) {
    return true;
  }
  const uint32_t left = buffer->size - buffer->writePos;
  if (!Fetch(buffer, buffer->window, left < kWindowSize ? left : kWindowSize)) {
    return false;
  }
  TakeFromWindow(buffer, destination, remaining);
  return true;
}

}  // namespace

extern "C" {

QUORIN_EXPORT int32_t quorin_BufferAlloc(TransportBuffer* buffer, uint32_t size) {
  buffer->handle = quorin_RpcBufferAlloc(size);
  if (buffer->handle == 0) {
    return QUORIN_ERR_IO;
  }
  buffer->size = size;
  buffer->writePos = 0;
  buffer->readPos = 0;
  return QUORIN_OK;
}

QUORIN_EXPORT uint32_t quorin_BufferWrite(TransportBuffer* buffer, const void* data,
                                          uint32_t length) {
  if (length == 0 || length > buffer->size - buffer->writePos) {
    quorin::LogError(QUORIN_HERE);
    return 0;
  }
  const auto* next = static_cast<const unsigned char*>(data);
  uint32_t remaining = length;
  if (WindowHoldsBytes(buffer)) {
    const uint32_t taken = AppendToWindow(buffer, next, remaining);
    if (taken == 0) {
      return FailTransfer(buffer, QUORIN_HERE);
    }
    next += taken;
    remaining -= taken;
  }
  if (!SendRemaining(buffer, next, remaining)) {
    return FailTransfer(buffer, QUORIN_HERE);
  }
  return length;
}

QUORIN_EXPORT uint32_t quorin_BufferRead(TransportBuffer* buffer, void* data, uint32_t length) {
  if (length == 0 || length > buffer->size - buffer->readPos) {
    quorin::LogError(QUORIN_HERE);
    return 0;
  }
  auto* next = static_cast<unsigned char*>(data);
  uint32_t remaining = length;
  if (WindowHoldsBytes(buffer)) {
    const uint32_t taken = TakeFromWindow(buffer, next, remaining);
    next += taken;
    remaining -= taken;
  }
  if (!FetchRemaining(buffer, next, remaining)) {
    return FailTransfer(buffer, QUORIN_HERE);
  }
  return length;
}

QUORIN_EXPORT void quorin_BufferFree(TransportBuffer* buffer) {
  quorin_RpcBufferFree(buffer->handle);
  buffer->handle = 0;
  buffer->size = 0;
  buffer->writePos = 0;
  buffer->readPos = 0;
}

QUORIN_EXPORT int32_t quorin_Call(const TransportBuffer* request, TransportBuffer* response,
                                  CommandCode command) {
  response->writePos = 0;
  response->readPos = 0;
  return quorin_RpcCall(request->handle, &response->handle, &response->size, command);
}

}  // extern "C"
