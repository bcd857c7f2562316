// The key operations (Quorin_*) end to end: each result of the service is checked with OpenSSL.
#include <gtest/gtest.h>

#include <string>

#include "common_quorin_api.h"
#include "e2e_support.h"
#include "quorin_protocol.h"

namespace quorin::e2e {
namespace {

// Each test loads keys into one session under names, lets the service work with a name, and
// repeats the work in OpenSSL with the key itself. The RSA scheme and the label are settings of
// the session, so they have to be set before the call that depends on them.
class KeysTest : public EndToEndTest<> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // The session opened when the fixture was constructed; its status is checked here, after the
    // base has reported on the service.
    ASSERT_EQ(session_.status(), 0);
  }

  // Imports key under name, then shows that the service holds exactly these bytes: its
  // encryption with the name equals OpenSSL's with the key.
  void ExpectHoldsKey(std::string_view name, ByteView key) {
    // The caller has already put the key into the session; nothing is loaded here. The trace tells
    // apart several uses in one test.
    SCOPED_TRACE(std::string(name));
    const Bytes iv = RandomBytes(16);
    // These 35 bytes pad to 48, so the comparison covers chaining over three blocks as well as the
    // padding.
    const Bytes data = ToBytes("a block and a bit more of plaintext");
    const Result encrypted = AesEncrypt(session_.id(), name, iv, data, 0);
    ASSERT_EQ(encrypted.status, 0);
    EXPECT_EQ(encrypted.bytes, Aes(AesMode::kCbcPkcs7, true, key, iv, data));
  }

  int32_t InitRsaKey(std::string_view name, EVP_PKEY* key) {
    const Bytes nameBytes = ToBytes(name);
    // The private key travels as PKCS#8 DER, and both local buffers have to live until the call
    // returns.
    const Bytes der = PrivateKeyPkcs8(key);
    return Quorin_InitRSAKey(session_.id(), Data(nameBytes), Length(nameBytes), Data(der),
                             Length(der));
  }

  // The scheme is not an argument: the service uses the one last set with Quorin_SetSignAlgorithm,
  // or the session's default. The input is a digest, not the message.
  Result Sign(std::string_view name, ByteView digest) {
    const Bytes nameBytes = ToBytes(name);
    OwnedBuffer signature = NewBuffer();
    const int32_t status = Quorin_RSA_Sign(session_.id(), Data(nameBytes), Length(nameBytes),
                                           Data(digest), Length(digest), signature.get());
    return {status, Contents(*signature)};
  }

  // Scheme and label come from the session's settings, which have to match those used to encrypt.
  Result RsaDecrypt(std::string_view name, ByteView ciphertext) {
    const Bytes nameBytes = ToBytes(name);
    OwnedBuffer plaintext = NewBuffer();
    const int32_t status =
        Quorin_RSA_Decrypt(session_.id(), Data(nameBytes), Length(nameBytes), Data(ciphertext),
                           Length(ciphertext), plaintext.get());
    return {status, Contents(*plaintext)};
  }

  // For an RSA key the result is the public key in DER form, even when the private key was loaded.
  // The output buffer comes before the name in this call.
  Result ExportKey(std::string_view name) {
    const Bytes nameBytes = ToBytes(name);
    OwnedBuffer key = NewBuffer();
    const int32_t status =
        Quorin_ExportKey(session_.id(), key.get(), Data(nameBytes), Length(nameBytes));
    return {status, Contents(*key)};
  }

  KeySession session_;
};

TEST_F(KeysTest, AesEncryptsAsOpenSslAndDecryptsBackInBothModes) {
  // The CTR counter block ends in all ones, so the carry has to run past the low 64 bits.
  Bytes iv = RandomBytes(16);
  // Bytes 7 to 15 become 0xFF. The step to the second block turns these nine bytes to zero and
  // carries into byte 6, so 0x3A there becomes 0x3B; a counter of only 64 bits would leave bytes 6
  // and 7 unchanged.
  std::fill(iv.begin() + 7, iv.end(), 0xFF);
  // 100 bytes span seven blocks, so the carry falls inside the message. CBC pads the result to 112
  // bytes, while CTR keeps 100.
  const Bytes plaintext = RandomBytes(100);
  struct Case {
    uint32_t flag;
    AesMode mode;
  };
  for (size_t keySize : {16, 24, 32}) {
    const Bytes key = RandomBytes(keySize);
    const std::string name = "aes-" + std::to_string(keySize);
    ASSERT_EQ(InitAesKey(session_.id(), name, key), 0);
    // Both modes run with the same loaded key, since the mode belongs to the call and not to the
    // key.
    for (const Case& c : {Case{0, AesMode::kCbcPkcs7}, Case{1, AesMode::kCtr}}) {
      SCOPED_TRACE(name + " flag " + std::to_string(c.flag));
      const Result encrypted = AesEncrypt(session_.id(), name, iv, plaintext, c.flag);
      ASSERT_EQ(encrypted.status, 0);
      EXPECT_EQ(encrypted.bytes, Aes(c.mode, true, key, iv, plaintext));
      const Result decrypted = AesDecrypt(session_.id(), name, iv, encrypted.bytes, c.flag);
      ASSERT_EQ(decrypted.status, 0);
      EXPECT_EQ(decrypted.bytes, plaintext);
    }
  }
}

TEST_F(KeysTest, RsaSignaturesVerifyWithThePublicKeyInBothSchemes) {
  const PKey key = GenerateRsa(2048);
  ASSERT_EQ(InitRsaKey("signer", key.get()), 0);
  const Result exported = ExportKey("signer");
  ASSERT_EQ(exported.status, 0);
  EXPECT_EQ(exported.bytes, PublicKeyDer(key.get()));
  for (uint32_t scheme : {QUORIN_SIGN_SCHEME_PSS, QUORIN_SIGN_SCHEME_PKCS1}) {
    // The setting holds for the following signatures until it is changed, so one call covers all
    // three digests.
    ASSERT_EQ(Quorin_SetSignAlgorithm(session_.id(), scheme), 0);
    // The sign call names no hash. What the service sees is the digest, 20, 32 or 64 bytes long.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha512()}) {
      SCOPED_TRACE("scheme " + std::to_string(scheme) + " " + EVP_MD_get0_name(md));
      const Bytes digest = Digest(md, ToBytes("the message that the service signs"));
      const Result signature = Sign("signer", digest);
      ASSERT_EQ(signature.status, 0);
      // A signature is as long as the modulus, 256 bytes for this key, whatever the digest.
      EXPECT_EQ(signature.bytes.size(), ModulusSize(key.get()));
      EXPECT_TRUE(VerifyDigestSignature(key.get(), scheme == QUORIN_SIGN_SCHEME_PSS, digest,
                                        signature.bytes));
    }
  }
}

TEST_F(KeysTest, RsaDecryptsOpenSslCiphertextsInAllSchemesWithAndWithoutALabel) {
  const PKey key = GenerateRsa(2048);
  ASSERT_EQ(InitRsaKey("decrypter", key.get()), 0);
  const Bytes message = ToBytes("sixteen byte key");
  // Raw RSA has no padding, so its message is a number below the modulus and not the short text.
  const Bytes rawMessage = RandomBelowModulus(key.get());
  // A session starts with an empty label; one that is set stays for the rest of the session.
  for (const Bytes& label : {Bytes{}, ToBytes("encoding parameter")}) {
    // The empty label is not sent, so the first round tests the session's default. It has to come
    // first, because the second round sets a label that stays.
    if (!label.empty()) {
      ASSERT_EQ(Quorin_SetEncodingParameter(session_.id(), Data(label), Length(label)), 0);
    }
    // Only OAEP uses the label. PKCS#1 and raw decryption run in both rounds to show that a label
    // left in the session does not disturb them.
    for (RsaScheme scheme :
         {RsaScheme::kOaepSha1, RsaScheme::kOaepSha256, RsaScheme::kPkcs1, RsaScheme::kRaw}) {
      SCOPED_TRACE("scheme " + std::to_string(static_cast<uint32_t>(scheme)) + " label '" +
                   std::string(label.begin(), label.end()) + "'");
      const Bytes& plaintext = scheme == RsaScheme::kRaw ? rawMessage : message;
      // The enum's number goes to the service unchanged, so the values of RsaScheme have to be the
      // service's own.
      ASSERT_EQ(Quorin_SetEncryptionAlgorithm(session_.id(), static_cast<uint32_t>(scheme)), 0);
      const Result decrypted =
          RsaDecrypt("decrypter", RsaEncrypt(key.get(), scheme, label, plaintext));
      ASSERT_EQ(decrypted.status, 0);
      EXPECT_EQ(decrypted.bytes, plaintext);
    }
  }
}

TEST_F(KeysTest, AesGcmKeyExportAndImportRoundTrip) {
  const Bytes kek = RandomBytes(32);
  const Bytes contentKey = RandomBytes(16);
  ASSERT_EQ(InitAesKey(session_.id(), "kek", kek), 0);
  ASSERT_EQ(InitAesKey(session_.id(), "content", contentKey), 0);

  const Bytes iv = RandomBytes(12);
  const Bytes name = ToBytes("content");
  const Bytes kekName = ToBytes("kek");
  OwnedBuffer ciphertext = NewBuffer();
  OwnedBuffer tag = NewBuffer();
  ASSERT_EQ(Quorin_ExportAESEncryptedKey(session_.id(), Data(name), Length(name), Data(kekName),
                                         Length(kekName), Data(iv), Length(iv), ciphertext.get(),
                                         tag.get()),
            0);
  // OpenSSL opens the export with empty additional data, which shows that the service sealed it
  // without any.
  EXPECT_EQ(GcmOpen(kek, iv, {}, Contents(*ciphertext), Contents(*tag)), contentKey);

  // The export comes back in without additional data; a key that OpenSSL sealed, with it.
  const Bytes exported = Concat({Contents(*ciphertext), Contents(*tag)});
  // A new name is needed: the original is still loaded as "content", and a check under that name
  // would pass even if the import had done nothing.
  const Bytes copyName = ToBytes("content-copy");
  ASSERT_EQ(Quorin_ImportAESEncryptedKey(session_.id(), Data(copyName), Length(copyName),
                                         Data(kekName), Length(kekName), Data(iv), Length(iv),
                                         nullptr, 0, Data(exported), Length(exported)),
            0);
  ExpectHoldsKey("content-copy", contentKey);

  // This key has 24 bytes where the first had 16, so the import has to take the length from the
  // wrapped data.
  const Bytes sealedKey = RandomBytes(24);
  const Bytes sealedIv = RandomBytes(12);
  const Bytes aad = ToBytes("content id 7");
  const Sealed sealed = GcmSeal(kek, sealedIv, aad, sealedKey);
  const Bytes wrapped = Concat({sealed.ciphertext, sealed.tag});
  const Bytes sealedName = ToBytes("sealed");
  // The tag covers the additional data, so the import has to be given the same bytes that were
  // sealed.
  ASSERT_EQ(
      Quorin_ImportAESEncryptedKey(session_.id(), Data(sealedName), Length(sealedName),
                                   Data(kekName), Length(kekName), Data(sealedIv), Length(sealedIv),
                                   Data(aad), Length(aad), Data(wrapped), Length(wrapped)),
      0);
  ExpectHoldsKey("sealed", sealedKey);
}

TEST_F(KeysTest, ImportsAnAesKeyEncryptedToTheDeviceKey) {
  const ListResult chain = DeviceCertChain(session_.id());
  ASSERT_EQ(chain.status, 0);
  ASSERT_FALSE(chain.items.empty());
  const PKey deviceKey =
      PublicKeyFromDer(CertificatePublicKeyDer(ParseCertificate(chain.items[0]).get()));

  const Bytes key = RandomBytes(32);
  // The import call has no scheme argument, so the session has to be switched to OAEP with SHA-256
  // first. Its label is still the empty one, matching the empty label used to encrypt.
  ASSERT_EQ(
      Quorin_SetEncryptionAlgorithm(session_.id(), static_cast<uint32_t>(RsaScheme::kOaepSha256)),
      0);
  const Bytes wrapped = RsaEncrypt(deviceKey.get(), RsaScheme::kOaepSha256, {}, key);
  const Bytes name = ToBytes("delivered");
  const Bytes device = ToBytes("device");
  // The arguments are the wrapped key, the name for the new key, and last the name of the key that
  // unwraps it.
  ASSERT_EQ(Quorin_ImportRSAEncryptedKey(session_.id(), Data(wrapped), Length(wrapped), Data(name),
                                         Length(name), Data(device), Length(device)),
            0);
  ExpectHoldsKey("delivered", key);
}

TEST_F(KeysTest, DeviceKeyExportIsThePublicKeyOfTheFirstCertificate) {
  const ListResult chain = DeviceCertChain(session_.id());
  ASSERT_EQ(chain.status, 0);
  ASSERT_GE(chain.items.size(), 2u);
  // The test loads no key called "device": the service provides it in each session, and its public
  // key has to be the one that the leaf certifies.
  const Result exported = ExportKey("device");
  ASSERT_EQ(exported.status, 0);
  EXPECT_EQ(exported.bytes, CertificatePublicKeyDer(ParseCertificate(chain.items[0]).get()));
}

// The key is derived from the device secret, which only the service knows: it shows through
// what it encrypts.
class AppUniqueKeyTest : public KeysTest {
 protected:
  Result EncryptWithAppKey(uint32_t session, std::string_view applicationId) {
    const Bytes name = ToBytes("app");
    const Bytes application = ToBytes(applicationId);
    const Bytes info = ToBytes("content keys");
    // Only the application identifier varies between calls. The name, the count and the info are
    // fixed, so a different ciphertext points to a different derived key.
    const int32_t status =
        Quorin_InitAppUniqueKey(session, Data(name), Length(name), Data(application),
                                Length(application), 1000, Data(info), Length(info));
    if (status != 0) {
      return {status, {}};
    }
    // A fixed IV and plaintext make the ciphertext a fingerprint of the key: equal keys give equal
    // bytes. The comparison needs this, since the key itself is not read out.
    return AesEncrypt(session, "app", Bytes(16, 0x24), ToBytes("a fixed plaintext"), 0);
  }
};

TEST_F(AppUniqueKeyTest, IsStableAcrossSessionsAndRestarts) {
  const Result first = EncryptWithAppKey(session_.id(), "com.example.player");
  ASSERT_EQ(first.status, 0);
  {
    KeySession other;
    ASSERT_EQ(other.status(), 0);
    EXPECT_EQ(EncryptWithAppKey(other.id(), "com.example.player").bytes, first.bytes);
    // The same session derives "app" a second time, and the encryption has to follow the new
    // identifier.
    EXPECT_NE(EncryptWithAppKey(other.id(), "com.example.other").bytes, first.bytes);
  }
  if (AgainstAnyService()) {
    // The checks above have already run against the outside service; only the restart part is left
    // out.
    GTEST_SKIP() << "restarting the service on the same state folder needs a private quorind";
  }
  ASSERT_TRUE(service().Restart()) << service().error();
  // The restart ended the process that held session_, so the key is derived in a new session.
  // Equal bytes show that the device secret was kept with the state.
  KeySession afterRestart;
  ASSERT_EQ(afterRestart.status(), 0);
  EXPECT_EQ(EncryptWithAppKey(afterRestart.id(), "com.example.player").bytes, first.bytes);
}

}  // namespace
}  // namespace quorin::e2e
