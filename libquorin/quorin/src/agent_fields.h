// The DRM agent family's private field operations: the exported Util_quorin_* field operations
// under the agent family's own names and source file. quorin_BufferWriteData serves 32-bit
// fields only and always writes 4 bytes.
#ifndef QUORIN_SRC_AGENT_FIELDS_H_
#define QUORIN_SRC_AGENT_FIELDS_H_

#include <cstdint>

#include "quorin_transport.h"
#include "quorin_types.h"

namespace quorin::agent {

int32_t quorin_BufferWriteLengthData(TransportBuffer* buffer, uint32_t length, const void* data);
int32_t quorin_BufferWriteData(TransportBuffer* buffer, const void* data);
int32_t quorin_BufferReadData(TransportBuffer* buffer, uint32_t length, void* destination);
int32_t quorin_UnsignedCharBufferRead(TransportBuffer* buffer, UnsignedCharBuffer* target);
int32_t quorin_ListRead(TransportBuffer* buffer, BufferList* list);

}  // namespace quorin::agent

#endif  // QUORIN_SRC_AGENT_FIELDS_H_
