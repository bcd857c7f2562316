/*
 * common_quorin_api.h - the key operations (Quorin_*) and the Util_quorin_*
 * record helpers and field operations that they and the Marlin family use.
 *
 * Include the header and link with libquorin:
 *
 *     #include <quorin/common_quorin_api.h>
 *     #include <quorin/quorin_protocol.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * quorin_protocol.h names the numbers that the key operations take
 * (QUORIN_AES_MODE_CBC, QUORIN_SIGN_SCHEME_PSS, ...). With CMake,
 * find_package(quorin) gives the target quorin::quorin.
 *
 * The key operations work on keys that a session of the key-control service
 * holds under names of the caller's choosing: Quorin_SessionOpen opens the
 * session, Quorin_InitAESKey, Quorin_InitRSAKey, Quorin_InitAppUniqueKey and
 * the imports put keys into it, and Quorin_AES_Encrypt, Quorin_RSA_Sign and
 * the other operations use them by name. A key name is any byte string (the
 * service takes up to 256 bytes); the name "device" always means the device's
 * own RSA key, which cannot be replaced, deleted or exported wrapped.
 *
 * The record helpers are documented with their Tavo_quorin_* twins on one
 * page, quorin_records(3): records made by either family may be used and
 * released by the other.
 *
 * EXAMPLES
 *
 * Set up an AES-128 key in a session, encrypt with it in CBC mode, and let
 * the key and the session go. key, iv and data are the caller's bytes:
 *
 *     static const unsigned char name[] = "content-key";
 *     const int32_t name_length = (int32_t)(sizeof name - 1);
 *     UnsignedCharBuffer *ciphertext = NULL;
 *     uint32_t session = 0;
 *     int32_t status = Util_quorin_UnsignedCharBufferAlloc(&ciphertext);
 *     if (status == QUORIN_OK) status = Quorin_SessionOpen(0, &session);
 *     if (status == QUORIN_OK)
 *       status = Quorin_InitAESKey(session, name, name_length, key, 16);
 *     if (status == QUORIN_OK)
 *       status = Quorin_AES_Encrypt(session, name, name_length, iv, 16, data,
 *                                   data_length, QUORIN_AES_MODE_CBC, ciphertext);
 *     if (session != 0) {
 *       Quorin_CleanupSessionKey(session, name, name_length);
 *       Quorin_SessionClose(session);
 *     }
 *     if (ciphertext != NULL) Util_quorin_UnsignedCharBufferFree(ciphertext);
 *
 * Sign a SHA-256 digest with the device's key, RSASSA-PKCS1-v1_5, in an open
 * session (signature from Util_quorin_UnsignedCharBufferAlloc):
 *
 *     static const unsigned char device[] = "device";
 *     int32_t status = Quorin_SetSignAlgorithm(session, QUORIN_SIGN_SCHEME_PKCS1);
 *     if (status == QUORIN_OK)
 *       status = Quorin_RSA_Sign(session, device, 6, digest, 32, signature);
 *
 * SEE ALSO
 *
 * quorin_types.h(3) for the statuses and the records' contract,
 * quorin_records(3) for the record helpers, quorin_protocol.h(3) for the
 * modes and schemes, quorin_api.h(3) and marlin_quorin_api.h(3) for the other
 * families, and the reference (docs/reference.md in the sources, installed in
 * share/doc/quorin/ or /usr/share/doc/libquorin-dev/) for the fields of every
 * command as the service reads them.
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
 * 0, data null) through out, for an operation to fill; release it with
 * Util_quorin_UnsignedCharBufferFree.
 *
 * - out: where the new record's pointer goes. What it held before is
 *   overwritten, not released; on failure it is not written. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer **out);

/* Util_quorin_ListAlloc stores a new empty list (count 0, items null)
 * through out, for an operation to fill; release it with
 * Util_quorin_ListFree.
 *
 * - out: where the new list's pointer goes. What it held before is
 *   overwritten, not released; on failure it is not written. */
QUORIN_EXPORT int32_t Util_quorin_ListAlloc(BufferList **out);

/* Util_quorin_UnsignedCharBufferGetData stores the buffer's data pointer
 * (null for a buffer never filled) through data. The bytes stay owned by the
 * buffer: the pointer is invalid once the buffer is filled again or released.
 *
 * - buffer: a record from Util_quorin_UnsignedCharBufferAlloc, or an entry
 *   that Util_quorin_ListGetItem gave.
 * - data: where the pointer goes; no copy is made. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer *buffer,
                                                            unsigned char **data);

/* Util_quorin_UnsignedCharBufferGetDataLength stores the buffer's length,
 * the count of bytes that its data pointer holds, through length.
 *
 * - buffer: a record or a list entry, as for
 *   Util_quorin_UnsignedCharBufferGetData.
 * - length: where the count goes (never negative). */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer *buffer,
                                                                  int32_t *length);

/* Util_quorin_ListGetNumberOfItems stores the list's count, the number of
 * valid entries, through count.
 *
 * - list: a record from Util_quorin_ListAlloc.
 * - count: where the number goes. */
QUORIN_EXPORT int32_t Util_quorin_ListGetNumberOfItems(const BufferList *list, int32_t *count);

/* Util_quorin_ListGetItem stores a pointer to one entry of the list through
 * item. The entry lies inside the list (not a copy): read it with
 * Util_quorin_UnsignedCharBufferGetData and ...GetDataLength, and never
 * release it on its own; it is invalid once the list is read again or
 * released.
 *
 * - list: a record from Util_quorin_ListAlloc.
 * - index: which entry, from 0 to count - 1.
 * - item: where the entry's pointer goes.
 *
 * -3 also when the list has no entries or index is not in 0 .. count - 1. */
QUORIN_EXPORT int32_t Util_quorin_ListGetItem(const BufferList *list, int32_t index,
                                              UnsignedCharBuffer **item);

/* Util_quorin_UnsignedCharBufferFree releases buffer, a record from either
 * family's UnsignedCharBufferAlloc, and its data. A null buffer leaves one
 * log line. */
QUORIN_EXPORT void Util_quorin_UnsignedCharBufferFree(UnsignedCharBuffer *buffer);

/* Util_quorin_ListFree releases list, a record from either family's
 * ListAlloc, its entries' data and its array. A null list leaves one log
 * line. */
QUORIN_EXPORT void Util_quorin_ListFree(BufferList *list);

/* --- fields ----------------------------------------------------------------
 * The field operations write a request's fields into, and read a response's
 * fields from, a TransportBuffer of quorin_transport.h, for a command of the
 * caller's own making. A 32-bit field is 4 bytes as the value lies in memory
 * (little-endian); a byte string is a 32-bit length L, then L bytes; a list
 * is a 32-bit count N, then N byte strings. No padding, no terminators.
 *
 * Statuses (quorin_types.h): 0; -1 the transport took or gave fewer bytes
 * than asked (with the transport's log line first); -2 no memory for a result
 * block. The buffer and pointers are not checked: callers always pass real
 * ones.
 */

/* Util_quorin_BufferWriteLengthData writes a byte string: length as a 32-bit
 * field, then the length bytes of data (a length of 0 writes the 4-byte
 * length only).
 *
 * - buffer: a request that quorin_BufferAlloc opened.
 * - length: the byte string's length.
 * - data: its bytes. */
QUORIN_EXPORT int32_t Util_quorin_BufferWriteLengthData(TransportBuffer *buffer, uint32_t length,
                                                        const void *data);

/* Util_quorin_BufferWriteData writes length bytes of data as they lie in
 * memory, with no length in front: length 4 for a 32-bit field.
 *
 * - buffer: a request that quorin_BufferAlloc opened.
 * - length: how many bytes.
 * - data: the bytes. */
QUORIN_EXPORT int32_t Util_quorin_BufferWriteData(TransportBuffer *buffer, uint32_t length,
                                                  const void *data);

/* Util_quorin_BufferReadData reads the next length bytes of the response
 * into destination: length 4 for a 32-bit field.
 *
 * - buffer: a response that quorin_Call opened.
 * - length: how many bytes.
 * - destination: room for them. */
QUORIN_EXPORT int32_t Util_quorin_BufferReadData(TransportBuffer *buffer, uint32_t length,
                                                 void *destination);

/* Util_quorin_UnsignedCharBufferRead reads a byte string (its 32-bit length,
 * then its bytes) into target, whose block it replaces with one of exactly
 * the length. A length that the unread response cannot hold is -1 before any
 * block is taken.
 *
 * - buffer: a response that quorin_Call opened.
 * - target: a record from Util_quorin_UnsignedCharBufferAlloc. */
QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferRead(TransportBuffer *buffer,
                                                         UnsignedCharBuffer *target);

/* Util_quorin_ListRead reads a list (its 32-bit count, then that many byte
 * strings) into list, replacing (and releasing) what it held.
 *
 * - buffer: a response that quorin_Call opened.
 * - list: a record from Util_quorin_ListAlloc. */
QUORIN_EXPORT int32_t Util_quorin_ListRead(TransportBuffer *buffer, BufferList *list);

/* --- key operations --------------------------------------------------------
 * Each operation is one exchange with the key-control service, which holds the
 * keys and does the cryptography; the library only checks the arguments and
 * passes them on. What each argument is to the service is told below; the
 * reference gives every field as the service reads it.
 *
 * session is an identifier from Quorin_SessionOpen and must not be 0. A byte
 * string is a pointer and its signed 32-bit length (bytes1 and length1, ...):
 * unless said otherwise the pointer must not be null and the length must be
 * above 0, or the operation returns -3 and sends nothing.
 *
 * Statuses, records and what a failed read leaves: see quorin_types.h. A
 * positive status is the service's own word (quorind_status.h names
 * quorind's). Result records come from Util_quorin_UnsignedCharBufferAlloc or
 * Util_quorin_ListAlloc and must not be null.
 */

/* Quorin_Startup does nothing and returns 0: the family has nothing to set up. */
QUORIN_EXPORT int32_t Quorin_Startup(void);

/* Quorin_Shutdown does nothing. */
QUORIN_EXPORT void Quorin_Shutdown(void);

/* Quorin_SessionOpen opens a session of the key-control service (command 8)
 * and stores its identifier through session. The session holds the caller's
 * keys and algorithm choices until Quorin_SessionClose.
 *
 * - openValue: any value; the service keeps it with the session and does not
 *   interpret it.
 * - session: where the identifier goes. It keeps its value unless the service
 *   answered one.
 *
 * -3 when session is null. */
QUORIN_EXPORT int32_t Quorin_SessionOpen(uint32_t openValue, uint32_t *session);

/* Quorin_SessionClose ends session (command 9), and with it every key that
 * the session held.
 *
 * - session: the session to end, from Quorin_SessionOpen; not 0. */
QUORIN_EXPORT int32_t Quorin_SessionClose(uint32_t session);

/* Quorin_InitAESKey stores an AES key of the caller's in the session under a
 * name (command 20), for Quorin_AES_Encrypt, Quorin_AES_Decrypt and the
 * AES-GCM imports and exports to use.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the key's name; a key of that name is replaced.
 * - bytes2, length2: the key: 16, 24 or 32 bytes (AES-128, -192, -256). */
QUORIN_EXPORT int32_t Quorin_InitAESKey(uint32_t session, const unsigned char *bytes1,
                                        int32_t length1, const unsigned char *bytes2,
                                        int32_t length2);

/* Quorin_InitRSAKey stores an RSA private key of the caller's in the session
 * under a name (command 19), for Quorin_RSA_Sign, Quorin_RSA_Decrypt,
 * Quorin_ImportRSAEncryptedKey and Quorin_ExportKey to use.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the key's name; a key of that name is replaced (not
 *   "device").
 * - bytes2, length2: the private key, DER, PKCS#1 or PKCS#8, of 1024 to 4096
 *   bits. */
QUORIN_EXPORT int32_t Quorin_InitRSAKey(uint32_t session, const unsigned char *bytes1,
                                        int32_t length1, const unsigned char *bytes2,
                                        int32_t length2);

/* Quorin_InitAppUniqueKey has the service derive an application-unique AES
 * key and store it in the session under a name (command 27): the same
 * application id, info and iterations give the same key on the same device,
 * and no other device gives it. The service derives it as
 * PBKDF2-HMAC-SHA256(device secret, application id followed by info,
 * iterations, 16 bytes).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the new key's name.
 * - bytes2, length2: the application id.
 * - count: the iterations, above 0 (the service takes up to 1000000).
 * - bytes3, length3: the info that goes after the application id.
 *
 * -3 also when count is 0 or less. */
QUORIN_EXPORT int32_t Quorin_InitAppUniqueKey(uint32_t session, const unsigned char *bytes1,
                                              int32_t length1, const unsigned char *bytes2,
                                              int32_t length2, int32_t count,
                                              const unsigned char *bytes3, int32_t length3);

/* Quorin_CleanupSessionKey has the service delete a key of the session
 * (command 21). It reports nothing: a failure shows only in the debug log.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes, length: the key's name (not "device"). */
QUORIN_EXPORT void Quorin_CleanupSessionKey(uint32_t session, const unsigned char *bytes,
                                            int32_t length);

/* Quorin_SetEncodingParameter sets the session's encoding parameter, the
 * OAEP label of Quorin_RSA_Decrypt and Quorin_ImportRSAEncryptedKey
 * (command 18). A new session's is empty.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - parameter, length: the label (the service takes up to 4096 bytes). */
QUORIN_EXPORT int32_t Quorin_SetEncodingParameter(uint32_t session, const unsigned char *parameter,
                                                  int32_t length);

/* Quorin_SetEncryptionAlgorithm chooses the RSA padding with which the
 * session's Quorin_RSA_Decrypt and Quorin_ImportRSAEncryptedKey decrypt
 * (command 17).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - algorithm: one of quorin_protocol.h's QUORIN_ENCRYPTION_SCHEME_OAEP_SHA1
 *   (0, the default of a new session), QUORIN_ENCRYPTION_SCHEME_OAEP_SHA256
 *   (1), QUORIN_ENCRYPTION_SCHEME_PKCS1 (2, PKCS#1 v1.5) or
 *   QUORIN_ENCRYPTION_SCHEME_RAW (3, no padding).
 *
 * -3 also when algorithm is above 3. */
QUORIN_EXPORT int32_t Quorin_SetEncryptionAlgorithm(uint32_t session, uint32_t algorithm);

/* Quorin_SetSignAlgorithm chooses the signature scheme of the session's
 * Quorin_RSA_Sign and Tavo_quorin_Sign (command 16).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - algorithm: QUORIN_SIGN_SCHEME_PSS (0, RSASSA-PSS with a salt as long as
 *   the digest; the default of a new session) or QUORIN_SIGN_SCHEME_PKCS1 (1,
 *   RSASSA-PKCS1-v1_5), from quorin_protocol.h.
 *
 * -3 also when algorithm is above 1. */
QUORIN_EXPORT int32_t Quorin_SetSignAlgorithm(uint32_t session, uint32_t algorithm);

/* Quorin_ImportRSAEncryptedKey hands the service an AES key encrypted for one
 * of the session's RSA keys; the service decrypts it, with the padding that
 * Quorin_SetEncryptionAlgorithm chose, and stores it under a new name
 * (command 22).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the encrypted key, as long as the RSA key's modulus; it
 *   must decrypt to 16, 24 or 32 bytes.
 * - bytes2, length2: the name under which the AES key is stored.
 * - bytes3, length3: the name of the RSA key that decrypts it, "device" for
 *   the device's key. */
QUORIN_EXPORT int32_t Quorin_ImportRSAEncryptedKey(uint32_t session, const unsigned char *bytes1,
                                                   int32_t length1, const unsigned char *bytes2,
                                                   int32_t length2, const unsigned char *bytes3,
                                                   int32_t length3);

/* Quorin_ImportAESEncryptedKey hands the service an AES key encrypted with
 * AES-GCM under one of the session's AES keys; the service decrypts and
 * checks it and stores it under a new name (command 23). It reads what
 * Quorin_ExportAESEncryptedKey writes.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the name under which the AES key is stored.
 * - bytes2, length2: the name of the key-encryption key, an AES key of the
 *   session.
 * - bytes3, length3: the GCM IV.
 * - bytes4, length4: the additional authenticated data; may be empty:
 *   length4 0 with any pointer, null included.
 * - bytes5, length5: the ciphertext followed by the 16-byte tag. */
QUORIN_EXPORT int32_t Quorin_ImportAESEncryptedKey(uint32_t session, const unsigned char *bytes1,
                                                   int32_t length1, const unsigned char *bytes2,
                                                   int32_t length2, const unsigned char *bytes3,
                                                   int32_t length3, const unsigned char *bytes4,
                                                   int32_t length4, const unsigned char *bytes5,
                                                   int32_t length5);

/* Quorin_ExportKey fills key with the public key of one of the session's RSA
 * keys, as DER SubjectPublicKeyInfo (command 24). An AES key is never
 * exported: the service refuses it. Unlike the other operations it takes its
 * result before its byte string.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - key: receives the public key.
 * - bytes, length: the RSA key's name, "device" for the device's key. */
QUORIN_EXPORT int32_t Quorin_ExportKey(uint32_t session, UnsignedCharBuffer *key,
                                       const unsigned char *bytes, int32_t length);

/* Quorin_ExportAESEncryptedKey has the service encrypt one of the session's
 * AES keys with AES-GCM under another, with no additional data, and fills
 * result1 with the ciphertext and then result2 with the tag (command 25).
 * When result2 cannot be read, result1 keeps what it received.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the name of the AES key to export.
 * - bytes2, length2: the name of the key-encryption key, an AES key of the
 *   session.
 * - bytes3, length3: the GCM IV.
 * - result1: receives the ciphertext, as long as the key.
 * - result2: receives the 16-byte tag. */
QUORIN_EXPORT int32_t Quorin_ExportAESEncryptedKey(uint32_t session, const unsigned char *bytes1,
                                                   int32_t length1, const unsigned char *bytes2,
                                                   int32_t length2, const unsigned char *bytes3,
                                                   int32_t length3, UnsignedCharBuffer *result1,
                                                   UnsignedCharBuffer *result2);

/* Quorin_RSA_Sign fills signature with the signature of a digest by one of
 * the session's RSA keys, in the scheme that Quorin_SetSignAlgorithm chose
 * (command 1). The caller hashes; the digest's length tells the service
 * which hash it is.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the RSA key's name, "device" for the device's key.
 * - bytes2, length2: the digest: 20 bytes SHA-1, 28 SHA-224, 32 SHA-256,
 *   48 SHA-384, 64 SHA-512.
 * - signature: receives the signature, as long as the key's modulus. */
QUORIN_EXPORT int32_t Quorin_RSA_Sign(uint32_t session, const unsigned char *bytes1,
                                      int32_t length1, const unsigned char *bytes2, int32_t length2,
                                      UnsignedCharBuffer *signature);

/* Quorin_RSA_Decrypt fills output with the decryption of data by one of the
 * session's RSA keys, with the padding that Quorin_SetEncryptionAlgorithm
 * chose and, for OAEP, the label of Quorin_SetEncodingParameter
 * (command 15).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the RSA key's name, "device" for the device's key.
 * - bytes2, length2: the ciphertext, as long as the key's modulus.
 * - output: receives the plaintext. */
QUORIN_EXPORT int32_t Quorin_RSA_Decrypt(uint32_t session, const unsigned char *bytes1,
                                         int32_t length1, const unsigned char *bytes2,
                                         int32_t length2, UnsignedCharBuffer *output);

/* Quorin_AES_Encrypt fills output with the encryption of data by one of the
 * session's AES keys (command 28).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the AES key's name, as Quorin_InitAESKey, an import or
 *   Quorin_InitAppUniqueKey stored it.
 * - bytes2, length2: the IV, 16 bytes. In CTR mode it is the first counter
 *   block, counted up as a 128-bit big-endian number.
 * - bytes3, length3: the plaintext.
 * - flag: the mode, from quorin_protocol.h: QUORIN_AES_MODE_CBC (0), AES-CBC
 *   with PKCS#7 padding, or QUORIN_AES_MODE_CTR (1), AES-CTR. Mind the order:
 *   the starfish modes of Marlin_quorin_starfish_AES_Decrypt number them the
 *   other way (QUORIN_STARFISH_MODE_CTR is 0).
 * - output: receives the ciphertext: in CBC mode the plaintext padded to the
 *   next whole block (a whole block more when it was whole already), in CTR
 *   mode as long as the plaintext.
 *
 * -3 also when flag is above 1. */
QUORIN_EXPORT int32_t Quorin_AES_Encrypt(uint32_t session, const unsigned char *bytes1,
                                         int32_t length1, const unsigned char *bytes2,
                                         int32_t length2, const unsigned char *bytes3,
                                         int32_t length3, uint32_t flag,
                                         UnsignedCharBuffer *output);

/* Quorin_AES_Decrypt fills output with the decryption of data by one of the
 * session's AES keys (command 12): the inverse of Quorin_AES_Encrypt, with the
 * same arguments.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes1, length1: the AES key's name.
 * - bytes2, length2: the IV, 16 bytes; in CTR mode the first counter block.
 * - bytes3, length3: the ciphertext; in CBC mode whole 16-byte blocks whose
 *   last one ends in PKCS#7 padding.
 * - flag: QUORIN_AES_MODE_CBC (0) or QUORIN_AES_MODE_CTR (1), from
 *   quorin_protocol.h; not the starfish numbering.
 * - output: receives the plaintext, without the padding in CBC mode.
 *
 * -3 also when flag is above 1. */
QUORIN_EXPORT int32_t Quorin_AES_Decrypt(uint32_t session, const unsigned char *bytes1,
                                         int32_t length1, const unsigned char *bytes2,
                                         int32_t length2, const unsigned char *bytes3,
                                         int32_t length3, uint32_t flag,
                                         UnsignedCharBuffer *output);

/* Quorin_GetDeviceCertChain fills chain with the device's certificate chain,
 * one DER certificate per entry, the device's own first (command 5). It is
 * Tavo_quorin_GetDeviceCertChain of the key operations.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - bytes, length: the authority whose chain is wanted: the 20-byte SHA-1
 *   key identifier of the chain's root (an unknown one answers the service's
 *   unknown-authority word), or any byte string of another length for the
 *   default chain.
 * - chain: receives the certificates. */
QUORIN_EXPORT int32_t Quorin_GetDeviceCertChain(uint32_t session, const unsigned char *bytes,
                                                int32_t length, BufferList *chain);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_COMMON_QUORIN_API_H_ */
