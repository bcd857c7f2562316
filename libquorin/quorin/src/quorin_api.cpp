// The DRM agent family: the Tavo_quorin_* helpers and the family's private field operations.

#include "quorin_api.h"

#include "agent_fields.h"
#include "internal.h"
#include "records.h"

namespace quorin::agent {

int32_t quorin_BufferWriteLengthData(TransportBuffer* buffer, uint32_t length, const void* data) {
  return QUORIN_REPORT(WriteLengthPrefixed(buffer, length, data));
}

int32_t quorin_BufferWriteData(TransportBuffer* buffer, const void* data) {
  return QUORIN_REPORT(WriteField(buffer, sizeof(uint32_t), data));
}

int32_t quorin_BufferReadData(TransportBuffer* buffer, uint32_t length, void* destination) {
  return QUORIN_REPORT(ReadField(buffer, length, destination));
}

int32_t quorin_UnsignedCharBufferRead(TransportBuffer* buffer, UnsignedCharBuffer* target) {
  return QUORIN_REPORT(ReadByteString(buffer, target, quorin_BufferReadData));
}

int32_t quorin_ListRead(TransportBuffer* buffer, BufferList* list) {
  return QUORIN_REPORT(
      ReadList(buffer, list, quorin_BufferReadData, quorin_UnsignedCharBufferRead));
}

}  // namespace quorin::agent

extern "C" {

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer** out) {
  return QUORIN_REPORT(quorin::NewByteBuffer(out));
}

QUORIN_EXPORT int32_t Tavo_quorin_ListAlloc(BufferList** out) {
  return QUORIN_REPORT(quorin::NewList(out));
}

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer* buffer,
                                                            unsigned char** data) {
  return QUORIN_REPORT(quorin::GetData(buffer, data));
}

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer* buffer,
                                                                  int32_t* length) {
  return QUORIN_REPORT(quorin::GetDataLength(buffer, length));
}

QUORIN_EXPORT int32_t Tavo_quorin_ListGetNumberOfItems(const BufferList* list, int32_t* count) {
  return QUORIN_REPORT(quorin::GetNumberOfItems(list, count));
}

QUORIN_EXPORT int32_t Tavo_quorin_ListGetItem(const BufferList* list, int32_t index,
                                              UnsignedCharBuffer** item) {
  return QUORIN_REPORT(quorin::GetItem(list, index, item));
}

QUORIN_EXPORT void Tavo_quorin_UnsignedCharBufferFree(UnsignedCharBuffer* buffer) {
  if (!quorin::FreeByteBuffer(buffer)) {
    QUORIN_LOG_ERROR(__func__);
  }
}

QUORIN_EXPORT void Tavo_quorin_ListFree(BufferList* list) {
  if (!quorin::FreeList(list)) {
    QUORIN_LOG_ERROR(__func__);
  }
}

}  // extern "C"
