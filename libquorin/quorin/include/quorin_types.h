/*
 * quorin_types.h - conventions, status values and result records shared by
 * every family of libquorin.
 *
 * libquorin is the client of the key-control service. It holds no keys and
 * does no cryptography: each operation checks its arguments, streams them
 * into a buffer that the service holds, runs a command by its code and
 * parses the answer into records that the caller owns.
 *
 * Conventions of the whole ABI:
 *  - Operations return a signed 32-bit status: QUORIN_OK (0) on success,
 *    QUORIN_ERR_IO (-1) when a field was not written or read in full or no
 *    status came back from the service, QUORIN_ERR_NOMEM (-2) when an
 *    allocation failed (on the heap or in the service), QUORIN_ERR_ARG (-3)
 *    for a bad argument. Any other value is the service's own status word
 *    for the command, passed through unchanged.
 *  - Result records (UnsignedCharBuffer, BufferList) belong to the caller,
 *    who creates them with an Alloc operation and releases them with the
 *    matching Free operation whatever the status was.
 *  - A byte string is a pointer followed by a signed 32-bit length; unless an
 *    operation says otherwise the pointer must not be null and the length
 *    must be greater than 0.
 *  - Every failure appends lines to the library's debug log.
 *  - No function keeps a pointer after it returns; no function takes a lock.
 */
#ifndef QUORIN_TYPES_H_
#define QUORIN_TYPES_H_

#include <stdint.h>

#if defined(QUORIN_BUILDING_LIBRARY)
#define QUORIN_EXPORT __attribute__((visibility("default")))
#else
#define QUORIN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { QUORIN_OK = 0, QUORIN_ERR_IO = -1, QUORIN_ERR_NOMEM = -2, QUORIN_ERR_ARG = -3 };

/* One byte string. data is null or a heap block of at least length bytes. */
typedef struct UnsignedCharBuffer {
  int32_t length;
  unsigned char *data;
} UnsignedCharBuffer;

/* A counted array of byte strings, held by value. Only the first count
 * entries are valid. */
typedef struct BufferList {
  int32_t count;
  UnsignedCharBuffer *items;
} BufferList;

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_TYPES_H_ */
