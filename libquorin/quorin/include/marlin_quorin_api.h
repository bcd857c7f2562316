/*
 * marlin_quorin_api.h - the Marlin family (Marlin_quorin_*): the identifier,
 * the import of starfish AES keys and starfish AES decryption.
 *
 * Each operation is one exchange with the key-control service, which holds the
 * keys and does the cryptography; the library only checks the arguments and
 * passes them on. Every byte string of this family must have a non-null
 * pointer and a length above 0. What the byte strings and numbers mean is the
 * service's business.
 *
 * Statuses, arguments, result records and what a failed read leaves in them:
 * see quorin_types.h. Result records come from
 * Util_quorin_UnsignedCharBufferAlloc (common_quorin_api.h).
 */
#ifndef QUORIN_MARLIN_QUORIN_API_H_
#define QUORIN_MARLIN_QUORIN_API_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marlin_quorin_GetIdentifier fills identifier with the identifier that
 * selector (0 to 2) picks (command 14). */
QUORIN_EXPORT int32_t Marlin_quorin_GetIdentifier(uint32_t session, uint32_t selector,
                                                  UnsignedCharBuffer *identifier);

/* Marlin_quorin_ImportStarfishAESEncryptedKey hands the service AES-encrypted
 * starfish key material (command 26). parameter1 is 0 to 16, parameter2 is 0
 * or more. */
QUORIN_EXPORT int32_t Marlin_quorin_ImportStarfishAESEncryptedKey(
    uint32_t session, int32_t parameter1, int32_t parameter2, const unsigned char *bytes1,
    int32_t length1, const unsigned char *bytes2, int32_t length2, const unsigned char *bytes3,
    int32_t length3, const unsigned char *bytes4, int32_t length4, const unsigned char *bytes5,
    int32_t length5);

/* Marlin_quorin_starfish_AES_Decrypt fills output with the service's starfish
 * AES decryption (command 13). parameter1 and parameter2 may be any value. */
QUORIN_EXPORT int32_t Marlin_quorin_starfish_AES_Decrypt(
    uint32_t session, uint32_t parameter1, uint32_t parameter2, const unsigned char *bytes1,
    int32_t length1, const unsigned char *bytes2, int32_t length2, const unsigned char *bytes3,
    int32_t length3, const unsigned char *bytes4, int32_t length4, UnsignedCharBuffer *output);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_MARLIN_QUORIN_API_H_ */
