/*
 * key_operations.c - a session of key operations through libquorin.
 *
 * The program sets up an AES key in a session of the key-control service, has the service encrypt
 * with it and checks the result with OpenSSL, has the service sign a digest with the device key
 * and checks the signature with the exported public key, then cleans the AES key up and closes
 * the session.
 *
 * Ownership, as in every program that uses libquorin: the caller creates each result record with
 * an Alloc operation and releases it with the matching Free operation whatever the status of the
 * calls that filled it. Here every record is created up front and released in one place at the
 * end, on success and on failure alike.
 *
 * Run it against a service: QUORIN_SERVICE=unix:PATH key_operations, or through
 * run-with-private-quorind. It exits with 0 only when every step checked out.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <quorin/common_quorin_api.h>
#include <quorin/quorin_protocol.h>
#include <quorin/quorind_status.h>
#include <stdio.h>
#include <string.h>

#include "example_support.h"

enum { AES_KEY_BYTES = 16, IV_BYTES = 16, MAX_CIPHERTEXT_BYTES = 256 };

/* Session keys are named by byte strings; "device" always names the device's RSA key. */
static const unsigned char kAesKeyName[] = "example-aes";
static const unsigned char kDeviceKeyName[] = "device";
static const char kMessage[] = "A message that the service encrypts and signs.";

/* The example's own copy of the AES key: the caller chose it, so it can check the service. */
typedef struct Keys {
  unsigned char aes[AES_KEY_BYTES];
  unsigned char iv[IV_BYTES];
} Keys;

/* The session and the records that the library fills. */
typedef struct Session {
  uint32_t id;
  UnsignedCharBuffer *ciphertext;
  UnsignedCharBuffer *public_key;
  UnsignedCharBuffer *signature;
  UnsignedCharBuffer *after_cleanup;
} Session;

static int32_t name_length(const unsigned char *name) {
  return (int32_t)strlen((const char *)name);
}

static int create_records(Session *session) {
  return library_ok("Util_quorin_UnsignedCharBufferAlloc",
                    Util_quorin_UnsignedCharBufferAlloc(&session->ciphertext)) &&
         library_ok("Util_quorin_UnsignedCharBufferAlloc",
                    Util_quorin_UnsignedCharBufferAlloc(&session->public_key)) &&
         library_ok("Util_quorin_UnsignedCharBufferAlloc",
                    Util_quorin_UnsignedCharBufferAlloc(&session->signature)) &&
         library_ok("Util_quorin_UnsignedCharBufferAlloc",
                    Util_quorin_UnsignedCharBufferAlloc(&session->after_cleanup));
}

static void release_buffer(UnsignedCharBuffer *buffer) {
  if (buffer != NULL) {
    Util_quorin_UnsignedCharBufferFree(buffer);
  }
}

/* Closes the session if one was opened, then releases every record whatever happened before. */
static int finish(Session *session) {
  int closed = 1;
  if (session->id != 0) {
    closed = library_ok("Quorin_SessionClose", Quorin_SessionClose(session->id));
    if (closed) {
      printf("session closed (Quorin_SessionClose)\n");
    }
  }
  release_buffer(session->ciphertext);
  release_buffer(session->public_key);
  release_buffer(session->signature);
  release_buffer(session->after_cleanup);
  return closed;
}

/* Points data and length at the bytes of buffer, which stay owned by it. */
static int contents(const UnsignedCharBuffer *buffer, const unsigned char **data, int32_t *length) {
  unsigned char *bytes = NULL;
  if (!library_ok("Util_quorin_UnsignedCharBufferGetData",
                  Util_quorin_UnsignedCharBufferGetData(buffer, &bytes)) ||
      !library_ok("Util_quorin_UnsignedCharBufferGetDataLength",
                  Util_quorin_UnsignedCharBufferGetDataLength(buffer, length))) {
    return 0;
  }
  *data = bytes;
  return bytes != NULL;
}

/* --- the service's side --------------------------------------------------------------------- */

static int open_session(Session *session) {
  if (!library_ok("Quorin_SessionOpen", Quorin_SessionOpen(0, &session->id))) {
    return 0;
  }
  printf("session 0x%08x opened (Quorin_SessionOpen)\n", (unsigned)session->id);
  return 1;
}

static int set_up_aes_key(const Session *session, Keys *keys) {
  if (!openssl_ok(RAND_bytes(keys->aes, AES_KEY_BYTES) == 1 && RAND_bytes(keys->iv, IV_BYTES) == 1,
                  "drawing the AES key and IV") ||
      !library_ok("Quorin_InitAESKey",
                  Quorin_InitAESKey(session->id, kAesKeyName, name_length(kAesKeyName), keys->aes,
                                    AES_KEY_BYTES))) {
    return 0;
  }
  printf("AES-128 key \"%s\" set up in the session (Quorin_InitAESKey)\n", kAesKeyName);
  return 1;
}

/* OpenSSL's AES-128-CBC with PKCS#7 padding, to check the service's result. */
static int local_aes_cbc(const Keys *keys, unsigned char *out, int *out_length) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  int length = 0;
  int tail = 0;
  int ok = context != NULL &&
           EVP_EncryptInit_ex2(context, EVP_aes_128_cbc(), keys->aes, keys->iv, NULL) == 1 &&
           EVP_EncryptUpdate(context, out, &length, (const unsigned char *)kMessage,
                             (int)strlen(kMessage)) == 1 &&
           EVP_EncryptFinal_ex(context, out + length, &tail) == 1;
  *out_length = length + tail;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

static int encrypt_message(const Session *session, const Keys *keys) {
  const unsigned char *ciphertext = NULL;
  int32_t length = 0;
  unsigned char expected[MAX_CIPHERTEXT_BYTES];
  int expected_length = 0;
  if (!library_ok(
          "Quorin_AES_Encrypt",
          Quorin_AES_Encrypt(session->id, kAesKeyName, name_length(kAesKeyName), keys->iv, IV_BYTES,
                             (const unsigned char *)kMessage, (int32_t)strlen(kMessage),
                             QUORIN_AES_MODE_CBC, session->ciphertext)) ||
      !contents(session->ciphertext, &ciphertext, &length) ||
      !openssl_ok(local_aes_cbc(keys, expected, &expected_length), "encrypting locally")) {
    return 0;
  }
  if (length != expected_length || memcmp(ciphertext, expected, (size_t)length) != 0) {
    printf("the service's ciphertext differs from OpenSSL's\n");
    return 0;
  }
  printf("%d bytes encrypted to %d with AES-128-CBC (Quorin_AES_Encrypt), as OpenSSL does\n",
         (int)strlen(kMessage), (int)length);
  return 1;
}

static int export_device_key(const Session *session) {
  const unsigned char *der = NULL;
  int32_t length = 0;
  if (!library_ok("Quorin_ExportKey",
                  Quorin_ExportKey(session->id, session->public_key, kDeviceKeyName,
                                   name_length(kDeviceKeyName))) ||
      !contents(session->public_key, &der, &length)) {
    return 0;
  }
  printf("device public key exported (Quorin_ExportKey): %d bytes of SubjectPublicKeyInfo\n",
         (int)length);
  return 1;
}

/* The service signs a digest; its length (here SHA-256's) chooses the hash. */
static int sign_digest(const Session *session, unsigned char *digest, unsigned int *digest_length) {
  const unsigned char *signature = NULL;
  int32_t length = 0;
  if (!openssl_ok(
          EVP_Digest(kMessage, strlen(kMessage), digest, digest_length, EVP_sha256(), NULL) == 1,
          "hashing the message") ||
      !library_ok("Quorin_RSA_Sign",
                  Quorin_RSA_Sign(session->id, kDeviceKeyName, name_length(kDeviceKeyName), digest,
                                  (int32_t)*digest_length, session->signature)) ||
      !contents(session->signature, &signature, &length)) {
    return 0;
  }
  printf("SHA-256 digest signed with the device key (Quorin_RSA_Sign): %d bytes\n", (int)length);
  return 1;
}

/* The session's default signature scheme is RSASSA-PSS with a salt as long as the digest. */
static int verify_signature(const Session *session, const unsigned char *digest,
                            unsigned int digest_length) {
  const unsigned char *der = NULL;
  const unsigned char *signature = NULL;
  int32_t der_length = 0;
  int32_t signature_length = 0;
  if (!contents(session->public_key, &der, &der_length) ||
      !contents(session->signature, &signature, &signature_length)) {
    return 0;
  }
  EVP_PKEY *key = d2i_PUBKEY(NULL, &der, der_length);
  EVP_PKEY_CTX *context = key != NULL ? EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL) : NULL;
  const int verified =
      context != NULL && EVP_PKEY_verify_init(context) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_DIGEST) == 1 &&
      EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
      EVP_PKEY_verify(context, signature, (size_t)signature_length, digest, digest_length) == 1;
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  if (!openssl_ok(verified, "verifying the signature with the exported public key")) {
    return 0;
  }
  printf("signature verified with the exported public key (RSASSA-PSS)\n");
  return 1;
}

static int sign_message(const Session *session) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  return export_device_key(session) && sign_digest(session, digest, &digest_length) &&
         verify_signature(session, digest, digest_length);
}

/* Clean-up reports nothing itself, so the example shows its effect: the key is gone. */
static int clean_up(const Session *session, const Keys *keys) {
  Quorin_CleanupSessionKey(session->id, kAesKeyName, name_length(kAesKeyName));
  const int32_t status =
      Quorin_AES_Encrypt(session->id, kAesKeyName, name_length(kAesKeyName), keys->iv, IV_BYTES,
                         (const unsigned char *)kMessage, (int32_t)strlen(kMessage),
                         QUORIN_AES_MODE_CBC, session->after_cleanup);
  if (status != QUORIND_UNKNOWN_KEY) {
    printf("Quorin_AES_Encrypt after the clean-up returned status %d, not %d (%s)\n", (int)status,
           QUORIND_UNKNOWN_KEY, quorind_status_name(QUORIND_UNKNOWN_KEY));
    return 0;
  }
  printf(
      "key \"%s\" cleaned up (Quorin_CleanupSessionKey): encrypting with it now answers "
      "status %d (%s)\n",
      kAesKeyName, (int)status, quorind_status_name(status));
  return 1;
}

int main(void) {
  Session session = {0};
  Keys keys;
  printf("key operations example: libquorin against the key-control service\n");
  int ok = create_records(&session) && open_session(&session) && set_up_aes_key(&session, &keys) &&
           encrypt_message(&session, &keys) && sign_message(&session) && clean_up(&session, &keys);
  ok = finish(&session) && ok;
  OPENSSL_cleanse(&keys, sizeof keys);
  printf(ok ? "key operations example: every step checked out\n"
            : "key operations example: FAILED\n");
  return ok ? 0 : 1;
}
