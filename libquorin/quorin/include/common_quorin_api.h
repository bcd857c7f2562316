/*
 * common_quorin_api.h - the key operations (Quorin_*) and the Util_quorin_*
 * record helpers and field operations that they and the Marlin family use.
 *
 * The record helpers are documented here once: the Tavo_quorin_* ones of
 * quorin_api.h behave exactly like them, and records made by either family
 * may be used and released by the other.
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
 * Statuses (quorin_types.h): 0; -2 no memory; -3 a null record or
 * out-parameter (one log line).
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
 * Statuses (quorin_types.h): 0; -1 the transport took or gave fewer bytes
 * than asked (with the transport's log line first); -2 no memory for a result
 * block. The buffer and pointers are not checked: callers always pass real
 * ones.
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

/* Util_quorin_UnsignedCharBufferRead reads a byte string into target, whose
 * block it replaces with one of exactly the length. A length that the unread
 * response cannot hold is -1 before any block is taken. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferRead(TransportBuffer *buffer,
                                                         UnsignedCharBuffer *target);

/* Util_quorin_ListRead reads a list into list, replacing (and releasing)
 * what it held. */
QUORIN_EXPORT int32_t Util_quorin_ListRead(TransportBuffer *buffer, BufferList *list);

/* --- key operations --------------------------------------------------------
 * Each operation is one exchange with the key-control service, which holds the
 * keys and does the cryptography; the library only checks the arguments and
 * passes them on. session is an identifier from Quorin_SessionOpen and must not
 * be 0. Byte strings follow quorin_types.h unless said otherwise. What the
 * byte strings and numbers mean is the service's business.
 *
 * Statuses, records and what a failed read leaves: see quorin_types.h.
 * Result records come from Util_quorin_UnsignedCharBufferAlloc or
 * Util_quorin_ListAlloc.
 */

/* Quorin_Startup does nothing and returns 0: the family has nothing to set up. */
QUORIN_EXPORT int32_t Quorin_Startup(void);

/* Quorin_Shutdown does nothing. */
QUORIN_EXPORT void Quorin_Shutdown(void);

/* Quorin_SessionOpen opens a session (command 8) and stores its identifier
 * through session; openValue may be any value. session keeps its value unless
 * the service answered an identifier. */
QUORIN_EXPORT int32_t Quorin_SessionOpen(uint32_t openValue, uint32_t *session);

/* Quorin_SessionClose ends the session (command 9). */
QUORIN_EXPORT int32_t Quorin_SessionClose(uint32_t session);

/* Quorin_InitAESKey sets up an AES key in the session from two byte strings
 * (command 20). */
QUORIN_EXPORT int32_t Quorin_InitAESKey(uint32_t session, const unsigned char *bytes1,
                                        int32_t length1, const unsigned char *bytes2,
                                        int32_t length2);

/* Quorin_InitRSAKey sets up an RSA key in the session from two byte strings
 * (command 19). */
QUORIN_EXPORT int32_t Quorin_InitRSAKey(uint32_t session, const unsigned char *bytes1,
                                        int32_t length1, const unsigned char *bytes2,
                                        int32_t length2);

/* Quorin_InitAppUniqueKey sets up an application-unique key from two byte
 * strings, a count above 0 and a third byte string (command 27). */
QUORIN_EXPORT int32_t Quorin_InitAppUniqueKey(uint32_t session, const unsigned char *bytes1,
                                              int32_t length1, const unsigned char *bytes2,
                                              int32_t length2, int32_t count,
                                              const unsigned char *bytes3, int32_t length3);

/* Quorin_CleanupSessionKey has the service clean up the session key that the
 * byte string names (command 21). It reports nothing: a failure shows only in
 * the debug log. */
QUORIN_EXPORT void Quorin_CleanupSessionKey(uint32_t session, const unsigned char *bytes,
                                            int32_t length);

/* Quorin_SetEncodingParameter sets the session's encoding parameter
 * (command 18). */
QUORIN_EXPORT int32_t Quorin_SetEncodingParameter(uint32_t session, const unsigned char *parameter,
                                                  int32_t length);

/* Quorin_SetEncryptionAlgorithm chooses the session's encryption algorithm,
 * 0 to 3 (command 17). */
QUORIN_EXPORT int32_t Quorin_SetEncryptionAlgorithm(uint32_t session, uint32_t algorithm);

/* Quorin_SetSignAlgorithm chooses the session's signature algorithm, 0 or 1
 * (command 16). */
QUORIN_EXPORT int32_t Quorin_SetSignAlgorithm(uint32_t session, uint32_t algorithm);

/* Quorin_ImportRSAEncryptedKey hands the service an RSA-encrypted key and the
 * byte strings that go with it (command 22). */
QUORIN_EXPORT int32_t Quorin_ImportRSAEncryptedKey(uint32_t session, const unsigned char *bytes1,
                                                   int32_t length1, const unsigned char *bytes2,
                                                   int32_t length2, const unsigned char *bytes3,
                                                   int32_t length3);

/* Quorin_ImportAESEncryptedKey hands the service an AES-encrypted key and the
 * byte strings that go with it (command 23). Byte string 4 may be empty:
 * length4 0 with any pointer, null included. */
QUORIN_EXPORT int32_t Quorin_ImportAESEncryptedKey(uint32_t session, const unsigned char *bytes1,
                                                   int32_t length1, const unsigned char *bytes2,
                                                   int32_t length2, const unsigned char *bytes3,
                                                   int32_t length3, const unsigned char *bytes4,
                                                   int32_t length4, const unsigned char *bytes5,
                                                   int32_t length5);

/* Quorin_ExportKey fills key with the key that the byte string names, as the
 * service exports it (command 24). Unlike the other operations it takes its
 * result before its byte string. */
QUORIN_EXPORT int32_t Quorin_ExportKey(uint32_t session, UnsignedCharBuffer *key,
                                       const unsigned char *bytes, int32_t length);

/* Quorin_ExportAESEncryptedKey fills result1 and then result2 with the two
 * byte strings of an AES-encrypted export (command 25). When result2 cannot
 * be read, result1 keeps what it received. */
QUORIN_EXPORT int32_t Quorin_ExportAESEncryptedKey(uint32_t session, const unsigned char *bytes1,
                                                   int32_t length1, const unsigned char *bytes2,
                                                   int32_t length2, const unsigned char *bytes3,
                                                   int32_t length3, UnsignedCharBuffer *result1,
                                                   UnsignedCharBuffer *result2);

/* Quorin_RSA_Sign fills signature with the service's RSA signature over the
 * byte strings (command 1). */
QUORIN_EXPORT int32_t Quorin_RSA_Sign(uint32_t session, const unsigned char *bytes1,
                                      int32_t length1, const unsigned char *bytes2, int32_t length2,
                                      UnsignedCharBuffer *signature);

/* Quorin_RSA_Decrypt fills output with the service's RSA decryption
 * (command 15). */
QUORIN_EXPORT int32_t Quorin_RSA_Decrypt(uint32_t session, const unsigned char *bytes1,
                                         int32_t length1, const unsigned char *bytes2,
                                         int32_t length2, UnsignedCharBuffer *output);

/* Quorin_AES_Encrypt fills output with the service's AES encryption; flag is
 * 0 or 1 (command 28). */
QUORIN_EXPORT int32_t Quorin_AES_Encrypt(uint32_t session, const unsigned char *bytes1,
                                         int32_t length1, const unsigned char *bytes2,
                                         int32_t length2, const unsigned char *bytes3,
                                         int32_t length3, uint32_t flag,
                                         UnsignedCharBuffer *output);

/* Quorin_AES_Decrypt fills output with the service's AES decryption; flag is
 * 0 or 1 (command 12). */
QUORIN_EXPORT int32_t Quorin_AES_Decrypt(uint32_t session, const unsigned char *bytes1,
                                         int32_t length1, const unsigned char *bytes2,
                                         int32_t length2, const unsigned char *bytes3,
                                         int32_t length3, uint32_t flag,
                                         UnsignedCharBuffer *output);

/* Quorin_GetDeviceCertChain fills chain with the device certificate chain,
 * one certificate per entry (command 5). */
QUORIN_EXPORT int32_t Quorin_GetDeviceCertChain(uint32_t session, const unsigned char *bytes,
                                                int32_t length, BufferList *chain);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_COMMON_QUORIN_API_H_ */
