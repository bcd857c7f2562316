/*
 * quorin_api.h - the DRM agent family (Tavo_quorin_*), its record helpers,
 * the verification table and the domain whitelist.
 *
 * The record helpers are those of common_quorin_api.h under the family's
 * names; records made by either family may be used and released by the other.
 *
 * Every command takes the session that Tavo_quorin_SessionOpen issued as its
 * first argument. Statuses, arguments, result records and what a failed read
 * leaves in them: see quorin_types.h.
 */
#ifndef QUORIN_API_H_
#define QUORIN_API_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- records ---------------------------------------------------------------
 * Each Tavo_quorin_* record helper behaves exactly like the Util_quorin_* one
 * of the same name in common_quorin_api.h, which documents them: the same
 * statuses, ownership and log lines.
 */

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer **out);
QUORIN_EXPORT int32_t Tavo_quorin_ListAlloc(BufferList **out);
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer *buffer,
                                                            unsigned char **data);
QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer *buffer,
                                                                  int32_t *length);
QUORIN_EXPORT int32_t Tavo_quorin_ListGetNumberOfItems(const BufferList *list, int32_t *count);
QUORIN_EXPORT int32_t Tavo_quorin_ListGetItem(const BufferList *list, int32_t index,
                                              UnsignedCharBuffer **item);
QUORIN_EXPORT void Tavo_quorin_UnsignedCharBufferFree(UnsignedCharBuffer *buffer);
QUORIN_EXPORT void Tavo_quorin_ListFree(BufferList *list);

/* --- DRM agent commands ------------------------------------------------- */

/* Tavo_quorin_Startup does nothing and returns 0. */
QUORIN_EXPORT int32_t Tavo_quorin_Startup(void);

/* Tavo_quorin_Shutdown does nothing. */
QUORIN_EXPORT void Tavo_quorin_Shutdown(void);

/* Tavo_quorin_SessionOpen sends openValue (any value) with command 8 and
 * stores the new session's identifier through session, which is written only
 * when the response holds one. -3 when session is null. */
QUORIN_EXPORT int32_t Tavo_quorin_SessionOpen(uint32_t openValue, uint32_t *session);

/* Tavo_quorin_SessionClose ends session with command 9. */
QUORIN_EXPORT int32_t Tavo_quorin_SessionClose(uint32_t session);

/* Tavo_quorin_GetDeviceIDs reads the device identifiers (command 4) into
 * ids. */
QUORIN_EXPORT int32_t Tavo_quorin_GetDeviceIDs(uint32_t session, BufferList *ids);

/* Tavo_quorin_GetDeviceCertChain sends the byte string data with command 5
 * and reads the device certificate chain into chain. */
QUORIN_EXPORT int32_t Tavo_quorin_GetDeviceCertChain(uint32_t session, const unsigned char *data,
                                                     int32_t length, BufferList *chain);

/* Tavo_quorin_GetRIAuthorityIDs reads the identifiers of the trusted
 * rights-issuer authorities (command 6) into ids. */
QUORIN_EXPORT int32_t Tavo_quorin_GetRIAuthorityIDs(uint32_t session, BufferList *ids);

/* Tavo_quorin_GetRootCertificate sends the byte string data with command 7
 * and reads the root certificate into certificate. */
QUORIN_EXPORT int32_t Tavo_quorin_GetRootCertificate(uint32_t session, const unsigned char *data,
                                                     int32_t length,
                                                     UnsignedCharBuffer *certificate);

/* Tavo_quorin_Sign sends the byte strings data1 and data2 with command 1 and
 * reads the signature into signature. */
QUORIN_EXPORT int32_t Tavo_quorin_Sign(uint32_t session, const unsigned char *data1,
                                       int32_t length1, const unsigned char *data2, int32_t length2,
                                       UnsignedCharBuffer *signature);

/* Tavo_quorin_GetMACandREK sends parameter (any value) and the byte strings
 * data1 and data2 with command 2 and reads the MAC into mac, then the REK
 * into rek. When reading the MAC fails, rek is not touched. */
QUORIN_EXPORT int32_t Tavo_quorin_GetMACandREK(uint32_t session, uint32_t parameter,
                                               const unsigned char *data1, int32_t length1,
                                               const unsigned char *data2, int32_t length2,
                                               UnsignedCharBuffer *mac, UnsignedCharBuffer *rek);

/* Tavo_quorin_GetCEKandKMAC sends parameter (any value) and the byte strings
 * data1, data2 and data3 with command 3 and reads the CEK into cek, then the
 * KMAC into kmac. When reading the CEK fails, kmac is not touched. */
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

/* quorin_verify runs command 0 (no session, no request) and copies the first
 * 16 entries of the table into list; longer names are cut to 29 characters.
 * list->count is set once the table's size has been read and then counts the
 * entries read in full, also after -1 (a short response or a negative name
 * length). When the command itself fails, its status is returned and list is
 * untouched. -3 when list is null. */
QUORIN_EXPORT int32_t quorin_verify(VerifyList *list);

/* --- domain whitelist --------------------------------------------------- */

/* Tavo_quorin_GetWhiteList fills list with the domains of the system
 * properties "ro.drm.whitelist.domain.0" up to the count that
 * "ro.drm.whitelist.num" gives. Each entry holds one domain with its
 * terminating NUL (length = characters + 1); an absent or empty domain is
 * skipped with a log line. Entries the list held before are released first.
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
