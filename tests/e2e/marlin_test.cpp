// The Marlin family end to end: the identifiers against the device certificate, and a starfish
// key that the test wraps, imports and then decrypts a sample with.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "marlin_quorin_api.h"

namespace quorin::e2e {
namespace {

// The session is a member, so each test gets a fresh fixture with a session of its own,
// constructed before SetUp runs; SetUp only checks that it opened.
class MarlinTest : public EndToEndTest<> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so the tests use session_.id()
    // without checking the status again.
    ASSERT_EQ(session_.status(), 0);
  }

  static Result Identifier(uint32_t session, uint32_t selector) {
    OwnedBuffer identifier = NewBuffer();
    const int32_t status = Marlin_quorin_GetIdentifier(session, selector, identifier.get());
    return {status, Contents(*identifier)};
  }

  KeySession session_;
};

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(ByteView text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = text[i];
    size_t extra = 0;
    uint32_t point = 0;
    // The high bits of the lead byte give the length, and the mask keeps its payload bits: 0xE2 &
    // 0xF0 is 0xE0, so two more bytes follow and the payload starts as 0x02. A continuation byte
    // (0x80 to 0xBF) or 0xF8 and above matches no branch and is refused as a lead.
    if (lead < 0x80) {
      point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      point = lead & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte. A two-byte text that ends in 0xE2 gives
    // 1 + 2 >= 2, so it is refused before the loop below could read past the end.
    if (i + extra >= text.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      point = point << 6 | (text[i + k] & 0x3F);
    }
    // Indexed by the number of extra bytes: the smallest code point that needs that length. C0 80
    // decodes to 0, which is below 0x80 and so overlong; F4 90 80 80 decodes to 0x110000 and is
    // above the range.
    constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

TEST_F(MarlinTest, IdentifiersZeroToTwoDescribeTheDeviceAndStay) {
  const ListResult chain = DeviceCertChain(session_.id());
  ASSERT_EQ(chain.status, 0);
  // Fatal, because items[0] is read below.
  ASSERT_FALSE(chain.items.empty());

  const Result node = Identifier(session_.id(), 0);
  ASSERT_EQ(node.status, 0);
  EXPECT_FALSE(node.bytes.empty());
  EXPECT_TRUE(IsUtf8(node.bytes));
  const Result deviceId = Identifier(session_.id(), 1);
  ASSERT_EQ(deviceId.status, 0);
  EXPECT_EQ(deviceId.bytes, Sha1(CertificatePublicKeyDer(ParseCertificate(chain.items[0]).get())));
  const Result serial = Identifier(session_.id(), 2);
  ASSERT_EQ(serial.status, 0);
  EXPECT_EQ(serial.bytes.size(), 16u);

  // With the first session still open, a second one has to get the same bytes, which shows that
  // the values do not depend on the session.
  KeySession other;
  ASSERT_EQ(other.status(), 0);
  EXPECT_EQ(Identifier(other.id(), 0).bytes, node.bytes);
  EXPECT_EQ(Identifier(other.id(), 1).bytes, deviceId.bytes);
  EXPECT_EQ(Identifier(other.id(), 2).bytes, serial.bytes);
}

// One subsample: clear bytes, then protected bytes.
struct Subsample {
  uint32_t clear;
  uint32_t protectedBytes;
};

// The map as the service reads it: (clear, protected) pairs of 32-bit little-endian counts.
Bytes SubsampleMap(const std::vector<Subsample>& layout) {
  Bytes map;
  for (const Subsample& subsample : layout) {
    for (uint32_t count : {subsample.clear, subsample.protectedBytes}) {
      // Lowest byte first, whatever the host's byte order: {10, 37} becomes 0A 00 00 00 25 00 00
      // 00, eight bytes for a subsample.
      for (int shift = 0; shift < 32; shift += 8) {
        map.push_back(static_cast<uint8_t>(count >> shift));
      }
    }
  }
  return map;
}

// Encrypts the protected ranges of plaintext as one stream, the way a packager does.
Bytes EncryptSample(AesMode mode, ByteView key, ByteView iv, const std::vector<Subsample>& layout,
                    ByteView plaintext) {
  // First pass: skip the clear bytes and join the protected ranges. For {10, 37}, {5, 27} these
  // are bytes 10 to 46 and 52 to 78, 64 in all. The plaintext must be at least as long as the
  // layout's sum, since nothing here checks it.
  Bytes joined;
  size_t at = 0;
  for (const Subsample& subsample : layout) {
    at += subsample.clear;
    joined.insert(joined.end(), plaintext.begin() + at,
                  plaintext.begin() + at + subsample.protectedBytes);
    at += subsample.protectedBytes;
  }
  const Bytes encrypted = Aes(mode, true, key, iv, joined);
  // Second pass: start from a copy, so the clear bytes are already in place, and overwrite the
  // protected ranges. "at" walks the sample and "taken" the ciphertext; in the example above the
  // second range takes ciphertext from offset 37 and puts it at offset 52.
  Bytes sample(plaintext.begin(), plaintext.end());
  at = 0;
  size_t taken = 0;
  for (const Subsample& subsample : layout) {
    at += subsample.clear;
    std::copy_n(encrypted.begin() + taken, subsample.protectedBytes, sample.begin() + at);
    at += subsample.protectedBytes;
    taken += subsample.protectedBytes;
  }
  return sample;
}

TEST_F(MarlinTest, ImportedStarfishKeyDecryptsATwoSubsampleSampleInBothModes) {
  const Bytes kek = RandomBytes(16);
  // The import below refers to this key by its name, so it has to be in the session first.
  ASSERT_EQ(InitAesKey(session_.id(), "marlin-kek", kek), 0);
  const Bytes contentKey = RandomBytes(16);
  const Bytes keyId = RandomBytes(16);
  // Not the RFC's default, so that a service that ignores the field fails the unwrap.
  const Bytes initialValue = RandomBytes(8);
  const Bytes wrapped = AesKeyWrap(kek, initialValue, contentKey);
  const Bytes kekName = ToBytes("marlin-kek");
  const Bytes label = ToBytes("urn:marlin:kid:test");
  constexpr int32_t kSlot = 5;
  ASSERT_EQ(Marlin_quorin_ImportStarfishAESEncryptedKey(
                session_.id(), kSlot, 1, Data(keyId), Length(keyId), Data(kekName), Length(kekName),
                Data(initialValue), Length(initialValue), Data(label), Length(label), Data(wrapped),
                Length(wrapped)),
            0);

  struct Case {
    uint32_t mode;
    AesMode aes;
    // CTR runs its counter on through the middle of a block; CBC chains whole blocks.
    std::vector<Subsample> layout;
  };
  // In CTR the first range is 37 = 2 * 16 + 5 bytes, so the second one starts five bytes into a
  // keystream block, and restarting the counter there would give wrong bytes. In CBC the protected
  // counts, 32 and 48, are multiples of 16, as a mode without padding needs, while the clear
  // counts 3 and 17 put the ranges at unaligned offsets.
  const Case cases[] = {{0, AesMode::kCtr, {{10, 37}, {5, 27}}},
                        {1, AesMode::kCbcNoPadding, {{3, 32}, {17, 48}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    size_t total = 0;
    for (const Subsample& subsample : c.layout) {
      total += subsample.clear + subsample.protectedBytes;
    }
    const Bytes plaintext = RandomBytes(total);
    const Bytes iv = RandomBytes(16);
    const Bytes sample = EncryptSample(c.aes, contentKey, iv, c.layout, plaintext);
    const Bytes map = SubsampleMap(c.layout);
    OwnedBuffer output = NewBuffer();
    ASSERT_EQ(Marlin_quorin_starfish_AES_Decrypt(
                  session_.id(), kSlot, c.mode, Data(keyId), Length(keyId), Data(iv), Length(iv),
                  Data(map), Length(map), Data(sample), Length(sample), output.get()),
              0);
    // The output is compared with the whole plaintext, so the clear bytes have to come back too,
    // in their places.
    EXPECT_EQ(Contents(*output), plaintext);
  }
}

}  // namespace
}  // namespace quorin::e2e
