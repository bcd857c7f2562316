// Errors that users meet, end to end: each comes back as its status, and the service goes on
// serving; a service that goes away gives errors without ending the caller, and serves again
// once it is back.
#include <gtest/gtest.h>

#include <functional>

#include "common_quorin_api.h"
#include "e2e_support.h"
#include "marlin_quorin_api.h"
#include "quorin_api.h"
#include "quorind_status.h"

namespace quorin::e2e {
namespace {

// Both the option that starts quorind and the oversized request use this limit, so the two stay in
// step: the test sends 4097 bytes of data.
constexpr uint32_t kMaxBuffer = 4096;

struct SmallBuffers {
  static quorind::test::QuorindOptions Options() {
    quorind::test::QuorindOptions options;
    options.arguments = {"--max-buffer", std::to_string(kMaxBuffer)};
    return options;
  }
};

// Each test starts with a new session that holds key_ under the name "k". The session is a member,
// so it opens when the fixture is constructed, after the suite has started its service and before
// SetUp runs.
class ErrorsTest : public EndToEndTest<SmallBuffers> {
 protected:
  void SetUp() override {
    if (AgainstAnyService()) {
      // Skipping in SetUp returns from it and keeps the test body from running.
      GTEST_SKIP() << "needs a private quorind: its --max-buffer, its status words, stopping it";
    }
    EndToEndTest::SetUp();
    ASSERT_EQ(session_.status(), 0);
    ASSERT_EQ(InitAesKey(session_.id(), "k", key_), 0);
  }

  // The proof that the service still serves: an encryption that OpenSSL agrees with.
  void ExpectServing(uint32_t session) {
    // The 13 bytes of data pad to one 16-byte block, enough to show that the session, its key and
    // the cipher all still work.
    const Bytes iv = RandomBytes(16);
    const Bytes data = ToBytes("still serving");
    const Result encrypted = AesEncrypt(session, "k", iv, data, 0);
    ASSERT_EQ(encrypted.status, 0);
    EXPECT_EQ(encrypted.bytes, Aes(AesMode::kCbcPkcs7, true, key_, iv, data));
  }

  // The test keeps the key itself, so it can compute the expected ciphertext and load the same key
  // again after a restart.
  const Bytes key_ = RandomBytes(16);
  KeySession session_;
};

TEST_F(ErrorsTest, EachErrorGivesItsStatusAndTheServiceServesTheNextCall) {
  const Bytes iv = RandomBytes(16);
  struct Case {
    const char* what;
    // Each call is deferred, so building the table sends nothing and every error is followed at
    // once by the check that the service still serves.
    std::function<int32_t()> call;
    int32_t status;
  };
  const Case cases[] = {
      {"a session that was closed",
       [&] {
         uint32_t closed = 0;
         if (Quorin_SessionOpen(1, &closed) != 0 || Quorin_SessionClose(closed) != 0) {
           // Zero means success and cannot match the expected error, so a failed preparation shows
           // up as a failed case.
           return 0;
         }
         return AesEncrypt(closed, "k", iv, ToBytes("data"), 0).status;
       },
       QUORIND_UNKNOWN_SESSION},
      {"a key name that the session does not hold",
       [&] { return AesEncrypt(session_.id(), "no such key", iv, ToBytes("data"), 0).status; },
       QUORIND_UNKNOWN_KEY},
      {"a CBC ciphertext whose padding is wrong",
       [&] {
         // The last plaintext byte 0 is never valid PKCS#7 padding.
         const Bytes ciphertext = Aes(AesMode::kCbcNoPadding, true, key_, iv, Bytes(16, 0));
         // The key and the block length are right, so the padding is the only thing left to
         // refuse.
         return AesDecrypt(session_.id(), "k", iv, ciphertext, 0).status;
       },
       QUORIND_CRYPTO_FAILURE},
      {"a wrapped key whose GCM tag was tampered with",
       [&] {
         const Bytes gcmIv = RandomBytes(12);
         Sealed sealed = GcmSeal(key_, gcmIv, {}, RandomBytes(16));
         // One flipped bit, for example 0x41 to 0x40, is enough to break the tag, while the
         // ciphertext, IV and key stay correct.
         sealed.tag[0] ^= 0x01;
         const Bytes wrapped = Concat({sealed.ciphertext, sealed.tag});
         const Bytes name = ToBytes("tampered");
         const Bytes kek = ToBytes("k");
         return Quorin_ImportAESEncryptedKey(session_.id(), Data(name), Length(name), Data(kek),
                                             Length(kek), Data(gcmIv), Length(gcmIv), nullptr, 0,
                                             Data(wrapped), Length(wrapped));
       },
       QUORIND_CRYPTO_FAILURE},
      {"a request above --max-buffer",
       [&] { return AesEncrypt(session_.id(), "k", iv, Bytes(kMaxBuffer + 1), 0).status; },
       QUORIN_ERR_NOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    // The check uses the long-lived session, so it also shows that an error leaves the session and
    // its key usable.
    ExpectServing(session_.id());
  }
}

TEST_F(ErrorsTest, StoppedServiceGivesErrorsAndTheNextCallAfterItsReturnSucceeds) {
  // The service stops while session_ is open, so the calls below meet a service that vanished in
  // mid-session. A result of 0 means that it ended cleanly.
  ASSERT_EQ(service().process().Stop(), 0);

  // No request buffer can be had (-2), and a command without one gets no status (-1).
  uint32_t session = 0;
  EXPECT_EQ(Quorin_SessionOpen(1, &session), QUORIN_ERR_NOMEM);
  OwnedList ids = NewList();
  EXPECT_EQ(Tavo_quorin_GetDeviceIDs(session_.id(), ids.get()), QUORIN_ERR_NOMEM);
  OwnedBuffer identifier = NewBuffer();
  EXPECT_EQ(Marlin_quorin_GetIdentifier(session_.id(), 0, identifier.get()), QUORIN_ERR_NOMEM);
  VerifyList table{};
  EXPECT_EQ(quorin_verify(&table), QUORIN_ERR_IO);

  ASSERT_TRUE(service().Restart()) << service().error();
  // Sessions and their keys belong to the process that stopped, so a new session is opened and the
  // key loaded again before the check.
  KeySession fresh;
  ASSERT_EQ(fresh.status(), 0);
  ASSERT_EQ(InitAesKey(fresh.id(), "k", key_), 0);
  ExpectServing(fresh.id());
}

}  // namespace
}  // namespace quorin::e2e
