/*
 * quorin_rpc.h - client stubs of the key-control service's ONC RPC program.
 *
 * Include the header and link with libquorin:
 *
 *     #include <quorin/quorin_rpc.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * Each stub is one procedure of program QUORIN_RPC_PROG, version
 * QUORIN_RPC_VERS (quorin_protocol.h); the transport of quorin_transport.h is
 * built on them. A caller needs them to ping the service, or to reach its
 * buffers without a TransportBuffer.
 *
 * Each stub is one synchronous call. A failed call start, argument send or
 * result receive is logged and the stub carries on; a rejected or failed
 * reply is printed on standard output and the stub carries on. When no
 * client can be looked up, or a reply cannot be finished, the stub prints a
 * diagnostic and ends the process with exit status 1 (quorin_RpcNull
 * excepted; when that happens on a host: quorin_types.h). A call of which
 * nothing could be sent is retried a bounded number of times; then the stub
 * returns its starting value (0, or -1 for a status). A call that went out is
 * never sent again: when its reply does not come, it fails through the
 * rejected-reply path.
 *
 * EXAMPLES
 *
 * See whether the service answers, without ending the process when it
 * cannot be found:
 *
 *     if (quorin_RpcNull() != 1) fputs("no key-control service\n", stderr);
 *
 * SEE ALSO
 *
 * quorin_transport.h(3), quorin_protocol.h(3), quorin_types.h(3) for what
 * ends the process, and the reference (docs/reference.md in the sources,
 * installed in share/doc/quorin/ or /usr/share/doc/libquorin-dev/).
 */
#ifndef QUORIN_RPC_H_
#define QUORIN_RPC_H_

#include "quorin_protocol.h"
#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* quorin_RpcNull pings the service: 1 when it answered, 0 otherwise (with
 * " ERR" diagnostics on standard output). Never ends the process. */
QUORIN_EXPORT int32_t quorin_RpcNull(void);

/* quorin_RpcBufferAlloc has the service create a buffer of size bytes
 * (procedure 1) and returns its handle, or 0 when none was received. */
QUORIN_EXPORT uint32_t quorin_RpcBufferAlloc(uint32_t size);

/* quorin_RpcBufferFree has the service release the buffer of handle
 * (procedure 2). */
QUORIN_EXPORT void quorin_RpcBufferFree(uint32_t handle);

/* quorin_RpcBufferRead fetches up to length bytes of the buffer of handle,
 * from offset, into destination (procedure 3) and returns the count stored.
 * A reply that claims more than length bytes, or whose bytes did not arrive,
 * stores nothing and gives 0. */
QUORIN_EXPORT uint32_t quorin_RpcBufferRead(uint32_t handle, void *destination, uint32_t length,
                                            uint32_t offset);

/* quorin_RpcBufferWrite stores length bytes of data at offset in the buffer
 * of handle (procedure 4) and returns the service's result: the count stored,
 * or 0 when none was received. */
QUORIN_EXPORT uint32_t quorin_RpcBufferWrite(uint32_t handle, const void *data, uint32_t length,
                                             uint32_t offset);

/* quorin_RpcCall runs command, a code of quorin_protocol.h, on the buffer of
 * requestHandle (procedure 5; 0 for command 0) and returns the service's
 * status, or -1 when none was received. The response buffer's
 * handle and size are stored through responseHandle and responseSize when
 * they were received; either pointer may be null. */
QUORIN_EXPORT int32_t quorin_RpcCall(uint32_t requestHandle, uint32_t *responseHandle,
                                     uint32_t *responseSize, uint32_t command);

/* quorin_RpcGetVersions asks the service for its versions (procedure
 * 0xFFFFFFFF). Returns the list
 * of values, which lives in the RPC client's decode memory until the next
 * call of any stub on the same RPC client, or null when the list is empty or cannot
 * be had. When the service sends one more value it is stored through value
 * (when value is not null). */
QUORIN_EXPORT uint32_t *quorin_RpcGetVersions(uint32_t *value);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_RPC_H_ */
