// The DRM-agent family (Tavo_quorin_*) end to end: the device identity is checked against its
// certificates with OpenSSL, and the test plays a rights issuer that delivers keys to the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "e2e_support.h"
#include "quorin_api.h"
#include "quorind_status.h"

namespace quorin::e2e {
namespace {

// Each test gets a session of its own: SetUp opens it once the base fixture has found a service,
// the helpers hand session_ to the library, and TearDown closes it. The helpers return the status
// beside the contents instead of asserting, so a test can also check a refusal.
class AgentTest : public EndToEndTest<> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    ASSERT_EQ(Tavo_quorin_SessionOpen(0xA9E47, &session_), 0);
  }
  void TearDown() override { EXPECT_EQ(Tavo_quorin_SessionClose(session_), 0); }

  ListResult DeviceIds() {
    OwnedList ids = NewList();
    const int32_t status = Tavo_quorin_GetDeviceIDs(session_, ids.get());
    return {status, Contents(*ids)};
  }
  ListResult AuthorityIds() {
    OwnedList ids = NewList();
    const int32_t status = Tavo_quorin_GetRIAuthorityIDs(session_, ids.get());
    return {status, Contents(*ids)};
  }
  // authority is an identifier from AuthorityIds(), or a word such as "default", which cannot be
  // taken for a 20-byte SHA-1 identifier.
  ListResult CertChain(ByteView authority) {
    OwnedList chain = NewList();
    const int32_t status =
        Tavo_quorin_GetDeviceCertChain(session_, Data(authority), Length(authority), chain.get());
    return {status, Contents(*chain)};
  }
  Result RootCertificate(ByteView authority) {
    OwnedBuffer certificate = NewBuffer();
    const int32_t status = Tavo_quorin_GetRootCertificate(session_, Data(authority),
                                                          Length(authority), certificate.get());
    return {status, Contents(*certificate)};
  }
  // The device's public key, as its certificate carries it.
  PKey DeviceKey() {
    const ListResult chain = CertChain(ToBytes("default"));
    if (chain.status != 0 || chain.items.empty()) {
      // ASSERT macros return void and cannot be used in a function with a result, so the failure
      // is recorded here and callers check for null.
      ADD_FAILURE() << "no device chain: status " << chain.status;
      return nullptr;
    }
    // The leaf comes first in the chain. The parsed certificate is a temporary that lives to the
    // end of this expression, long enough for its key to be copied out.
    return PublicKeyFromDer(CertificatePublicKeyDer(ParseCertificate(chain.items[0]).get()));
  }

  uint32_t session_ = 0;
};

TEST_F(AgentTest, DeviceIdIsTheSha1OfTheCertificatesPublicKey) {
  const PKey deviceKey = DeviceKey();
  ASSERT_NE(deviceKey, nullptr);
  const ListResult ids = DeviceIds();
  ASSERT_EQ(ids.status, 0);
  ASSERT_EQ(ids.items.size(), 1u);
  EXPECT_EQ(ids.items[0], Sha1(PublicKeyDer(deviceKey.get())));
}

TEST_F(AgentTest, ChainVerifiesUpToTheRootOfTheAuthority) {
  const ListResult authorities = AuthorityIds();
  ASSERT_EQ(authorities.status, 0);
  ASSERT_FALSE(authorities.items.empty());
  const Bytes& authority = authorities.items[0];

  const Result rootDer = RootCertificate(authority);
  ASSERT_EQ(rootDer.status, 0);
  const Certificate root = ParseCertificate(rootDer.bytes);
  EXPECT_EQ(authority, Sha1(CertificatePublicKeyDer(root.get())));

  const ListResult chain = CertChain(authority);
  ASSERT_EQ(chain.status, 0);
  // The chain holds the leaf and the device CA but not the root, which is fetched separately and
  // serves as the trust anchor below.
  ASSERT_EQ(chain.items.size(), 2u);
  const Certificate leaf = ParseCertificate(chain.items[0]);
  const Certificate deviceCa = ParseCertificate(chain.items[1]);
  EXPECT_EQ(VerifyChain(leaf.get(), {deviceCa.get()}, root.get()), "");

  // An identifier of no trusted root names no chain and no root.
  Bytes unknown = authority;
  // Flipping the first byte, for example 0x3C to 0xC3, changes the identifier but keeps its 20
  // bytes, so it is still read as an identifier.
  unknown[0] ^= 0xFF;
  EXPECT_TRUE(IsRefusal(CertChain(unknown).status, QUORIND_UNKNOWN_AUTHORITY));
  EXPECT_TRUE(IsRefusal(RootCertificate(unknown).status, QUORIND_UNKNOWN_AUTHORITY));
}

TEST_F(AgentTest, SignatureVerifiesWithTheDeviceKey) {
  const PKey deviceKey = DeviceKey();
  ASSERT_NE(deviceKey, nullptr);
  const Bytes digest = Digest(EVP_sha256(), ToBytes("<roRequest>...</roRequest>"));
  const Bytes device = ToBytes("device");
  OwnedBuffer signature = NewBuffer();
  // The service receives the finished digest and the name of the built-in key, so the check below
  // also starts from the digest and not from the message.
  ASSERT_EQ(Tavo_quorin_Sign(session_, Data(device), Length(device), Data(digest), Length(digest),
                             signature.get()),
            0);
  // A new session signs with RSASSA-PSS.
  EXPECT_TRUE(VerifyDigestSignature(deviceKey.get(), true, digest, Contents(*signature)));
}

// What a rights issuer sends for the device: RSA-KEM-KWS of OMA DRM 2 to the device key.
struct ProtectedRightsKeys {
  Bytes kmac = RandomBytes(16);
  Bytes krek = RandomBytes(16);
  Bytes cek = RandomBytes(16);
  // c1 carries z under the device key, c2 carries kmac and krek under a key derived from z, and c3
  // carries cek under krek. Each one is needed to open the next.
  Bytes c1, c2, c3;

  explicit ProtectedRightsKeys(EVP_PKEY* deviceKey) {
    // Raw RSA adds no padding, so its input has to be a number below the modulus.
    const Bytes z = RandomBelowModulus(deviceKey);
    c1 = RsaEncrypt(deviceKey, RsaScheme::kRaw, {}, z);
    // This key is not delivered: the device recovers z from c1 and derives the same 16 bytes.
    const Bytes kek = Kdf2Sha1(z, 16);
    // The order is part of the format: kmac is the first half and krek the second. Key wrap adds 8
    // bytes, so these 32 bytes become 40 and the 16 of cek become 24.
    c2 = AesKeyWrap(kek, DefaultWrapInitialValue(), Concat({kmac, krek}));
    c3 = AesKeyWrap(krek, DefaultWrapInitialValue(), cek);
  }
};

TEST_F(AgentTest, KeysFromARightsIssuerAreRecoveredExactly) {
  const PKey deviceKey = DeviceKey();
  ASSERT_NE(deviceKey, nullptr);
  const ProtectedRightsKeys delivered(deviceKey.get());

  OwnedBuffer mac = NewBuffer();
  OwnedBuffer rek = NewBuffer();
  ASSERT_EQ(
      Tavo_quorin_GetMACandREK(session_, 0, Data(delivered.c1), Length(delivered.c1),
                               Data(delivered.c2), Length(delivered.c2), mac.get(), rek.get()),
      0);
  EXPECT_EQ(Contents(*mac), delivered.kmac);
  EXPECT_EQ(Contents(*rek), delivered.krek);

  OwnedBuffer cek = NewBuffer();
  OwnedBuffer kmac = NewBuffer();
  // This call unwraps the whole way from c1 to c3 by itself. It returns cek first, then kmac; krek
  // is only a step between them.
  ASSERT_EQ(Tavo_quorin_GetCEKandKMAC(session_, 0, Data(delivered.c1), Length(delivered.c1),
                                      Data(delivered.c2), Length(delivered.c2), Data(delivered.c3),
                                      Length(delivered.c3), cek.get(), kmac.get()),
            0);
  EXPECT_EQ(Contents(*cek), delivered.cek);
  EXPECT_EQ(Contents(*kmac), delivered.kmac);
}

TEST_F(AgentTest, VerificationTableHasEveryEntryPassed) {
  VerifyList table;
  // The fill makes an entry that the call leaves unwritten visible: bytes of 0xEE cannot read as
  // the value1 of 1 that means passed.
  std::memset(&table, 0xEE, sizeof table);
  ASSERT_EQ(quorin_verify(&table), 0);
  ASSERT_GT(table.count, 0);
  // The bound has to hold before the loop uses count to index the entries.
  ASSERT_LE(table.count, QUORIN_VERIFY_MAX_ENTRIES);
  for (int32_t i = 0; i < table.count; ++i) {
    const VerifyEntry& entry = table.entries[i];
    SCOPED_TRACE(entry.name);
    EXPECT_GT(std::strlen(entry.name), 0u);
    EXPECT_EQ(entry.value1, 1) << "failed";
    // A pass that rests on no vectors would prove nothing, so value2 has to be positive as well.
    EXPECT_GT(entry.value2, 0) << "no vectors";
  }
}

}  // namespace
}  // namespace quorin::e2e
