// The main path of every command, checked with OpenSSL in the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/files.h"
#include "quorin_protocol.h"
#include "service_test_support.h"

namespace quorind::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;
using ::testing::SizeIs;

using Certificate = std::unique_ptr<X509, quorind::crypto::FreeWith<X509_free>>;

// Frees the stack but not the certificates in it. Those stay with their Certificate pointers, so
// freeing the elements here as well would release them twice.
struct FreeCertificateStack {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy. Bytes
// that are no certificate give a null pointer, and the caller owns the result.
Certificate ParseCertificate(ByteView der) {
  const unsigned char* in = der.data();
  return Certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

// Given a null pointer, i2d_PUBKEY allocates the output itself. The bytes are copied out and
// OpenSSL's buffer is released with OPENSSL_free. The result is the public half only, even when
// the key also holds the private one.
Bytes SpkiDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// Takes the key size in bytes: 16 gives AES-128, 24 gives AES-192, and any other value falls
// through to AES-256.
const EVP_CIPHER* CbcFor(size_t keySize) {
  return keySize == 16 ? EVP_aes_128_cbc() : keySize == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}
const EVP_CIPHER* CtrFor(size_t keySize) {
  return keySize == 16 ? EVP_aes_128_ctr() : keySize == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
}

// GoogleTest builds a new fixture for each test, so each has its own service and a session opened
// in SetUp. InSession starts a request with that session, so giving session_ a new value moves the
// helpers to another session from then on.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = test_.OpenSession(); }

  // Runs a command that must succeed and answers its response.
  Bytes Ok(uint32_t command, const Request& request) {
    quorind::CommandResult result = test_.Run(command, request);
    // A failure is recorded but does not stop the test, because ASSERT cannot be used in a
    // function that returns a value. The caller then goes on with whatever response there is.
    EXPECT_EQ(result.status, 0u) << "command " << command;
    // The view points into the result, which ends with this function, so the bytes have to be
    // copied.
    return Bytes(result.response.view().begin(), result.response.view().end());
  }
  // For commands that are expected to fail: unlike Ok, it records no failure and leaves the status
  // to the caller.
  uint32_t Status(uint32_t command, const Request& request) {
    return test_.Run(command, request).status;
  }
  Request InSession() const { return Request().U32(session_); }

  void InitAes(std::string_view name, ByteView key) {
    Ok(QUORIN_COMMAND_INIT_AES_KEY, InSession().Bs(name).Bs(key));
  }
  // The service takes the private key in either of two encodings; pkcs8 chooses which one is sent.
  void InitRsa(std::string_view name, EVP_PKEY* key, bool pkcs8 = true) {
    Ok(QUORIN_COMMAND_INIT_RSA_KEY,
       InSession().Bs(name).Bs(pkcs8 ? PrivateKeyPkcs8(key) : PrivateKeyTraditional(key)));
  }
  // A flag of 0 selects CBC with padding and 1 selects CTR. The key must already be in the session
  // under this name.
  Bytes AesEncrypt(std::string_view name, ByteView iv, ByteView data, uint32_t flag) {
    return Response(Ok(QUORIN_COMMAND_AES_ENCRYPT, InSession().Bs(name).Bs(iv).Bs(data).U32(flag)))
        .Bs();
  }
  // The pointer is borrowed from the shared device state, which keeps owning the key; callers must
  // not free it.
  EVP_PKEY* DeviceKey() const { return quorind::test::SharedDeviceState().deviceKey.get(); }

  TestService test_;
  uint32_t session_ = 0;
};

TEST_F(CommandsTest, SelfTestTableHasEveryAlgorithmPassed) {
  Response table(Ok(QUORIN_COMMAND_VERIFY, Request()));
  const uint32_t count = table.U32();
  // These two stop the test, since count drives the loop: a wrong number would send the reads
  // beyond the table.
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, 16u);
  for (uint32_t i = 0; i < count; ++i) {
    // The three fields are read in the order they lie in the response, and each read moves on to
    // the next field. All three are taken before any check, so a failed check cannot shift the
    // next row.
    const Bytes name = table.Bs();
    const uint32_t passed = table.U32();
    const uint32_t vectors = table.U32();
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_THAT(name, SizeIs(Le(29u)));
    EXPECT_EQ(passed, 1u);
    EXPECT_GT(vectors, 0u);
  }
  // Nothing may follow the last row, so the count has to match the rows really sent.
  EXPECT_TRUE(table.Done());
}

TEST_F(CommandsTest, SessionsAreDistinctAndEndWithClose) {
  const uint32_t other = test_.OpenSession();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, session_);
  Ok(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(other));
  // A closed session is answered like one that never existed, for a second close as well as for
  // other commands. The fixture's own session must be unaffected, which the last line checks.
  EXPECT_EQ(Status(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(other)), QUORIND_UNKNOWN_SESSION);
  EXPECT_EQ(Status(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(other)), QUORIND_UNKNOWN_SESSION);
  Ok(QUORIN_COMMAND_GET_DEVICE_IDS, InSession());
}

TEST_F(CommandsTest, AesEncryptMatchesOpenSslInBothModesAndDecryptsBack) {
  const Bytes iv = RandomBytes(16);
  // 45 bytes are two blocks and 13 bytes more. CBC pads them to 48, while CTR gives back 45, so
  // both the padding and the partial block are tested.
  const Bytes data = RandomBytes(45);
  for (size_t keySize : {16, 24, 32}) {
    SCOPED_TRACE(keySize);
    const Bytes key = RandomBytes(keySize);
    // The same name is used for each key size, so each round replaces the key of the round before.
    InitAes("k", key);
    const Bytes cbc = AesEncrypt("k", iv, data, 0);
    // The last argument turns padding on, and the one before the key chooses encryption. CTR is
    // compared without padding.
    EXPECT_EQ(cbc, EvpCipher(CbcFor(keySize), true, key, iv, data, true));
    const Bytes ctr = AesEncrypt("k", iv, data, 1);
    EXPECT_EQ(ctr, EvpCipher(CtrFor(keySize), true, key, iv, data, false));
    EXPECT_EQ(
        Response(Ok(QUORIN_COMMAND_AES_DECRYPT, InSession().Bs("k").Bs(iv).Bs(cbc).U32(0))).Bs(),
        data);
    EXPECT_EQ(
        Response(Ok(QUORIN_COMMAND_AES_DECRYPT, InSession().Bs("k").Bs(iv).Bs(ctr).U32(1))).Bs(),
        data);
  }
}

TEST_F(CommandsTest, RsaSignInBothSchemesVerifiesWithThePublicKey) {
  PKey key = GenerateRsa(2048);
  InitRsa("signer", key.get());
  for (uint32_t scheme : {QUORIN_SIGN_SCHEME_PSS, QUORIN_SIGN_SCHEME_PKCS1}) {
    // The scheme is a setting of the session and not part of the sign request, so it must be set
    // before signing and holds until it is set again.
    Ok(QUORIN_COMMAND_SET_SIGN_ALGORITHM, InSession().U32(scheme));
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
      SCOPED_TRACE(std::string(EVP_MD_get0_name(md)) + " scheme " + std::to_string(scheme));
      // The client hashes and sends only the digest. The request does not name the hash; the five
      // digests have different lengths: 20, 28, 32, 48 and 64 bytes.
      const Bytes digest = Digest(md, ToBytes("to be signed"));
      const Bytes signature =
          Response(Ok(QUORIN_COMMAND_SIGN, InSession().Bs("signer").Bs(digest))).Bs();
      EXPECT_TRUE(
          VerifyDigestSignature(key.get(), scheme == QUORIN_SIGN_SCHEME_PSS, digest, signature));
    }
  }
}

TEST_F(CommandsTest, TheDeviceKeySignsForTheDeviceCertificate) {
  const std::vector<Bytes> chain =
      Response(Ok(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, InSession().Bs("x"))).List();
  ASSERT_THAT(chain, SizeIs(2));
  Certificate device = ParseCertificate(chain[0]);
  const Bytes digest = Digest(EVP_sha256(), ToBytes("agent data"));
  // The key named "device" is there without any init command. No scheme was set either, and the
  // check below is for PSS, so PSS is what a new session signs with.
  const Bytes signature =
      Response(Ok(QUORIN_COMMAND_SIGN, InSession().Bs("device").Bs(digest))).Bs();
  // X509_get0_pubkey lends a key that belongs to the certificate, so device has to live until the
  // check is done.
  EXPECT_TRUE(VerifyDigestSignature(X509_get0_pubkey(device.get()), true, digest, signature));
}

TEST_F(CommandsTest, RsaDecryptInAllFourSchemesWithAndWithoutLabel) {
  PKey key = GenerateRsa(2048);
  InitRsa("rsa", key.get(), false);
  const Bytes message = ToBytes("a secret of some bytes");
  Bytes raw(256, 0);
  // Raw RSA works on a full block of 256 bytes for a 2048-bit key. The 22 bytes of the message go
  // to the end, behind 234 zeros, which keeps the number below the modulus. The service gives the
  // block back with its zeros.
  std::copy(message.begin(), message.end(), raw.end() - static_cast<long>(message.size()));
  const RsaScheme schemes[] = {RsaScheme::kOaepSha1, RsaScheme::kOaepSha256, RsaScheme::kPkcs1,
                               RsaScheme::kRaw};
  // The round without a label must come first: the label is a setting of the session, and the loop
  // sets one but does not clear it.
  for (const Bytes& label : {Bytes{}, ToBytes("label")}) {
    if (!label.empty()) {
      Ok(QUORIN_COMMAND_SET_ENCODING_PARAMETER, InSession().Bs(label));
    }
    for (const RsaScheme scheme : schemes) {
      const uint32_t number = static_cast<uint32_t>(scheme);
      SCOPED_TRACE("scheme " + std::to_string(number) + " label " + std::to_string(label.size()));
      Ok(QUORIN_COMMAND_SET_ENCRYPTION_ALGORITHM, InSession().U32(number));
      const Bytes& plaintext = scheme == RsaScheme::kRaw ? raw : message;
      // Only OAEP takes the label.
      const Bytes ciphertext = RsaEncrypt(key.get(), scheme, label, plaintext);
      EXPECT_EQ(Response(Ok(QUORIN_COMMAND_RSA_DECRYPT, InSession().Bs("rsa").Bs(ciphertext))).Bs(),
                plaintext);
    }
  }
}

// The test plays the rights issuer: RSA-KEM-KWS to the device key.
struct RightsDelivery {
  // c1 to c3 are what the device receives; kmac, krek and cek are the keys it has to recover from
  // them, kept here for comparison.
  Bytes c1, c2, c3, kmac, krek, cek;
};

// Builds a chain of keys: c1 carries the random number z, z gives the KEK, the KEK opens c2 with
// kmac and krek, and krek opens c3 with cek. An error in one step makes the steps after it fail.
RightsDelivery DeliverRights(EVP_PKEY* deviceKey) {
  RightsDelivery delivery;
  Bytes z = RandomBytes(256);
  z[0] = 0;  // below the modulus
  delivery.c1 = RsaEncrypt(deviceKey, RsaScheme::kRaw, {}, z);
  // KDF2 with SHA-1: the first block, Hash(Z || 00000001), covers the 16 bytes of the KEK.
  Bytes kek = Digest(EVP_sha1(), Concat({z, Bytes{0, 0, 0, 1}}));
  // SHA-1 gives 20 bytes; AES-128 takes the first 16 of them.
  kek.resize(16);
  delivery.kmac = RandomBytes(16);
  delivery.krek = RandomBytes(16);
  delivery.cek = RandomBytes(16);
  // The order is fixed, kmac in the first 16 bytes and krek in the last 16. Key wrap adds 8 bytes,
  // so c2 has 40 bytes and c3 has 24.
  delivery.c2 = AesKeyWrap(kek, DefaultWrapInitialValue(), Concat({delivery.kmac, delivery.krek}));
  delivery.c3 = AesKeyWrap(delivery.krek, DefaultWrapInitialValue(), delivery.cek);
  return delivery;
}

TEST_F(CommandsTest, RightsKeysComeBackExactly) {
  const RightsDelivery rights = DeliverRights(DeviceKey());
  Response macAndRek(
      Ok(QUORIN_COMMAND_GET_MAC_AND_REK, InSession().U32(0).Bs(rights.c1).Bs(rights.c2)));
  EXPECT_EQ(macAndRek.Bs(), rights.kmac);
  EXPECT_EQ(macAndRek.Bs(), rights.krek);
  EXPECT_TRUE(macAndRek.Done());
  // The same c1 and c2 as before, with c3 added. The order of the answer differs: cek comes first
  // and kmac second, and krek is not handed out.
  Response cekAndKmac(Ok(QUORIN_COMMAND_GET_CEK_AND_KMAC,
                         InSession().U32(0).Bs(rights.c1).Bs(rights.c2).Bs(rights.c3)));
  EXPECT_EQ(cekAndKmac.Bs(), rights.cek);
  EXPECT_EQ(cekAndKmac.Bs(), rights.kmac);
  EXPECT_TRUE(cekAndKmac.Done());
}

TEST_F(CommandsTest, DeviceIdentifiersAreTheSha1OfTheCertificatePublicKey) {
  const std::vector<Bytes> chain =
      Response(Ok(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, InSession().Bs("x"))).List();
  ASSERT_FALSE(chain.empty());
  Certificate device = ParseCertificate(chain[0]);
  // The hash is over the whole DER structure of the public key, with its algorithm fields, and not
  // over the bare key bits.
  const Bytes expected = Digest(EVP_sha1(), SpkiDer(X509_get0_pubkey(device.get())));
  EXPECT_THAT(Response(Ok(QUORIN_COMMAND_GET_DEVICE_IDS, InSession())).List(),
              ElementsAre(expected));
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_GET_IDENTIFIER, InSession().U32(1))).Bs(), expected);
  // Exporting the device key yields its public half in the same encoding that was hashed above.
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_EXPORT_KEY, InSession().Bs("device"))).Bs(),
            SpkiDer(X509_get0_pubkey(device.get())));
}

TEST_F(CommandsTest, TheChainVerifiesUpToTheRootNamedByTheAuthorityId) {
  const std::vector<Bytes> authorities =
      Response(Ok(QUORIN_COMMAND_GET_RI_AUTHORITY_IDS, InSession())).List();
  ASSERT_FALSE(authorities.empty());
  const Bytes rootDer =
      Response(Ok(QUORIN_COMMAND_GET_ROOT_CERTIFICATE, InSession().Bs(authorities[0]))).Bs();
  Certificate root = ParseCertificate(rootDer);
  ASSERT_NE(root, nullptr);
  // An authority id is the SHA-1 of the root's public key, so it can be worked out again from the
  // certificate it selects.
  EXPECT_EQ(Digest(EVP_sha1(), SpkiDer(X509_get0_pubkey(root.get()))), authorities[0]);

  const std::vector<Bytes> chain =
      Response(Ok(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, InSession().Bs(authorities[0]))).List();
  // The device certificate comes first and its CA second. The root is not in the chain and has to
  // be fetched separately, as above.
  ASSERT_THAT(chain, SizeIs(2));
  // A name that is no authority id still gets the same chain.
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, InSession().Bs("any"))).List(),
            chain);
  Certificate device = ParseCertificate(chain[0]);
  Certificate deviceCa = ParseCertificate(chain[1]);
  std::unique_ptr<X509_STORE, quorind::crypto::FreeWith<X509_STORE_free>> store(X509_STORE_new());
  // The store takes a reference of its own, so root can go on owning its certificate.
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<STACK_OF(X509), FreeCertificateStack> untrusted(sk_X509_new_null());
  // Pushing takes no reference: the stack just points at deviceCa, which therefore has to outlive
  // it.
  sk_X509_push(untrusted.get(), deviceCa.get());
  // The context keeps pointers to the store, the certificate and the stack. It is declared last
  // and so destroyed first, before anything it points to.
  std::unique_ptr<X509_STORE_CTX, quorind::crypto::FreeWith<X509_STORE_CTX_free>> context(
      X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), device.get(), untrusted.get()), 1);
  // Only 1 means verified; errors can be 0 or negative, so the result is compared and not used as
  // a truth value. The root is the one trusted certificate here, and the CA merely helps to build
  // the path.
  EXPECT_EQ(X509_verify_cert(context.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

TEST_F(CommandsTest, AesEncryptedKeysExportAndImportBack) {
  const Bytes kek = RandomBytes(16);
  const Bytes key = RandomBytes(32);
  const Bytes iv = RandomBytes(12);
  InitAes("kek", kek);
  InitAes("key", key);
  Response exported(
      Ok(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY, InSession().Bs("key").Bs("kek").Bs(iv)));
  // Export answers ciphertext and tag as two fields, while import takes them joined in one, so
  // they are put together again below.
  const Bytes ciphertext = exported.Bs();
  const Bytes tag = exported.Bs();
  EXPECT_EQ(GcmOpen(kek, iv, {}, ciphertext, tag), key);

  Ok(QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY,
     InSession().Bs("copy").Bs("kek").Bs(iv).Bs("").Bs(Concat({ciphertext, tag})));
  const Bytes data = RandomBytes(16);
  const Bytes ctrIv = RandomBytes(16);
  // The imported key is checked by using it: its output has to equal AES-256 in CTR mode under the
  // original 32 bytes.
  EXPECT_EQ(AesEncrypt("copy", ctrIv, data, 1),
            EvpCipher(EVP_aes_256_ctr(), true, key, ctrIv, data, false));

  const Bytes aad = ToBytes("header");
  const Sealed sealed = GcmSeal(kek, iv, aad, key);
  Ok(QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY, InSession().Bs("withAad").Bs("kek").Bs(iv).Bs(aad).Bs(
                                                  Concat({sealed.ciphertext, sealed.tag})));
  // Equal output for the same input shows that "withAad" and "key" hold the same key, although one
  // came in sealed together with a header.
  EXPECT_EQ(AesEncrypt("withAad", ctrIv, data, 1), AesEncrypt("key", ctrIv, data, 1));
}

TEST_F(CommandsTest, RsaEncryptedKeysImportUnderTheSessionScheme) {
  PKey rsa = GenerateRsa(2048);
  InitRsa("rsa", rsa.get());
  const Bytes key = RandomBytes(16);
  // The ciphertext comes first, then the name for the new key, then the RSA key that opens it. No
  // encryption scheme was set, so OAEP with SHA-1 is what a new session starts with.
  Ok(QUORIN_COMMAND_IMPORT_RSA_ENCRYPTED_KEY,
     InSession().Bs(RsaEncrypt(rsa.get(), RsaScheme::kOaepSha1, {}, key)).Bs("imported").Bs("rsa"));
  const Bytes iv = RandomBytes(16);
  const Bytes data = RandomBytes(20);
  EXPECT_EQ(AesEncrypt("imported", iv, data, 0),
            EvpCipher(EVP_aes_128_cbc(), true, key, iv, data, true));
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_EXPORT_KEY, InSession().Bs("rsa"))).Bs(),
            SpkiDer(rsa.get()));
}

TEST_F(CommandsTest, InitKeysReplaceAndCleanupDeletes) {
  const Bytes iv = RandomBytes(16);
  const Bytes data = RandomBytes(16);
  const Bytes second = RandomBytes(16);
  InitAes("k", RandomBytes(16));
  // A second init under a name in use succeeds and replaces the key; the output below must come
  // from the second key.
  InitAes("k", second);
  EXPECT_EQ(AesEncrypt("k", iv, data, 1),
            EvpCipher(EVP_aes_128_ctr(), true, second, iv, data, false));
  Ok(QUORIN_COMMAND_CLEANUP_SESSION_KEY, InSession().Bs("k"));
  EXPECT_EQ(Status(QUORIN_COMMAND_AES_ENCRYPT, InSession().Bs("k").Bs(iv).Bs(data).U32(1)),
            QUORIND_UNKNOWN_KEY);
  PKey small = GenerateRsa(1024);
  // The same RSA key goes in under two names, once in each encoding. A key of 1024 bits is
  // accepted too.
  InitRsa("pkcs1", small.get(), false);
  InitRsa("pkcs8", small.get(), true);
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_EXPORT_KEY, InSession().Bs("pkcs1"))).Bs(),
            SpkiDer(small.get()));
}

TEST_F(CommandsTest, AppUniqueKeysArePbkdf2OfTheDeviceSecretAndStableAcrossSessions) {
  const uint32_t iterations = 1000;
  Ok(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY,
     InSession().Bs("app").Bs("com.example.app").U32(iterations).Bs("info"));
  const Bytes iv = RandomBytes(16);
  const Bytes data = RandomBytes(16);
  const Bytes first = AesEncrypt("app", iv, data, 1);

  // The secret is read straight from the state folder, so the expected key is worked out without
  // the service.
  const auto secret = quorind::ReadWholeFile(SharedStateFolder() / "device-secret");
  ASSERT_TRUE(secret);
  Bytes expectedKey(16);
  // The salt is the application name followed directly by the info text, with no separator.
  const Bytes salt = ToBytes("com.example.appinfo");
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret->data()),
                              static_cast<int>(secret->size()), salt.data(),
                              static_cast<int>(salt.size()), iterations, EVP_sha256(), 16,
                              expectedKey.data()),
            1);
  EXPECT_EQ(first, EvpCipher(EVP_aes_128_ctr(), true, expectedKey, iv, data, false));

  // Keys belong to a session, so the new one has to derive its key afresh. Equal output then shows
  // that the session has no part in the derivation, while another application name must change it.
  session_ = test_.OpenSession();
  Ok(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY,
     InSession().Bs("again").Bs("com.example.app").U32(iterations).Bs("info"));
  EXPECT_EQ(AesEncrypt("again", iv, data, 1), first);
  Ok(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY,
     InSession().Bs("other").Bs("com.example.other").U32(iterations).Bs("info"));
  EXPECT_NE(AesEncrypt("other", iv, data, 1), first);
}

TEST_F(CommandsTest, MarlinIdentifiersComeFromTheDeviceState) {
  const quorind::DeviceState& state = SharedDeviceState();
  // The number selects the identifier: 0 is the node id as text, 1 the device id and 2 the serial
  // of 16 bytes.
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_GET_IDENTIFIER, InSession().U32(0))).Bs(),
            ToBytes(state.nodeId));
  EXPECT_EQ(Response(Ok(QUORIN_COMMAND_GET_IDENTIFIER, InSession().U32(1))).Bs(), state.deviceId);
  const Bytes serial = Response(Ok(QUORIN_COMMAND_GET_IDENTIFIER, InSession().U32(2))).Bs();
  EXPECT_EQ(serial, state.serial);
  EXPECT_THAT(serial, SizeIs(16));
}

// The protected bytes of a sample form one stream, as the test's own OpenSSL encrypts them; the
// maps also put cipher blocks across subsamples, and CTR ends on a partial block.
TEST_F(CommandsTest, StarfishKeysImportAndDecryptSamplesInBothModes) {
  const Bytes kek = RandomBytes(16);
  const Bytes contentKey = RandomBytes(16);
  const Bytes keyId = RandomBytes(16);
  const Bytes initialValue = FromHex("0123456789abcdef");
  InitAes("marlin-kek", kek);
  // The content key is wrapped with an initial value of its own instead of the default. Unwrapping
  // checks that value, so it has to be sent along. Later the key is found by keyId, not by a name.
  Ok(QUORIN_COMMAND_IMPORT_STARFISH_KEY, InSession()
                                             .U32(16)
                                             .U32(3)
                                             .Bs(keyId)
                                             .Bs("marlin-kek")
                                             .Bs(initialValue)
                                             .Bs("label")
                                             .Bs(AesKeyWrap(kek, initialValue, contentKey)));

  using Subsamples = std::vector<std::pair<uint32_t, uint32_t>>;  // (clear, protected)
  const struct {
    uint32_t mode;
    Subsamples subsamples;
  } cases[] = {
      {0, {{5, 32}, {3, 16}}},
      {1, {{5, 32}, {3, 16}}},
      {0, {{2, 7}, {1, 1}, {0, 12}, {4, 13}, {6, 0}}},
      {1, {{0, 10}, {3, 1}, {2, 5}, {1, 16}, {0, 0}}},
  };
  const Bytes iv = RandomBytes(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.subsamples));
    Request map;
    size_t protectedBytes = 0;
    for (const auto& [clear, secret] : c.subsamples) {
      map.U32(clear).U32(secret);
      protectedBytes += secret;
    }
    const Bytes plain = RandomBytes(protectedBytes);
    // All protected bytes are encrypted in one go, so neither the counter nor the chaining starts
    // again at a subsample. A service that restarted from iv for each would fail from the second
    // one on.
    const Bytes stream = EvpCipher(c.mode == 0 ? EVP_aes_128_ctr() : EVP_aes_128_cbc(), true,
                                   contentKey, iv, plain, false);
    Bytes sample, expected;
    size_t at = 0;
    for (const auto& [clear, secret] : c.subsamples) {
      const Bytes clearBytes = RandomBytes(clear);
      // Clear bytes go into both results unchanged, and only the protected part differs. The
      // position at counts protected bytes alone: with (5, 32) and (3, 16), the second part takes
      // bytes 32 to 47 of the stream.
      sample = Concat({sample, clearBytes, ByteView(stream).subspan(at, secret)});
      expected = Concat({expected, clearBytes, ByteView(plain).subspan(at, secret)});
      at += secret;
    }
    const Bytes decrypted =
        Response(Ok(QUORIN_COMMAND_STARFISH_AES_DECRYPT,
                    InSession().U32(16).U32(c.mode).Bs(keyId).Bs(iv).Bs(map).Bs(sample)))
            .Bs();
    EXPECT_EQ(decrypted, expected);
  }
}

}  // namespace
}  // namespace quorind::test
