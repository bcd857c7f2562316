/*
 * quorin_transport.h - the client side of the service's buffers and the
 * command call.
 *
 * Requests and responses live in buffers that the service holds and names by
 * a 32-bit handle. A TransportBuffer stands for one such buffer and carries a
 * 1024-byte window of it, so that many small fields cost one transfer per
 * 1024 bytes. A record is used in one direction: a request is allocated,
 * written and handed to quorin_Call; a response is filled by quorin_Call and
 * read. The record belongs to the caller (typically on its stack); the
 * remote buffer belongs to the service until quorin_BufferFree.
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
 * handle 0 (handle is then 0 and the other fields are as they were). */
QUORIN_EXPORT int32_t quorin_BufferAlloc(TransportBuffer *buffer, uint32_t size);

/* quorin_BufferWrite appends length bytes of data. Bytes reach the service
 * when the window fills, when a whole 1024-byte chunk is written at a chunk
 * boundary and when the buffer's last byte is written. Returns length, or 0
 * with a log line: when length is 0 or more than the space left (nothing
 * changed), or when a transfer got no answer from the service (the request
 * is then spent: every later write is refused, and it must not be run). */
QUORIN_EXPORT uint32_t quorin_BufferWrite(TransportBuffer *buffer, const void *data,
                                          uint32_t length);

/* quorin_BufferRead takes the next length bytes of a response into data.
 * Returns length, or 0 with a log line when length is 0 or more than the
 * bytes left (nothing changed), or when a transfer brought fewer bytes than
 * asked for (the response is then spent: every later read is refused). */
QUORIN_EXPORT uint32_t quorin_BufferRead(TransportBuffer *buffer, void *data, uint32_t length);

/* quorin_BufferFree has the service release the buffer (also when handle is
 * 0) and empties the record, which may then be allocated again. */
QUORIN_EXPORT void quorin_BufferFree(TransportBuffer *buffer);

/* quorin_Call runs command on the request buffer (handle 0 for a command
 * without request) and opens response on the service's response buffer.
 * Returns the service's status word unchanged (0 is success), or -1 when no
 * status came back. A response handle or size that did not come back leaves
 * that field as the caller had it. */
QUORIN_EXPORT int32_t quorin_Call(const TransportBuffer *request, TransportBuffer *response,
                                  CommandCode command);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_TRANSPORT_H_ */
