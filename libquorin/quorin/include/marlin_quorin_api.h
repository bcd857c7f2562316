/*
 * marlin_quorin_api.h - the Marlin family (Marlin_quorin_*): the identifier,
 * the import of starfish AES keys and starfish AES decryption.
 *
 * Include the header and link with libquorin:
 *
 *     #include <quorin/marlin_quorin_api.h>
 *     #include <quorin/quorin_protocol.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * quorin_protocol.h names the starfish modes (QUORIN_STARFISH_MODE_CTR,
 * QUORIN_STARFISH_MODE_CBC). With CMake, find_package(quorin) gives the
 * target quorin::quorin.
 *
 * Each operation is one exchange with the key-control service, which holds the
 * keys and does the cryptography; the library only checks the arguments and
 * passes them on. A session (from Quorin_SessionOpen) holds 17 starfish
 * slots, 0 to 16: Marlin_quorin_ImportStarfishAESEncryptedKey unwraps a
 * content key into one, and Marlin_quorin_starfish_AES_Decrypt decrypts
 * samples with it.
 *
 * session must not be 0. Every byte string of this family must have a
 * non-null pointer and a length above 0, and the result record must not be
 * null, or the operation returns -3 and sends nothing. Statuses, result
 * records and what a failed read leaves in them: see quorin_types.h. Result
 * records come from Util_quorin_UnsignedCharBufferAlloc (quorin_records(3)).
 *
 * EXAMPLES
 *
 * Read the Marlin node identifier (identifier from
 * Util_quorin_UnsignedCharBufferAlloc, session open):
 *
 *     int32_t status = Marlin_quorin_GetIdentifier(session, 0, identifier);
 *
 * Decrypt a sample of 16 clear bytes and 32 protected ones with the key of
 * slot 3, in CTR mode. The map is two 32-bit little-endian counts per range:
 *
 *     static const unsigned char map[8] = {16, 0, 0, 0, 32, 0, 0, 0};
 *     int32_t status = Marlin_quorin_starfish_AES_Decrypt(
 *         session, 3, QUORIN_STARFISH_MODE_CTR, key_id, key_id_length, iv, 16,
 *         map, sizeof map, sample, 48, clear);
 *
 * SEE ALSO
 *
 * quorin_types.h(3), quorin_records(3), common_quorin_api.h(3) for sessions
 * and AES keys, quorin_protocol.h(3), and the reference (docs/reference.md in
 * the sources, installed in share/doc/quorin/ or
 * /usr/share/doc/libquorin-dev/) for the fields of every command.
 */
#ifndef QUORIN_MARLIN_QUORIN_API_H_
#define QUORIN_MARLIN_QUORIN_API_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marlin_quorin_GetIdentifier fills identifier with one of the device's
 * Marlin identifiers (command 14).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - selector: which one: 0 the Marlin node identifier (UTF-8), 1 the SHA-1
 *   hash of the device's public key, 2 the device's serial (16 bytes).
 * - identifier: receives it.
 *
 * -3 also when selector is above 2. */
QUORIN_EXPORT int32_t Marlin_quorin_GetIdentifier(uint32_t session, uint32_t selector,
                                                  UnsignedCharBuffer *identifier);

/* Marlin_quorin_ImportStarfishAESEncryptedKey hands the service a starfish
 * content key wrapped under one of the session's AES keys; the service
 * unwraps it (RFC 3394, with the IV as initial value) and keeps it in a slot
 * with its key id and generation (command 26).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - parameter1: the slot, 0 to 16.
 * - parameter2: the key's generation, 0 or more.
 * - bytes1, length1: the key id, which Marlin_quorin_starfish_AES_Decrypt
 *   names again.
 * - bytes2, length2: the name of the key-encryption key, an AES key of the
 *   session.
 * - bytes3, length3: the initial value of the key wrap, 8 bytes.
 * - bytes4, length4: the key's label, kept with it.
 * - bytes5, length5: the wrapped key.
 *
 * -3 also when parameter1 is negative or above 16, or parameter2 is
 * negative. */
QUORIN_EXPORT int32_t Marlin_quorin_ImportStarfishAESEncryptedKey(
    uint32_t session, int32_t parameter1, int32_t parameter2, const unsigned char *bytes1,
    int32_t length1, const unsigned char *bytes2, int32_t length2, const unsigned char *bytes3,
    int32_t length3, const unsigned char *bytes4, int32_t length4, const unsigned char *bytes5,
    int32_t length5);

/* Marlin_quorin_starfish_AES_Decrypt fills output with a sample decrypted by
 * the starfish key of a slot (command 13): its clear ranges as they are, its
 * protected ranges decrypted, the cipher chained across the protected
 * ranges.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - parameter1: the slot, as the import gave it; the library sends any
 *   value.
 * - parameter2: the mode, from quorin_protocol.h: QUORIN_STARFISH_MODE_CTR
 *   (0), AES-CTR, or QUORIN_STARFISH_MODE_CBC (1), AES-CBC without padding.
 *   Mind the order: the flag of Quorin_AES_Decrypt numbers them the other way
 *   (QUORIN_AES_MODE_CBC is 0). The library sends any value.
 * - bytes1, length1: the key id; the slot must hold a key of this id.
 * - bytes2, length2: the IV, 16 bytes.
 * - bytes3, length3: the subsample map: pairs of 32-bit little-endian counts,
 *   clear bytes then protected bytes, that cover the sample.
 * - bytes4, length4: the sample.
 * - output: receives the decrypted sample, as long as the sample. */
QUORIN_EXPORT int32_t Marlin_quorin_starfish_AES_Decrypt(
    uint32_t session, uint32_t parameter1, uint32_t parameter2, const unsigned char *bytes1,
    int32_t length1, const unsigned char *bytes2, int32_t length2, const unsigned char *bytes3,
    int32_t length3, const unsigned char *bytes4, int32_t length4, UnsignedCharBuffer *output);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_MARLIN_QUORIN_API_H_ */
