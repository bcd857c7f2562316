/*
 * drm_agent.c - a DRM agent's round trip through libquorin.
 *
 * The agent asks the key-control service for the device's identity and certificate chain. A
 * rights issuer, played here with OpenSSL, checks that chain, protects a content key for the
 * device's public key the way OMA DRM 2 does (RSA-KEM-KWS), and encrypts some content with it.
 * The agent then has the service recover the keys with the device's private key, which never
 * leaves the service, and decrypts the content.
 *
 * Ownership, as in every program that uses libquorin: the caller creates each result record with
 * an Alloc operation and releases it with the matching Free operation whatever the status of the
 * calls that filled it. Here every record is created up front and released in one place at the
 * end, on success and on failure alike.
 *
 * Run it against a service: QUORIN_SERVICE=unix:PATH drm_agent, or through
 * run-with-private-quorind. It exits with 0 only when every step checked out.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <quorin/quorin_api.h>
#include <stdio.h>
#include <string.h>

#include "example_support.h"

/* OMA DRM 2 key sizes: KMAC, KREK and the CEK are AES-128 keys. */
enum {
  KEY_BYTES = 16,
  WRAPPED_PAIR_BYTES = 2 * KEY_BYTES + 8, /* AES key wrap adds one 8-byte block */
  WRAPPED_KEY_BYTES = KEY_BYTES + 8,
  MAX_MODULUS_BYTES = 512, /* RSA-4096 */
  IV_BYTES = 16,
  MAX_CONTENT_BYTES = 256,
  RSA_KEM_KWS = 0 /* the key-transport parameter of commands 2 and 3 */
};

static const char kContent[] = "Content that only this device can play.";

/* What the agent holds: the session and the records the library fills. */
typedef struct Agent {
  uint32_t session;
  BufferList *device_ids;
  BufferList *authorities;
  BufferList *chain;
  UnsignedCharBuffer *mac;
  UnsignedCharBuffer *rek;
  UnsignedCharBuffer *cek;
  UnsignedCharBuffer *kmac;
} Agent;

/* What the rights issuer holds: the device's public key, the keys it chose and what it sends. */
typedef struct RightsIssuer {
  EVP_PKEY *device_key;
  unsigned char kmac[KEY_BYTES];
  unsigned char krek[KEY_BYTES];
  unsigned char cek[KEY_BYTES];
  unsigned char c1[MAX_MODULUS_BYTES];
  int32_t c1_length;
  unsigned char c2[WRAPPED_PAIR_BYTES];
  unsigned char c3[WRAPPED_KEY_BYTES];
  unsigned char content[IV_BYTES + MAX_CONTENT_BYTES]; /* IV, then the ciphertext */
  int32_t content_length;
} RightsIssuer;

/* --- the agent's records -------------------------------------------------------------------- */

static int agent_create_records(Agent *agent) {
  return library_ok("Tavo_quorin_ListAlloc", Tavo_quorin_ListAlloc(&agent->device_ids)) &&
         library_ok("Tavo_quorin_ListAlloc", Tavo_quorin_ListAlloc(&agent->authorities)) &&
         library_ok("Tavo_quorin_ListAlloc", Tavo_quorin_ListAlloc(&agent->chain)) &&
         library_ok("Tavo_quorin_UnsignedCharBufferAlloc",
                    Tavo_quorin_UnsignedCharBufferAlloc(&agent->mac)) &&
         library_ok("Tavo_quorin_UnsignedCharBufferAlloc",
                    Tavo_quorin_UnsignedCharBufferAlloc(&agent->rek)) &&
         library_ok("Tavo_quorin_UnsignedCharBufferAlloc",
                    Tavo_quorin_UnsignedCharBufferAlloc(&agent->cek)) &&
         library_ok("Tavo_quorin_UnsignedCharBufferAlloc",
                    Tavo_quorin_UnsignedCharBufferAlloc(&agent->kmac));
}

static void release_list(BufferList *list) {
  if (list != NULL) {
    Tavo_quorin_ListFree(list);
  }
}

static void release_buffer(UnsignedCharBuffer *buffer) {
  if (buffer != NULL) {
    Tavo_quorin_UnsignedCharBufferFree(buffer);
  }
}

/* Closes the session if one was opened, then releases every record whatever happened before. */
static int agent_finish(Agent *agent) {
  int closed = 1;
  if (agent->session != 0) {
    closed = library_ok("Tavo_quorin_SessionClose", Tavo_quorin_SessionClose(agent->session));
    if (closed) {
      printf("agent: session closed\n");
    }
  }
  release_list(agent->device_ids);
  release_list(agent->authorities);
  release_list(agent->chain);
  release_buffer(agent->mac);
  release_buffer(agent->rek);
  release_buffer(agent->cek);
  release_buffer(agent->kmac);
  return closed;
}

/* Points data and length at entry index of list; the bytes stay owned by the list. */
static int list_entry(const BufferList *list, int32_t index, const unsigned char **data,
                      int32_t *length) {
  UnsignedCharBuffer *item = NULL;
  unsigned char *bytes = NULL;
  int32_t count = 0;
  if (!library_ok("Tavo_quorin_ListGetNumberOfItems",
                  Tavo_quorin_ListGetNumberOfItems(list, &count))) {
    return 0;
  }
  if (index >= count) {
    printf("the service answered %d entries where at least %d were expected\n", (int)count,
           (int)index + 1);
    return 0;
  }
  if (!library_ok("Tavo_quorin_ListGetItem", Tavo_quorin_ListGetItem(list, index, &item)) ||
      !library_ok("Tavo_quorin_UnsignedCharBufferGetData",
                  Tavo_quorin_UnsignedCharBufferGetData(item, &bytes)) ||
      !library_ok("Tavo_quorin_UnsignedCharBufferGetDataLength",
                  Tavo_quorin_UnsignedCharBufferGetDataLength(item, length))) {
    return 0;
  }
  *data = bytes;
  return 1;
}

static int same_bytes(const UnsignedCharBuffer *received, const unsigned char *expected,
                      int32_t length) {
  unsigned char *data = NULL;
  int32_t received_length = 0;
  return Tavo_quorin_UnsignedCharBufferGetData(received, &data) == QUORIN_OK &&
         Tavo_quorin_UnsignedCharBufferGetDataLength(received, &received_length) == QUORIN_OK &&
         received_length == length && data != NULL && CRYPTO_memcmp(data, expected, length) == 0;
}

/* --- the agent asks the service ------------------------------------------------------------- */

static int agent_open_session(Agent *agent) {
  if (!library_ok("Tavo_quorin_SessionOpen", Tavo_quorin_SessionOpen(0, &agent->session))) {
    return 0;
  }
  printf("agent: session 0x%08x opened\n", (unsigned)agent->session);
  return 1;
}

static int agent_read_identity(Agent *agent) {
  const unsigned char *id = NULL;
  int32_t length = 0;
  if (!library_ok("Tavo_quorin_GetDeviceIDs",
                  Tavo_quorin_GetDeviceIDs(agent->session, agent->device_ids)) ||
      !list_entry(agent->device_ids, 0, &id, &length)) {
    return 0;
  }
  print_hex("agent: device ID ", id, length);
  return 1;
}

/* Asks for the device's chain towards the first authority that the device trusts. */
static int agent_read_chain(Agent *agent) {
  const unsigned char *authority = NULL;
  int32_t authority_length = 0;
  int32_t count = 0;
  if (!library_ok("Tavo_quorin_GetRIAuthorityIDs",
                  Tavo_quorin_GetRIAuthorityIDs(agent->session, agent->authorities)) ||
      !list_entry(agent->authorities, 0, &authority, &authority_length)) {
    return 0;
  }
  print_hex("agent: first trusted rights-issuer authority ", authority, authority_length);
  if (!library_ok("Tavo_quorin_GetDeviceCertChain",
                  Tavo_quorin_GetDeviceCertChain(agent->session, authority, authority_length,
                                                 agent->chain)) ||
      !library_ok("Tavo_quorin_ListGetNumberOfItems",
                  Tavo_quorin_ListGetNumberOfItems(agent->chain, &count))) {
    return 0;
  }
  printf("agent: device certificate chain of %d certificates sent to the rights issuer\n",
         (int)count);
  return 1;
}

/* The service unwraps C1 and C2 with the device key; the agent checks what came back. */
static int agent_recover_keys(Agent *agent, const RightsIssuer *issuer) {
  if (!library_ok(
          "Tavo_quorin_GetMACandREK",
          Tavo_quorin_GetMACandREK(agent->session, RSA_KEM_KWS, issuer->c1, issuer->c1_length,
                                   issuer->c2, WRAPPED_PAIR_BYTES, agent->mac, agent->rek)) ||
      !library_ok(
          "Tavo_quorin_GetCEKandKMAC",
          Tavo_quorin_GetCEKandKMAC(agent->session, RSA_KEM_KWS, issuer->c1, issuer->c1_length,
                                    issuer->c2, WRAPPED_PAIR_BYTES, issuer->c3, WRAPPED_KEY_BYTES,
                                    agent->cek, agent->kmac))) {
    return 0;
  }
  if (!same_bytes(agent->mac, issuer->kmac, KEY_BYTES) ||
      !same_bytes(agent->rek, issuer->krek, KEY_BYTES)) {
    printf("agent: the MAC key and REK differ from the rights issuer's\n");
    return 0;
  }
  printf("agent: MAC key and REK recovered (Tavo_quorin_GetMACandREK), equal to the issuer's\n");
  if (!same_bytes(agent->cek, issuer->cek, KEY_BYTES) ||
      !same_bytes(agent->kmac, issuer->kmac, KEY_BYTES)) {
    printf("agent: the CEK and KMAC differ from the rights issuer's\n");
    return 0;
  }
  printf("agent: CEK and KMAC recovered (Tavo_quorin_GetCEKandKMAC), equal to the issuer's\n");
  return 1;
}

/* --- the rights issuer, played with OpenSSL ------------------------------------------------- */

static X509 *parse_certificate(const unsigned char *der, int32_t length) {
  const unsigned char *cursor = der;
  X509 *certificate = d2i_X509(NULL, &cursor, length);
  if (certificate != NULL && cursor != der + length) {
    X509_free(certificate);
    return NULL;
  }
  return certificate;
}

static X509 *chain_certificate(const BufferList *chain, int32_t index) {
  const unsigned char *der = NULL;
  int32_t length = 0;
  if (!list_entry(chain, index, &der, &length)) {
    return NULL;
  }
  X509 *certificate = parse_certificate(der, length);
  openssl_ok(certificate != NULL, "parsing a certificate of the device chain");
  return certificate;
}

/* The issuer trusts the root that the device names as its first authority. */
static X509 *fetch_root(const Agent *agent) {
  const unsigned char *authority = NULL;
  int32_t authority_length = 0;
  UnsignedCharBuffer *root = NULL;
  unsigned char *der = NULL;
  int32_t length = 0;
  X509 *certificate = NULL;
  if (list_entry(agent->authorities, 0, &authority, &authority_length) &&
      library_ok("Tavo_quorin_UnsignedCharBufferAlloc",
                 Tavo_quorin_UnsignedCharBufferAlloc(&root)) &&
      library_ok(
          "Tavo_quorin_GetRootCertificate",
          Tavo_quorin_GetRootCertificate(agent->session, authority, authority_length, root)) &&
      library_ok("Tavo_quorin_UnsignedCharBufferGetData",
                 Tavo_quorin_UnsignedCharBufferGetData(root, &der)) &&
      library_ok("Tavo_quorin_UnsignedCharBufferGetDataLength",
                 Tavo_quorin_UnsignedCharBufferGetDataLength(root, &length))) {
    certificate = parse_certificate(der, length);
    openssl_ok(certificate != NULL, "parsing the root certificate");
  }
  release_buffer(root);
  return certificate;
}

static int verify_chain(X509 *leaf, X509 *device_ca, X509 *root) {
  X509_STORE *store = X509_STORE_new();
  X509_STORE_CTX *context = X509_STORE_CTX_new();
  STACK_OF(X509) *untrusted = sk_X509_new_null();
  int verified = store != NULL && context != NULL && untrusted != NULL &&
                 X509_STORE_add_cert(store, root) == 1 && sk_X509_push(untrusted, device_ca) > 0 &&
                 X509_STORE_CTX_init(context, store, leaf, untrusted) == 1 &&
                 X509_verify_cert(context) == 1;
  if (!verified && context != NULL) {
    printf("rights issuer: the device chain does not verify: %s\n",
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
  }
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return verified;
}

/* The device ID is the SHA-1 of the device public key's DER SubjectPublicKeyInfo. */
static int device_id_matches(const Agent *agent, EVP_PKEY *device_key) {
  const unsigned char *id = NULL;
  int32_t id_length = 0;
  unsigned char *spki = NULL;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const int spki_length = i2d_PUBKEY(device_key, &spki);
  const int matches =
      spki_length > 0 &&
      EVP_Digest(spki, (size_t)spki_length, digest, &digest_length, EVP_sha1(), NULL) == 1 &&
      list_entry(agent->device_ids, 0, &id, &id_length) && id_length == (int32_t)digest_length &&
      memcmp(id, digest, digest_length) == 0;
  OPENSSL_free(spki);
  return matches;
}

static void print_subject(const char *role, X509 *certificate) {
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), name, (int)sizeof name);
  printf("  %-9s %s\n", role, name);
}

/* Checks the device chain (leaf, device CA) against the root and keeps the leaf's public key. */
static int issuer_check_device(RightsIssuer *issuer, const Agent *agent) {
  X509 *leaf = chain_certificate(agent->chain, 0);
  X509 *device_ca = leaf != NULL ? chain_certificate(agent->chain, 1) : NULL;
  X509 *root = device_ca != NULL ? fetch_root(agent) : NULL;
  int checked = root != NULL && verify_chain(leaf, device_ca, root);
  if (checked) {
    printf("rights issuer: device chain verified against the trusted root\n");
    print_subject("device", leaf);
    print_subject("device CA", device_ca);
    print_subject("root", root);
    issuer->device_key = X509_get_pubkey(leaf);
    checked = issuer->device_key != NULL && EVP_PKEY_is_a(issuer->device_key, "RSA") &&
              device_id_matches(agent, issuer->device_key);
    printf(checked ? "rights issuer: device ID matches the leaf's RSA public key\n"
                   : "rights issuer: the leaf holds no RSA key of the device ID\n");
  }
  X509_free(root);
  X509_free(device_ca);
  X509_free(leaf);
  return checked;
}

/* KDF2 (ISO/IEC 18033-2) with SHA-1: Hash(Z || counter) for counter = 1, 2, ... */
static int kdf2_sha1(const unsigned char *z, size_t z_length, unsigned char *out, size_t length) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int block_length = 0;
  int ok = context != NULL;
  for (uint32_t counter = 1; ok && length > 0; ++counter) {
    const unsigned char counter_bytes[4] = {(unsigned char)(counter >> 24),
                                            (unsigned char)(counter >> 16),
                                            (unsigned char)(counter >> 8), (unsigned char)counter};
    ok = EVP_DigestInit_ex(context, EVP_sha1(), NULL) == 1 &&
         EVP_DigestUpdate(context, z, z_length) == 1 &&
         EVP_DigestUpdate(context, counter_bytes, sizeof counter_bytes) == 1 &&
         EVP_DigestFinal_ex(context, block, &block_length) == 1;
    if (ok) {
      const size_t taken = length < block_length ? length : block_length;
      memcpy(out, block, taken);
      out += taken;
      length -= taken;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  EVP_MD_CTX_free(context);
  return ok;
}

/* RFC 3394 AES key wrap with the default initial value. */
static int aes_wrap(const unsigned char *kek, const unsigned char *key, int key_length,
                    unsigned char *wrapped) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  int length = 0;
  int tail = 0;
  int ok = context != NULL && EVP_EncryptInit_ex2(context, EVP_aes_128_wrap(), kek, NULL, NULL) &&
           EVP_EncryptUpdate(context, wrapped, &length, key, key_length) == 1 &&
           EVP_EncryptFinal_ex(context, wrapped + length, &tail) == 1 &&
           length + tail == key_length + 8;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

/* Z is a random number below the modulus n, written on as many bytes as n. */
static int random_below_modulus(EVP_PKEY *key, unsigned char *z, int length) {
  BIGNUM *n = NULL;
  BIGNUM *value = BN_new();
  int ok = value != NULL && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
           BN_rand_range(value, n) == 1 && BN_bn2binpad(value, z, length) == length;
  BN_clear_free(value);
  BN_free(n);
  return ok;
}

/* RSAEP: the raw RSA public-key operation on a value of the modulus' size. */
static int rsa_encrypt_raw(EVP_PKEY *key, const unsigned char *in, size_t in_length,
                           unsigned char *out, size_t *out_length) {
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
  int ok = context != NULL && EVP_PKEY_encrypt_init(context) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
           EVP_PKEY_encrypt(context, out, out_length, in, in_length) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

/* RSA-KEM-KWS of OMA DRM 2: C1 = RSAEP(Z), KEK = KDF2-SHA1(Z, 16), C2 = AES-WRAP(KEK, KMAC||KREK);
 * and for the rights object C3 = AES-WRAP(KREK, CEK). */
static int issuer_protect_keys(RightsIssuer *issuer) {
  unsigned char z[MAX_MODULUS_BYTES];
  unsigned char kek[KEY_BYTES];
  unsigned char pair[2 * KEY_BYTES];
  const int modulus_bytes = EVP_PKEY_get_size(issuer->device_key);
  size_t c1_length = sizeof issuer->c1;
  int ok = modulus_bytes > 0 && modulus_bytes <= MAX_MODULUS_BYTES &&
           RAND_bytes(issuer->kmac, KEY_BYTES) == 1 && RAND_bytes(issuer->krek, KEY_BYTES) == 1 &&
           RAND_bytes(issuer->cek, KEY_BYTES) == 1 &&
           random_below_modulus(issuer->device_key, z, modulus_bytes) &&
           rsa_encrypt_raw(issuer->device_key, z, (size_t)modulus_bytes, issuer->c1, &c1_length) &&
           kdf2_sha1(z, (size_t)modulus_bytes, kek, sizeof kek);
  memcpy(pair, issuer->kmac, KEY_BYTES);
  memcpy(pair + KEY_BYTES, issuer->krek, KEY_BYTES);
  ok = ok && aes_wrap(kek, pair, (int)sizeof pair, issuer->c2) &&
       aes_wrap(issuer->krek, issuer->cek, KEY_BYTES, issuer->c3);
  issuer->c1_length = (int32_t)c1_length;
  OPENSSL_cleanse(z, sizeof z);
  OPENSSL_cleanse(kek, sizeof kek);
  OPENSSL_cleanse(pair, sizeof pair);
  if (!openssl_ok(ok, "RSA-KEM-KWS to the device key")) {
    return 0;
  }
  printf(
      "rights issuer: KMAC, KREK and CEK drawn at random and protected for the %d-bit device "
      "key: C1 %d, C2 %d and C3 %d bytes\n",
      8 * modulus_bytes, (int)issuer->c1_length, WRAPPED_PAIR_BYTES, WRAPPED_KEY_BYTES);
  return 1;
}

/* AES-128-CBC with PKCS#7 padding under the CEK; encrypt 1 or 0 chooses the direction. */
static int aes_cbc(int encrypt, const unsigned char *key, const unsigned char *iv,
                   const unsigned char *in, int in_length, unsigned char *out, int *out_length) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  int length = 0;
  int tail = 0;
  int ok = context != NULL &&
           EVP_CipherInit_ex2(context, EVP_aes_128_cbc(), key, iv, encrypt, NULL) == 1 &&
           EVP_CipherUpdate(context, out, &length, in, in_length) == 1 &&
           EVP_CipherFinal_ex(context, out + length, &tail) == 1;
  *out_length = length + tail;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

/* The protected content is the IV followed by the ciphertext, as in an OMA DRM content file. */
static int issuer_encrypt_content(RightsIssuer *issuer) {
  int length = 0;
  int ok = RAND_bytes(issuer->content, IV_BYTES) == 1 &&
           aes_cbc(1, issuer->cek, issuer->content, (const unsigned char *)kContent,
                   (int)strlen(kContent), issuer->content + IV_BYTES, &length);
  issuer->content_length = IV_BYTES + length;
  if (!openssl_ok(ok, "encrypting the content")) {
    return 0;
  }
  printf("rights issuer: content encrypted with the CEK (AES-128-CBC): %d bytes\n",
         (int)issuer->content_length);
  return 1;
}

/* --- the agent plays the content ------------------------------------------------------------ */

static int agent_decrypt_content(const Agent *agent, const RightsIssuer *issuer) {
  unsigned char *cek = NULL;
  unsigned char clear[MAX_CONTENT_BYTES + IV_BYTES]; /* decryption may write a block beyond */
  int length = 0;
  if (!library_ok("Tavo_quorin_UnsignedCharBufferGetData",
                  Tavo_quorin_UnsignedCharBufferGetData(agent->cek, &cek)) ||
      !openssl_ok(aes_cbc(0, cek, issuer->content, issuer->content + IV_BYTES,
                          issuer->content_length - IV_BYTES, clear, &length),
                  "decrypting the content with the recovered CEK")) {
    return 0;
  }
  if ((size_t)length != strlen(kContent) || memcmp(clear, kContent, (size_t)length) != 0) {
    printf("agent: the decrypted content differs from the rights issuer's\n");
    return 0;
  }
  printf("agent: content decrypted with the recovered CEK: \"%.*s\"\n", length, (char *)clear);
  return 1;
}

int main(void) {
  Agent agent = {0};
  RightsIssuer issuer = {0};
  printf("DRM agent example: libquorin against the key-control service\n");
  int ok = agent_create_records(&agent) && agent_open_session(&agent) &&
           agent_read_identity(&agent) && agent_read_chain(&agent) &&
           issuer_check_device(&issuer, &agent) && issuer_protect_keys(&issuer) &&
           agent_recover_keys(&agent, &issuer) && issuer_encrypt_content(&issuer) &&
           agent_decrypt_content(&agent, &issuer);
  ok = agent_finish(&agent) && ok;
  EVP_PKEY_free(issuer.device_key);
  OPENSSL_cleanse(&issuer, sizeof issuer);
  printf(ok ? "DRM agent example: every step checked out\n" : "DRM agent example: FAILED\n");
  return ok ? 0 : 1;
}
