/*
 * quorin_api.h - the DRM agent family (Tavo_quorin_*) and its record
 * helpers.
 *
 * The record helpers behave exactly like the Util_quorin_* ones of
 * common_quorin_api.h; records made by either family may be used and
 * released by the other.
 */
#ifndef QUORIN_API_H_
#define QUORIN_API_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- records ---------------------------------------------------------------
 * Statuses: 0; -2 no memory; -3 a null record or out-parameter (one log line).
 */

/* Tavo_quorin_UnsignedCharBufferAlloc stores a new empty byte buffer (length
 * 0, data null) through out; release it with
 * Tavo_quorin_UnsignedCharBufferFree. */
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer **out);

/* Tavo_quorin_ListAlloc stores a new empty list (count 0, items null)
 * through out; release it with Tavo_quorin_ListFree. */
QUORIN_EXPORT int32_t Tavo_quorin_ListAlloc(BufferList **out);

/* Tavo_quorin_UnsignedCharBufferGetData stores the buffer's data pointer
 * (null for a buffer never filled). It stays owned by the buffer and is
 * invalid once the buffer is filled again or released. */
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer *buffer,
                                                            unsigned char **data);

/* Tavo_quorin_UnsignedCharBufferGetDataLength stores the buffer's length. */
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer *buffer,
                                                                  int32_t *length);

/* Tavo_quorin_ListGetNumberOfItems stores the list's count. */
QUORIN_EXPORT int32_t Tavo_quorin_ListGetNumberOfItems(const BufferList *list, int32_t *count);

/* Tavo_quorin_ListGetItem stores a pointer to entry index inside the list
 * (not a copy; never release it on its own). -3 also when the list has no
 * entries or index is not in 0 .. count - 1. */
QUORIN_EXPORT int32_t Tavo_quorin_ListGetItem(const BufferList *list, int32_t index,
                                              UnsignedCharBuffer **item);

/* Tavo_quorin_UnsignedCharBufferFree releases the buffer and its data. A
 * null buffer leaves one log line. */
QUORIN_EXPORT void Tavo_quorin_UnsignedCharBufferFree(UnsignedCharBuffer *buffer);

/* Tavo_quorin_ListFree releases the list, its entries' data and its array. A
 * null list leaves one log line. */
QUORIN_EXPORT void Tavo_quorin_ListFree(BufferList *list);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_API_H_ */
