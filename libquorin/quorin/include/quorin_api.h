/*
 * quorin_api.h - the DRM agent family (Tavo_quorin_*), its record helpers,
 * the verification table and the domain whitelist.
 *
 * Include the header and link with libquorin:
 *
 *     #include <quorin/quorin_api.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * With CMake, find_package(quorin) gives the target quorin::quorin.
 *
 * A DRM agent reads the device's identity (its identifiers and certificate
 * chain), learns which rights issuers the device trusts, and has the service
 * recover the keys of an OMA DRM 2 delivery with the device's private key,
 * which never leaves the service.
 *
 * The record helpers are those of common_quorin_api.h under the family's
 * names, documented with their twins on one page, quorin_records(3); records
 * made by either family may be used and released by the other.
 *
 * Every command takes the session that Tavo_quorin_SessionOpen issued as its
 * first argument, which must not be 0. A byte string is a pointer and its
 * signed 32-bit length: the pointer must not be null and the length must be
 * above 0, and result records must not be null, or the operation returns -3
 * and sends nothing. Statuses, result records and what a failed read leaves
 * in them: see quorin_types.h.
 *
 * EXAMPLES
 *
 * Read the device identifiers and the first of them:
 *
 *     BufferList *ids = NULL;
 *     UnsignedCharBuffer *first = NULL;
 *     unsigned char *bytes = NULL;
 *     int32_t length = 0;
 *     uint32_t session = 0;
 *     int32_t status = Tavo_quorin_ListAlloc(&ids);
 *     if (status == QUORIN_OK) status = Tavo_quorin_SessionOpen(0, &session);
 *     if (status == QUORIN_OK) status = Tavo_quorin_GetDeviceIDs(session, ids);
 *     if (status == QUORIN_OK) status = Tavo_quorin_ListGetItem(ids, 0, &first);
 *     if (status == QUORIN_OK)
 *       status = Tavo_quorin_UnsignedCharBufferGetData(first, &bytes);
 *     if (status == QUORIN_OK)
 *       status = Tavo_quorin_UnsignedCharBufferGetDataLength(first, &length);
 *     if (session != 0) Tavo_quorin_SessionClose(session);
 *     if (ids != NULL) Tavo_quorin_ListFree(ids);
 *
 * bytes and length are valid until the list is freed.
 *
 * Recover the MAC key and the REK of a rights object protected for the device
 * (c1 and c2 from the rights issuer; mac and rek from
 * Tavo_quorin_UnsignedCharBufferAlloc):
 *
 *     status = Tavo_quorin_GetMACandREK(session, 0, c1, c1_length, c2, c2_length,
 *                                       mac, rek);
 *
 * examples/drm_agent.c in the sources plays the rights issuer with OpenSSL
 * and runs the whole delivery against a service.
 *
 * SEE ALSO
 *
 * quorin_types.h(3) for the statuses and the records' contract,
 * quorin_records(3) for the record helpers, common_quorin_api.h(3) for the
 * key operations, and the reference (docs/reference.md in the sources,
 * installed in share/doc/quorin/ or /usr/share/doc/libquorin-dev/) for the
 * fields of every command as the service reads them and the properties file
 * of the whitelist.
 */
#ifndef QUORIN_API_H_
#define QUORIN_API_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- records ---------------------------------------------------------------
 * Each Tavo_quorin_* record helper behaves exactly like the Util_quorin_* one
 * of the same name in common_quorin_api.h: the same arguments, statuses,
 * ownership and log lines.
 */

/* Tavo_quorin_UnsignedCharBufferAlloc is Util_quorin_UnsignedCharBufferAlloc
 * under the agent family's name: stores a new empty byte buffer through
 * out. */
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer **out);
/* Tavo_quorin_ListAlloc is Util_quorin_ListAlloc under the agent family's
 * name: stores a new empty list through out. */
QUORIN_EXPORT int32_t Tavo_quorin_ListAlloc(BufferList **out);
/* Tavo_quorin_UnsignedCharBufferGetData is
 * Util_quorin_UnsignedCharBufferGetData under the agent family's name: stores
 * the buffer's data pointer through data. */
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer *buffer,
                                                            unsigned char **data);
/* Tavo_quorin_UnsignedCharBufferGetDataLength is
 * Util_quorin_UnsignedCharBufferGetDataLength under the agent family's name:
 * stores the buffer's length through length. */
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer *buffer,
                                                                  int32_t *length);
/* Tavo_quorin_ListGetNumberOfItems is Util_quorin_ListGetNumberOfItems under
 * the agent family's name: stores the list's count through count. */
QUORIN_EXPORT int32_t Tavo_quorin_ListGetNumberOfItems(const BufferList *list, int32_t *count);
/* Tavo_quorin_ListGetItem is Util_quorin_ListGetItem under the agent family's
 * name: stores a pointer to entry index of the list through item. */
QUORIN_EXPORT int32_t Tavo_quorin_ListGetItem(const BufferList *list, int32_t index,
                                              UnsignedCharBuffer **item);
/* Tavo_quorin_UnsignedCharBufferFree is Util_quorin_UnsignedCharBufferFree
 * under the agent family's name: releases buffer and its data. */
QUORIN_EXPORT void Tavo_quorin_UnsignedCharBufferFree(UnsignedCharBuffer *buffer);
/* Tavo_quorin_ListFree is Util_quorin_ListFree under the agent family's name:
 * releases list, its entries' data and its array. */
QUORIN_EXPORT void Tavo_quorin_ListFree(BufferList *list);

/* --- DRM agent commands ------------------------------------------------- */

/* Tavo_quorin_Startup does nothing and returns 0. */
QUORIN_EXPORT int32_t Tavo_quorin_Startup(void);

/* Tavo_quorin_Shutdown does nothing. */
QUORIN_EXPORT void Tavo_quorin_Shutdown(void);

/* Tavo_quorin_SessionOpen opens a session of the key-control service
 * (command 8) and stores its identifier through session. Sessions of both
 * families are the same: Quorin_SessionOpen sends the same command.
 *
 * - openValue: any value; the service keeps it with the session and does not
 *   interpret it.
 * - session: where the identifier goes; written only when the response holds
 *   one.
 *
 * -3 when session is null. */
QUORIN_EXPORT int32_t Tavo_quorin_SessionOpen(uint32_t openValue, uint32_t *session);

/* Tavo_quorin_SessionClose ends session (command 9).
 *
 * - session: the session to end, from Tavo_quorin_SessionOpen; not 0. */
QUORIN_EXPORT int32_t Tavo_quorin_SessionClose(uint32_t session);

/* Tavo_quorin_GetDeviceIDs fills ids with the device's identifiers
 * (command 4): for the key-control service, one entry, the SHA-1 hash of the
 * device's public key (DER SubjectPublicKeyInfo), 20 bytes.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - ids: a list from Tavo_quorin_ListAlloc; receives the identifiers. */
QUORIN_EXPORT int32_t Tavo_quorin_GetDeviceIDs(uint32_t session, BufferList *ids);

/* Tavo_quorin_GetDeviceCertChain fills chain with the device's certificate
 * chain, one DER certificate per entry, the device's own first (command 5).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - data, length: the authority whose chain is wanted: the 20-byte SHA-1 key
 *   identifier of the chain's root (an unknown one answers the service's
 *   unknown-authority word), or any byte string of another length for the
 *   default chain.
 * - chain: a list from Tavo_quorin_ListAlloc; receives the certificates. */
QUORIN_EXPORT int32_t Tavo_quorin_GetDeviceCertChain(uint32_t session, const unsigned char *data,
                                                     int32_t length, BufferList *chain);

/* Tavo_quorin_GetRIAuthorityIDs fills ids with the identifiers of the
 * rights-issuer authorities that the device trusts (command 6): the 20-byte
 * SHA-1 key identifier of each trusted root certificate.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - ids: a list from Tavo_quorin_ListAlloc; receives the identifiers. */
QUORIN_EXPORT int32_t Tavo_quorin_GetRIAuthorityIDs(uint32_t session, BufferList *ids);

/* Tavo_quorin_GetRootCertificate fills certificate with the root
 * certificate of a trusted rights-issuer authority, DER (command 7).
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - data, length: the authority's identifier, as Tavo_quorin_GetRIAuthorityIDs
 *   gives it; an unknown one answers the service's unknown-authority word.
 * - certificate: a record from Tavo_quorin_UnsignedCharBufferAlloc; receives
 *   the certificate. */
QUORIN_EXPORT int32_t Tavo_quorin_GetRootCertificate(uint32_t session, const unsigned char *data,
                                                     int32_t length,
                                                     UnsignedCharBuffer *certificate);

/* Tavo_quorin_Sign fills signature with the signature of a digest by one of
 * the session's RSA keys (command 1), in the session's scheme
 * (Quorin_SetSignAlgorithm; RSASSA-PSS unless chosen otherwise). It sends
 * what Quorin_RSA_Sign sends.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - data1, length1: the key's name, "device" for the device's key.
 * - data2, length2: the digest, whose length tells the hash: 20 bytes SHA-1,
 *   28 SHA-224, 32 SHA-256, 48 SHA-384, 64 SHA-512.
 * - signature: a record from Tavo_quorin_UnsignedCharBufferAlloc; receives the
 *   signature. */
QUORIN_EXPORT int32_t Tavo_quorin_Sign(uint32_t session, const unsigned char *data1,
                                       int32_t length1, const unsigned char *data2, int32_t length2,
                                       UnsignedCharBuffer *signature);

/* Tavo_quorin_GetMACandREK has the service recover the MAC key and the
 * rights encryption key of an OMA DRM 2 rights object protected for the
 * device (command 2), and fills mac, then rek. When reading the MAC key
 * fails, rek is not touched.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - parameter: the key transport scheme, not tested by the library: 0 is OMA
 *   DRM 2 RSA-KEM-KWS with the device's key, the one that the service takes.
 * - data1, length1: C1, the RSA-KEM ciphertext for the device's public key.
 * - data2, length2: C2, the MAC key followed by the REK, AES-wrapped
 *   (RFC 3394) under the key that C1 carries.
 * - mac: a record from Tavo_quorin_UnsignedCharBufferAlloc; receives the MAC
 *   key, 16 bytes.
 * - rek: likewise; receives the REK, 16 bytes. */
QUORIN_EXPORT int32_t Tavo_quorin_GetMACandREK(uint32_t session, uint32_t parameter,
                                               const unsigned char *data1, int32_t length1,
                                               const unsigned char *data2, int32_t length2,
                                               UnsignedCharBuffer *mac, UnsignedCharBuffer *rek);

/* Tavo_quorin_GetCEKandKMAC has the service recover a content encryption key
 * and the MAC key of an OMA DRM 2 delivery (command 3): as
 * Tavo_quorin_GetMACandREK, then the CEK unwrapped from C3 with the REK. It
 * fills cek, then kmac; when reading the CEK fails, kmac is not touched.
 *
 * - session: the session, from Quorin_SessionOpen or
 *   Tavo_quorin_SessionOpen; not 0.
 * - parameter: the key transport scheme, not tested by the library: 0 is OMA
 *   DRM 2 RSA-KEM-KWS with the device's key.
 * - data1, length1: C1, the RSA-KEM ciphertext for the device's public key.
 * - data2, length2: C2, the MAC key followed by the REK, AES-wrapped.
 * - data3, length3: C3, the CEK AES-wrapped (RFC 3394) under the REK.
 * - cek: a record from Tavo_quorin_UnsignedCharBufferAlloc; receives the CEK.
 * - kmac: likewise; receives the MAC key. */
QUORIN_EXPORT int32_t Tavo_quorin_GetCEKandKMAC(uint32_t session, uint32_t parameter,
                                                const unsigned char *data1, int32_t length1,
                                                const unsigned char *data2, int32_t length2,
                                                const unsigned char *data3, int32_t length3,
                                                UnsignedCharBuffer *cek, UnsignedCharBuffer *kmac);

/* --- verification table ------------------------------------------------- */

#define QUORIN_VERIFY_MAX_ENTRIES 16
#define QUORIN_VERIFY_NAME_SIZE 30

/* One entry of the verification table: its name (at most 29 characters,
 * NUL-terminated; bytes after the NUL are not written) and the low bytes of
 * its two values, the second value first. 32 bytes. */
typedef struct VerifyEntry {
  char name[QUORIN_VERIFY_NAME_SIZE];
  uint8_t value2;
  uint8_t value1;
} VerifyEntry;

/* The verification table: count valid entries, in the service's order. */
typedef struct VerifyList {
  int32_t count;
  VerifyEntry entries[QUORIN_VERIFY_MAX_ENTRIES];
} VerifyList;

/* quorin_verify runs command 0 (no session, no request), by which the service
 * reports its known-answer self-tests, and copies the first 16 entries of the
 * table into list; longer names are cut to 29 characters.
 *
 * - list: the caller's table, typically on its stack. For quorind, each
 *   entry names one algorithm's test; value1 is 1 when it passed and 0 when
 *   it failed, value2 the number of its vectors (the low byte).
 *
 * list->count is set once the table's size has been read and then counts the
 * entries read in full, also after -1 (a short response or a negative name
 * length). When the command itself fails, its status is returned and list is
 * untouched. -3 when list is null. */
QUORIN_EXPORT int32_t quorin_verify(VerifyList *list);

/* --- domain whitelist --------------------------------------------------- */

/* Tavo_quorin_GetWhiteList fills list with the domains of the system
 * properties "ro.drm.whitelist.domain.0" up to the count that
 * "ro.drm.whitelist.num" gives. It asks the platform's properties, not the
 * service: no session.
 *
 * - list: a list from Tavo_quorin_ListAlloc; receives the domains.
 *
 * Each entry holds one domain with its terminating NUL (length = characters
 * + 1); an absent or empty domain is skipped with a log line. Entries the
 * list held before are released first.
 * Returns 0 with an empty list when the count is absent (logged) or not a
 * positive number; -2 when there is no memory for the entries (the domains
 * copied so far stay in the list); -3 when list is null. */
QUORIN_EXPORT int32_t Tavo_quorin_GetWhiteList(BufferList *list);

/* quorin_Dump does nothing and returns 0. */
QUORIN_EXPORT int32_t quorin_Dump(void);

/* quorin_WriteTA does nothing and returns 0. */
QUORIN_EXPORT int32_t quorin_WriteTA(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_API_H_ */
