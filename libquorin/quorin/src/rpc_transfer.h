// What the transport needs of the RPC stubs beyond their exported results.
#ifndef QUORIN_SRC_RPC_TRANSFER_H_
#define QUORIN_SRC_RPC_TRANSFER_H_

#include <cstdint>

namespace quorin {

// Procedure 4, as quorin_RpcBufferWrite runs it: *answer receives the service's result (0 when
// none came). True when the answer arrived: the service then holds the bytes, whatever the
// answer says, while without it the service may never have seen them.
bool RpcBufferWriteAnswered(uint32_t handle, const void* data, uint32_t length, uint32_t offset,
                            uint32_t* answer);

}  // namespace quorin

#endif  // QUORIN_SRC_RPC_TRANSFER_H_
