/*
 * quorin_transport.h - the client side of the service's buffers and the
 * command call.
 *
 * Include the header and link with libquorin:
 *
 *     #include <quorin/quorin_transport.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * The families' operations are built on these functions; a caller needs them
 * only for a command of its own making.
 *
 * Requests and responses live in buffers that the service holds and names by
 * a 32-bit handle. A TransportBuffer stands for one such buffer and carries a
 * 1024-byte window of it, so that many small fields cost one transfer per
 * 1024 bytes. A record is used in one direction: a request is allocated,
 * written and handed to quorin_Call; a response is filled by quorin_Call and
 * read. The record belongs to the caller (typically on its stack); the
 * remote buffer belongs to the service until quorin_BufferFree.
 *
 * EXAMPLES
 *
 * Run command 4 (the device identifiers) by hand: a request of one 32-bit
 * field, the session, and a response of one list. The field operations are
 * those of common_quorin_api.h, the code comes from quorin_protocol.h:
 *
 *     TransportBuffer request = {0}, response = {0};
 *     int32_t status = quorin_BufferAlloc(&request, 4);
 *     if (status == QUORIN_OK)
 *       status = Util_quorin_BufferWriteData(&request, 4, &session);
 *     if (status == QUORIN_OK)
 *       status = quorin_Call(&request, &response, QUORIN_COMMAND_GET_DEVICE_IDS);
 *     if (status == QUORIN_OK) {
 *       status = Util_quorin_ListRead(&response, ids);
 *       quorin_BufferFree(&response);
 *     }
 *     quorin_BufferFree(&request);
 *
 * SEE ALSO
 *
 * common_quorin_api.h(3) for the field operations, quorin_protocol.h(3) for
 * the command codes, quorin_rpc.h(3) for the RPC procedures underneath,
 * quorin_types.h(3), and the reference (docs/reference.md in the sources,
 * installed in share/doc/quorin/ or /usr/share/doc/libquorin-dev/) for the
 * fields of every command.
 */
#ifndef QUORIN_TRANSPORT_H_
#define QUORIN_TRANSPORT_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUORIN_TRANSPORT_WINDOW_SIZE 1024

/* The 32-bit code of a service command. */
typedef uint32_t CommandCode;

/* One remote buffer. writePos counts the bytes that entered the client side
 * (accepted from the caller, or fetched from the service), readPos the bytes
 * that left it (delivered to the service, or handed to the caller); the window
 * holds the bytes between the two, at slot position AND 0x3FF. */
typedef struct TransportBuffer {
  uint32_t handle; /* 0: no buffer */
  uint32_t size;
  uint32_t writePos;
  uint32_t readPos;
  unsigned char window[QUORIN_TRANSPORT_WINDOW_SIZE];
} TransportBuffer;

/* quorin_BufferAlloc has the service create a request buffer of size bytes.
 * Returns 0 with the record open for writing, or -1 when the service gave
 * handle 0 (handle is then 0 and the other fields are as they were).
 *
 * - buffer: the caller's record, which will stand for the new buffer.
 * - size: the request's exact size in bytes: every byte must be written
 *   before quorin_Call. */
QUORIN_EXPORT int32_t quorin_BufferAlloc(TransportBuffer *buffer, uint32_t size);

/* quorin_BufferWrite appends length bytes of data to the request that buffer
 * stands for. Bytes reach the service
 * when the window fills, when a whole 1024-byte chunk is written at a chunk
 * boundary and when the buffer's last byte is written. Returns length, or 0
 * with a log line: when length is 0 or more than the space left (nothing
 * changed), or when a transfer got no answer from the service (the request
 * is then spent: every later write is refused, and it must not be run). */
QUORIN_EXPORT uint32_t quorin_BufferWrite(TransportBuffer *buffer, const void *data,
                                          uint32_t length);

/* quorin_BufferRead takes the next length bytes of the response that buffer
 * stands for into data, which has room for them.
 * Returns length, or 0 with a log line when length is 0 or more than the
 * bytes left (nothing changed), or when a transfer brought fewer bytes than
 * asked for (the response is then spent: every later read is refused). */
QUORIN_EXPORT uint32_t quorin_BufferRead(TransportBuffer *buffer, void *data, uint32_t length);

/* quorin_BufferFree has the service release the buffer that buffer stands for
 * (also when its handle is 0) and empties the record, which may then be
 * allocated again. */
QUORIN_EXPORT void quorin_BufferFree(TransportBuffer *buffer);

/* quorin_Call runs command on the request buffer (handle 0 for a command
 * without request) and opens response on the service's response buffer.
 * Returns the service's status word unchanged (0 is success), or -1 when no
 * status came back. A response handle or size that did not come back leaves
 * that field as the caller had it.
 *
 * - request: a request written in full; a record of handle 0 for command 0.
 * - response: the caller's record, opened for reading on the response. A
 *   command without results answers handle 0 and size 0: then nothing is to
 *   be read or freed.
 * - command: the command's code, one of quorin_protocol.h's
 *   QUORIN_COMMAND_*. */
QUORIN_EXPORT int32_t quorin_Call(const TransportBuffer *request, TransportBuffer *response,
                                  CommandCode command);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_TRANSPORT_H_ */
