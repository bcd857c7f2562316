// The key operations and the Util_quorin_* helpers: records and the exported field operations.

#include "common_quorin_api.h"

#include "internal.h"
#include "records.h"

extern "C" {

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer** out) {
  return QUORIN_REPORT(quorin::NewByteBuffer(out));
}

QUORIN_EXPORT int32_t Util_quorin_ListAlloc(BufferList** out) {
  return QUORIN_REPORT(quorin::NewList(out));
}

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer* buffer,
                                                            unsigned char** data) {
  return QUORIN_REPORT(quorin::GetData(buffer, data));
}

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer* buffer,
                                                                  int32_t* length) {
  return QUORIN_REPORT(quorin::GetDataLength(buffer, length));
}

QUORIN_EXPORT int32_t Util_quorin_ListGetNumberOfItems(const BufferList* list, int32_t* count) {
  return QUORIN_REPORT(quorin::GetNumberOfItems(list, count));
}

QUORIN_EXPORT int32_t Util_quorin_ListGetItem(const BufferList* list, int32_t index,
                                              UnsignedCharBuffer** item) {
  return QUORIN_REPORT(quorin::GetItem(list, index, item));
}

QUORIN_EXPORT void Util_quorin_UnsignedCharBufferFree(UnsignedCharBuffer* buffer) {
  if (!quorin::FreeByteBuffer(buffer)) {
    QUORIN_LOG_ERROR(__func__);
  }
}

QUORIN_EXPORT void Util_quorin_ListFree(BufferList* list) {
  if (!quorin::FreeList(list)) {
    QUORIN_LOG_ERROR(__func__);
  }
}

QUORIN_EXPORT int32_t Util_quorin_BufferWriteLengthData(TransportBuffer* buffer, uint32_t length,
                                                        const void* data) {
  return QUORIN_REPORT(quorin::WriteLengthPrefixed(buffer, length, data));
}

QUORIN_EXPORT int32_t Util_quorin_BufferWriteData(TransportBuffer* buffer, uint32_t length,
                                                  const void* data) {
  return QUORIN_REPORT(quorin::WriteField(buffer, length, data));
}

QUORIN_EXPORT int32_t Util_quorin_BufferReadData(TransportBuffer* buffer, uint32_t length,
                                                 void* destination) {
  return QUORIN_REPORT(quorin::ReadField(buffer, length, destination));
}

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferRead(TransportBuffer* buffer,
                                                         UnsignedCharBuffer* target) {
  return QUORIN_REPORT(quorin::ReadByteString(buffer, target, Util_quorin_BufferReadData));
}

QUORIN_EXPORT int32_t Util_quorin_ListRead(TransportBuffer* buffer, BufferList* list) {
  return QUORIN_REPORT(quorin::ReadList(buffer, list, Util_quorin_BufferReadData,
                                        Util_quorin_UnsignedCharBufferRead));
}

}  // extern "C"
