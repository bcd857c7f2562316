/*
 * common_quorin_api.h - the Util_quorin_* record helpers and field
 * operations, used by the key operations and the Marlin family.
 *
 * The record helpers behave exactly like the Tavo_quorin_* ones of
 * quorin_api.h; records made by either family may be used and released by
 * the other.
 *
 * Field encoding of every request and response: a 32-bit field is 4 bytes
 * as the value lies in memory (little-endian); a byte string is a 32-bit
 * length L and then L bytes; a list is a 32-bit count N and then N byte
 * strings. No padding, no terminators.
 */
#ifndef QUORIN_COMMON_QUORIN_API_H_
#define QUORIN_COMMON_QUORIN_API_H_

#include "quorin_transport.h"
#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- records ---------------------------------------------------------------
 * Statuses: 0; -2 no memory; -3 a null record or out-parameter (one log line).
 */

/* Util_quorin_UnsignedCharBufferAlloc stores a new empty byte buffer (length
 * 0, data null) through out; release it with
 * Util_quorin_UnsignedCharBufferFree. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer **out);

/* Util_quorin_ListAlloc stores a new empty list (count 0, items null)
 * through out; release it with Util_quorin_ListFree. */
QUORIN_EXPORT int32_t Util_quorin_ListAlloc(BufferList **out);

/* Util_quorin_UnsignedCharBufferGetData stores the buffer's data pointer
 * (null for a buffer never filled). It stays owned by the buffer and is
 * invalid once the buffer is filled again or released. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer *buffer,
                                                            unsigned char **data);

/* Util_quorin_UnsignedCharBufferGetDataLength stores the buffer's length. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer *buffer,
                                                                  int32_t *length);

/* Util_quorin_ListGetNumberOfItems stores the list's count. */
QUORIN_EXPORT int32_t Util_quorin_ListGetNumberOfItems(const BufferList *list, int32_t *count);

/* Util_quorin_ListGetItem stores a pointer to entry index inside the list
 * (not a copy; never release it on its own). -3 also when the list has no
 * entries or index is not in 0 .. count - 1. */
QUORIN_EXPORT int32_t Util_quorin_ListGetItem(const BufferList *list, int32_t index,
                                              UnsignedCharBuffer **item);

/* Util_quorin_UnsignedCharBufferFree releases the buffer and its data. A
 * null buffer leaves one log line. */
QUORIN_EXPORT void Util_quorin_UnsignedCharBufferFree(UnsignedCharBuffer *buffer);

/* Util_quorin_ListFree releases the list, its entries' data and its array. A
 * null list leaves one log line. */
QUORIN_EXPORT void Util_quorin_ListFree(BufferList *list);

/* --- fields ----------------------------------------------------------------
 * Statuses: 0; -1 the transport took or gave fewer bytes than asked (with
 * the transport's log line first); -2 no memory for a result block. The
 * buffer and pointers are not checked: callers always pass real ones.
 */

/* Util_quorin_BufferWriteLengthData writes length as a 32-bit field, then the
 * length bytes of data (a length of 0 writes the 4-byte length only). */
QUORIN_EXPORT int32_t Util_quorin_BufferWriteLengthData(TransportBuffer *buffer, uint32_t length,
                                                        const void *data);

/* Util_quorin_BufferWriteData writes length bytes of data as they lie in
 * memory (length 4 for a 32-bit field). */
QUORIN_EXPORT int32_t Util_quorin_BufferWriteData(TransportBuffer *buffer, uint32_t length,
                                                  const void *data);

/* Util_quorin_BufferReadData reads the next length bytes into destination. */
QUORIN_EXPORT int32_t Util_quorin_BufferReadData(TransportBuffer *buffer, uint32_t length,
                                                 void *destination);

/* Util_quorin_UnsignedCharBufferRead reads a byte string into target,
 * resizing its block to the length. A length of 0 or less leaves target
 * untouched and succeeds. After -1 target may hold a new block of undefined
 * contents with its old length; the caller releases it as usual. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferRead(TransportBuffer *buffer,
                                                         UnsignedCharBuffer *target);

/* Util_quorin_ListRead reads a list into list, replacing (and releasing)
 * what it held. A count of 0 or less leaves it untouched and succeeds. After
 * a failed entry, count tells how many entries were read in full. */
QUORIN_EXPORT int32_t Util_quorin_ListRead(TransportBuffer *buffer, BufferList *list);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_COMMON_QUORIN_API_H_ */
