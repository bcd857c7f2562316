// The status words that users meet, and strict parsing: a malformed request changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "command_table.h"
#include "hostile_keys.h"
#include "quorin_protocol.h"
#include "service_test_support.h"

namespace quorind::test {
namespace {

// Runs service commands as raw requests and checks the status word that comes back, along with the
// state left behind by refused requests. Each fixture test gets a new service with one open
// session holding an AES key named "aes" and an RSA key named "rsa"; requests start from that
// session's number and go through one checking helper. Tables supply either a well-formed request
// per command, to be cut or padded, or one request per expected error. Tests end many of their
// runs with an ordinary command, because a refusal must leave the session and its keys usable. The
// limit tests build services of their own with small limits, and the last test reads the status
// table directly.
class ErrorsTest : public ::testing::Test {
 protected:
  // The two key names loaded here are the ones the request tables refer to. The AES key has 16
  // bytes, which is why expected ciphertexts are computed with the AES-128 ciphers.
  void SetUp() override {
    session_ = test_.OpenSession();
    Expect(0, QUORIN_COMMAND_INIT_AES_KEY, InSession().Bs("aes").Bs(aesKey_));
    Expect(0, QUORIN_COMMAND_INIT_RSA_KEY, InSession().Bs("rsa").Bs(PrivateKeyPkcs8(rsa_.get())));
  }

  // Returns a new request by value on each call, so fields chained onto one do not show up in the
  // next.
  Request InSession() const { return Request().U32(session_); }
  uint32_t Status(uint32_t command, ByteView request) { return test_.Run(command, request).status; }
  // Uses a non-fatal expectation: a loop over commands or cases goes on after a mismatch and
  // reports the others too. The command number in the message tells which one it was.
  void Expect(uint32_t status, uint32_t command, ByteView request) {
    EXPECT_EQ(Status(command, request), status) << "command " << command;
  }

  // Shared by the tests of the process, unlike the other members, which are built anew for each
  // test. Tests may read it but must not change it.
  static PKey rsa_;
  TestService test_;
  uint32_t session_ = 0;
  const Bytes aesKey_ = RandomBytes(16);
  const Bytes iv_ = RandomBytes(16);
};

// A 1024-bit modulus makes RSA ciphertexts 128 bytes long, the length that the request tables use
// for such fields.
PKey ErrorsTest::rsa_ = GenerateRsa(1024);

// The request holds the complete body, including the session number where the command takes one.
struct RequestCase {
  uint32_t command;
  Bytes request;
};

// One well-formed request of every command, in the session of the test.
std::vector<RequestCase> WellFormedRequests(uint32_t session, ByteView iv) {
  // Twenty bytes is the length used for authority identifiers throughout these tests.
  const Bytes id20(20, 1);
  // Starts a request with the session passed in, not the fixture's, so the same table also serves
  // the test of unknown sessions.
  auto s = [session] { return Request().U32(session); };
  // Well-formed means only that the fields parse and use up the body exactly. Many would still
  // fail later, such as the 10-byte "new-rsa" key. A new command needs a row here to be covered by
  // the two tests that loop over this table, and a wrong field layout would make the malformed
  // checks pass for the wrong reason.
  return {
      {QUORIN_COMMAND_VERIFY, Request().bytes()},
      {QUORIN_COMMAND_SIGN, s().Bs("rsa").Bs(Bytes(32, 1)).bytes()},
      {QUORIN_COMMAND_GET_MAC_AND_REK, s().U32(0).Bs(Bytes(128, 1)).Bs(Bytes(40, 1)).bytes()},
      {QUORIN_COMMAND_GET_CEK_AND_KMAC,
       s().U32(0).Bs(Bytes(128, 1)).Bs(Bytes(40, 1)).Bs(Bytes(24, 1)).bytes()},
      {QUORIN_COMMAND_GET_DEVICE_IDS, s().bytes()},
      {QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, s().Bs("x").bytes()},
      {QUORIN_COMMAND_GET_RI_AUTHORITY_IDS, s().bytes()},
      {QUORIN_COMMAND_GET_ROOT_CERTIFICATE, s().Bs(id20).bytes()},
      {QUORIN_COMMAND_SESSION_OPEN, Request().U32(5).bytes()},
      {QUORIN_COMMAND_SESSION_CLOSE, s().bytes()},
      {QUORIN_COMMAND_AES_DECRYPT, s().Bs("aes").Bs(iv).Bs(Bytes(16, 1)).U32(0).bytes()},
      {QUORIN_COMMAND_STARFISH_AES_DECRYPT, s().U32(0)
                                                .U32(0)
                                                .Bs("id")
                                                .Bs(iv)
                                                .Bs(Request().U32(0).U32(16).bytes())
                                                .Bs(Bytes(16, 1))
                                                .bytes()},
      {QUORIN_COMMAND_GET_IDENTIFIER, s().U32(0).bytes()},
      {QUORIN_COMMAND_RSA_DECRYPT, s().Bs("rsa").Bs(Bytes(128, 1)).bytes()},
      {QUORIN_COMMAND_SET_SIGN_ALGORITHM, s().U32(1).bytes()},
      {QUORIN_COMMAND_SET_ENCRYPTION_ALGORITHM, s().U32(2).bytes()},
      {QUORIN_COMMAND_SET_ENCODING_PARAMETER, s().Bs("label").bytes()},
      {QUORIN_COMMAND_INIT_RSA_KEY, s().Bs("new-rsa").Bs(Bytes(10, 1)).bytes()},
      {QUORIN_COMMAND_INIT_AES_KEY, s().Bs("new-aes").Bs(Bytes(16, 1)).bytes()},
      {QUORIN_COMMAND_CLEANUP_SESSION_KEY, s().Bs("aes").bytes()},
      {QUORIN_COMMAND_IMPORT_RSA_ENCRYPTED_KEY, s().Bs(Bytes(128, 1)).Bs("new").Bs("rsa").bytes()},
      {QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY,
       s().Bs("new").Bs("aes").Bs(Bytes(12, 1)).Bs("").Bs(Bytes(32, 1)).bytes()},
      {QUORIN_COMMAND_EXPORT_KEY, s().Bs("rsa").bytes()},
      {QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY, s().Bs("aes").Bs("aes").Bs(Bytes(12, 1)).bytes()},
      {26,
       s().U32(0).U32(0).Bs("id").Bs("aes").Bs(Bytes(8, 0xA6)).Bs("l").Bs(Bytes(24, 1)).bytes()},
      {QUORIN_COMMAND_INIT_APP_UNIQUE_KEY, s().Bs("app").Bs("id").U32(1).Bs("info").bytes()},
      {QUORIN_COMMAND_AES_ENCRYPT, s().Bs("aes").Bs(iv).Bs(Bytes(16, 1)).U32(1).bytes()},
  };
}

// Takes each request at its exact length and moves one byte either way. For closing a session,
// whose body is just the 4-byte session number, that gives 5 bytes and then 3, and both must be
// refused.
TEST_F(ErrorsTest, EveryCommandAnswersMalformedToAShortfallOrALeftover) {
  for (RequestCase& test : WellFormedRequests(session_, iv_)) {
    SCOPED_TRACE("command " + std::to_string(test.command));
    Bytes leftover = test.request;
    leftover.push_back(0);
    Expect(QUORIND_MALFORMED_REQUEST, test.command, leftover);
    // An empty body has no last byte to drop; taking end() - 1 of it would be undefined behaviour.
    // The request of QUORIN_COMMAND_VERIFY is such a body.
    if (!test.request.empty()) {
      // Where the last field is a number, this leaves three of its four bytes; where it is a byte
      // string, its stated length now exceeds what is left.
      Bytes shortfall(test.request.begin(), test.request.end() - 1);
      Expect(QUORIND_MALFORMED_REQUEST, test.command, shortfall);
    }
  }
  // Still the same session, with the same keys.
  Expect(0, QUORIN_COMMAND_AES_ENCRYPT, InSession().Bs("aes").Bs(iv_).Bs(Bytes(16, 1)).U32(1));
  // The loop also sent damaged requests to close the session and to delete "aes", so success here
  // depends on their having been refused before they acted. The RSA key is probed by exporting it,
  // which is not permitted for an AES key.
  Expect(0, QUORIN_COMMAND_EXPORT_KEY, InSession().Bs("rsa"));
}

TEST_F(ErrorsTest, AMalformedRequestChangesNothing) {
  // Apart from the extra byte, this would replace the 16-byte key "aes" with a valid 32-byte one.
  // A parser that stored the key before noticing the leftover would be caught by the comparison
  // below.
  Bytes setKey = InSession().Bs("aes").Bs(Bytes(32, 7)).bytes();
  setKey.push_back(0);
  Expect(QUORIND_MALFORMED_REQUEST, QUORIN_COMMAND_INIT_AES_KEY, setKey);
  const Bytes data(16, 1);
  // Flag 1 selects counter mode, so the answer must equal AES-128-CTR under the key from the
  // setup. Had the 32 bytes of 7 been stored, the ciphertext would differ.
  EXPECT_EQ(
      Response(test_.Run(QUORIN_COMMAND_AES_ENCRYPT, InSession().Bs("aes").Bs(iv_).Bs(data).U32(1))
                   .response)
          .Bs(),
      EvpCipher(EVP_aes_128_ctr(), true, aesKey_, iv_, data, false))
      << "the old key is still in place";
  // The same check for a command that destroys state: the session must still answer after a close
  // request with one byte too many.
  Bytes close = InSession().bytes();
  close.push_back(0);
  Expect(QUORIND_MALFORMED_REQUEST, QUORIN_COMMAND_SESSION_CLOSE, close);
  Expect(0, QUORIN_COMMAND_GET_DEVICE_IDS, InSession());
  // The number stands where the length of the key name belongs. Read as signed it is -1, and read
  // as unsigned it is far more than the zero bytes that follow; either way the request is
  // malformed.
  const Bytes negative = InSession().U32(0xFFFFFFFF).bytes();
  Expect(QUORIND_MALFORMED_REQUEST, QUORIN_COMMAND_CLEANUP_SESSION_KEY, negative);
}

TEST_F(ErrorsTest, UnknownCommands) {
  // The last two values are the largest signed 32-bit number and the one that reads as -1 when
  // signed, so a table lookup has to hold at both extremes.
  for (uint32_t command : {10u, 11u, 29u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Expect(QUORIND_UNKNOWN_COMMAND, command, InSession());
  }
}

TEST_F(ErrorsTest, EveryCommandOfASessionRefusesAnUnknownOne) {
  // The fixture opened a single session in this service, so any number other than its own names
  // none.
  const uint32_t unknown = session_ + 1;
  // Some of these requests carry contents that would be refused on their own, such as the 10-byte
  // RSA key. They must still answer with the unknown session, so the session is looked up before
  // the contents are judged.
  for (RequestCase& test : WellFormedRequests(unknown, iv_)) {
    // These two carry no session number: one has an empty body, and the number in the other is not
    // a session.
    if (test.command == QUORIN_COMMAND_VERIFY || test.command == QUORIN_COMMAND_SESSION_OPEN) {
      continue;
    }
    SCOPED_TRACE("command " + std::to_string(test.command));
    Expect(QUORIND_UNKNOWN_SESSION, test.command, test.request);
  }
}

// Time is moved by hand. The first session goes unused for 9 + 1 = 10 minutes and the second for 1
// minute, so one call to Reclaim must end the first and keep the second. Exactly ten minutes is
// already enough.
TEST_F(ErrorsTest, IdleSessionsEndAfterTenMinutes) {
  test_.Advance(std::chrono::minutes(9));
  const uint32_t other = test_.OpenSession();
  test_.Advance(std::chrono::minutes(1));
  test_.service().Reclaim();
  Expect(QUORIND_UNKNOWN_SESSION, QUORIN_COMMAND_GET_DEVICE_IDS, InSession());
  Expect(0, QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(other));
}

// The request is a function of the session prefix, so a row can generate keys or encrypt data at
// the moment it runs, inside the trace that names the row.
struct StatusCase {
  const char* what;
  uint32_t status;
  uint32_t command;
  // The prefix arrives as const, so each row copies it before adding fields.
  std::function<Bytes(const Request&)> request;
};

TEST_F(ErrorsTest, StatusWordsOfTheErrorsUsersMeet) {
  const Bytes iv = iv_;
  const Bytes block(16, 1);
  const Bytes digest(32, 1);
  // The rows share one session, and a row that succeeded by mistake could alter the result of
  // later ones. Names such as "k" and "new" are reused freely because the requests that would
  // store them are refused. The lambdas capture locals by reference, which holds because the table
  // is used only within this function.
  const StatusCase cases[] = {
      {"unknown key name", QUORIND_UNKNOWN_KEY, QUORIN_COMMAND_AES_ENCRYPT,
       [&](const Request& s) { return Request(s).Bs("nope").Bs(iv).Bs(block).U32(0).bytes(); }},
      {"signing with an unknown key", QUORIND_UNKNOWN_KEY, QUORIN_COMMAND_SIGN,
       [&](const Request& s) { return Request(s).Bs("nope").Bs(digest).bytes(); }},
      {"cleanup of an unknown key", QUORIND_UNKNOWN_KEY, QUORIN_COMMAND_CLEANUP_SESSION_KEY,
       [&](const Request& s) { return Request(s).Bs("nope").bytes(); }},
      {"starfish slot without a key", QUORIND_UNKNOWN_KEY, QUORIN_COMMAND_STARFISH_AES_DECRYPT,
       [&](const Request& s) {
         // Slot 4 is accepted as a slot but has had no key imported, so the answer is an unknown
         // key; slot 17, further down, is refused as unsupported. The nested numbers 0 and 16 add
         // up to the 16 bytes of data.
         return Request(s)
             .U32(4)
             .U32(0)
             .Bs("id")
             .Bs(iv)
             .Bs(Request().U32(0).U32(16).bytes())
             .Bs(block)
             .bytes();
       }},
      {"AES with an RSA key", QUORIND_WRONG_KEY, QUORIN_COMMAND_AES_ENCRYPT,
       [&](const Request& s) { return Request(s).Bs("rsa").Bs(iv).Bs(block).U32(0).bytes(); }},
      {"AES with the device key", QUORIND_WRONG_KEY, QUORIN_COMMAND_AES_ENCRYPT,
       [&](const Request& s) { return Request(s).Bs("device").Bs(iv).Bs(block).U32(0).bytes(); }},
      {"signing with an AES key", QUORIND_WRONG_KEY, QUORIN_COMMAND_SIGN,
       [&](const Request& s) { return Request(s).Bs("aes").Bs(digest).bytes(); }},
      {"AES key of 15 bytes", QUORIND_WRONG_KEY, QUORIN_COMMAND_INIT_AES_KEY,
       [&](const Request& s) { return Request(s).Bs("k").Bs(Bytes(15, 1)).bytes(); }},
      {"RSA key that is no DER", QUORIND_WRONG_KEY, QUORIN_COMMAND_INIT_RSA_KEY,
       [&](const Request& s) { return Request(s).Bs("k").Bs(Bytes(100, 1)).bytes(); }},
      {"an EC key where an RSA key belongs", QUORIND_WRONG_KEY, QUORIN_COMMAND_INIT_RSA_KEY,
       [&](const Request& s) {
         // This is a correctly encoded PKCS#8 key, so the refusal has to come from its type and
         // not from a parsing error.
         PKey ec(EVP_EC_gen("P-256"));
         return Request(s).Bs("k").Bs(PrivateKeyPkcs8(ec.get())).bytes();
       }},
      {"a DSA key where an RSA key belongs", QUORIND_WRONG_KEY, QUORIN_COMMAND_INIT_RSA_KEY,
       [&](const Request& s) { return Request(s).Bs("k").Bs(CraftedDsaKeyDer(600)).bytes(); }},
      {"DER longer than an RSA-4096 key", QUORIND_WRONG_KEY, QUORIN_COMMAND_INIT_RSA_KEY,
       [&](const Request& s) {
         // The input begins with a readable RSA key, and the 2600 bytes after it push the total
         // past the roughly 2400 bytes of a 4096-bit key in PKCS#8.
         return Request(s).Bs("k").Bs(Concat({PrivateKeyPkcs8(rsa_.get()), Bytes(2600)})).bytes();
       }},
      {"a key name of 257 bytes", QUORIND_UNSUPPORTED, QUORIN_COMMAND_INIT_AES_KEY,
       [&](const Request& s) { return Request(s).Bs(Bytes(257, 'n')).Bs(Bytes(16, 1)).bytes(); }},
      {"an encoding parameter of 4097 bytes", QUORIND_UNSUPPORTED,
       QUORIN_COMMAND_SET_ENCODING_PARAMETER,
       [&](const Request& s) { return Request(s).Bs(Bytes(4097, 'p')).bytes(); }},
      {"a starfish key id of 257 bytes", QUORIND_UNSUPPORTED, QUORIN_COMMAND_IMPORT_STARFISH_KEY,
       [&](const Request& s) {
         // The 24 bytes at the end are no valid key wrap and would give a cryptographic failure if
         // they were unwrapped. The unsupported status therefore shows that the length of the id
         // is checked first.
         return Request(s)
             .U32(0)
             .U32(0)
             .Bs(Bytes(257, 'i'))
             .Bs("aes")
             .Bs(Bytes(8, 0xA6))
             .Bs("l")
             .Bs(Bytes(24, 1))
             .bytes();
       }},
      {"RSA key of 512 bits", QUORIND_WRONG_KEY, QUORIN_COMMAND_INIT_RSA_KEY,
       [&](const Request& s) {
         // The encoding itself is valid, so the size decides. The temporary key lives until the
         // end of the full expression, which keeps the pointer from get() valid while it is
         // encoded.
         return Request(s).Bs("k").Bs(PrivateKeyTraditional(GenerateRsa(512).get())).bytes();
       }},
      {"AES flag 2", QUORIND_UNSUPPORTED, QUORIN_COMMAND_AES_ENCRYPT,
       [&](const Request& s) { return Request(s).Bs("aes").Bs(iv).Bs(block).U32(2).bytes(); }},
      {"IV of 15 bytes", QUORIND_UNSUPPORTED, QUORIN_COMMAND_AES_DECRYPT,
       [&](const Request& s) {
         // One byte short of the 16-byte AES block. The field still parses, so the status is
         // unsupported and not malformed.
         return Request(s).Bs("aes").Bs(Bytes(15, 1)).Bs(block).U32(0).bytes();
       }},
      {"digest of 19 bytes", QUORIND_UNSUPPORTED, QUORIN_COMMAND_SIGN,
       [&](const Request& s) { return Request(s).Bs("rsa").Bs(Bytes(19, 1)).bytes(); }},
      {"signature scheme 2", QUORIND_UNSUPPORTED, QUORIN_COMMAND_SET_SIGN_ALGORITHM,
       [&](const Request& s) { return Request(s).U32(2).bytes(); }},
      {"encryption scheme 4", QUORIND_UNSUPPORTED, QUORIN_COMMAND_SET_ENCRYPTION_ALGORITHM,
       [&](const Request& s) { return Request(s).U32(4).bytes(); }},
      {"identifier selector 3", QUORIND_UNSUPPORTED, QUORIN_COMMAND_GET_IDENTIFIER,
       [&](const Request& s) { return Request(s).U32(3).bytes(); }},
      {"rights parameter 1", QUORIND_UNSUPPORTED, QUORIN_COMMAND_GET_MAC_AND_REK,
       [&](const Request& s) { return Request(s).U32(1).Bs(Bytes(128, 1)).Bs(block).bytes(); }},
      {"no iterations", QUORIND_UNSUPPORTED, QUORIN_COMMAND_INIT_APP_UNIQUE_KEY,
       [&](const Request& s) { return Request(s).Bs("k").Bs("a").U32(0).Bs("i").bytes(); }},
      {"too many iterations", QUORIND_UNSUPPORTED, QUORIN_COMMAND_INIT_APP_UNIQUE_KEY,
       [&](const Request& s) { return Request(s).Bs("k").Bs("a").U32(1000001).Bs("i").bytes(); }},
      {"starfish slot 17", QUORIND_UNSUPPORTED, QUORIN_COMMAND_IMPORT_STARFISH_KEY,
       [&](const Request& s) {
         // As with the overlong id, the wrapped bytes are invalid too, so the slot must be checked
         // before any unwrapping for this status to appear.
         return Request(s)
             .U32(17)
             .U32(0)
             .Bs("id")
             .Bs("aes")
             .Bs(Bytes(8, 0xA6))
             .Bs("l")
             .Bs(Bytes(24, 1))
             .bytes();
       }},
      {"bad CBC padding", QUORIND_CRYPTO_FAILURE, QUORIN_COMMAND_AES_DECRYPT,
       [&](const Request& s) {
         // The block is encrypted without padding, so decryption yields sixteen bytes of 0xFF.
         // Padding may claim 1 to 16 bytes, and a last byte of 255 is out of that range.
         return Request(s)
             .Bs("aes")
             .Bs(iv)
             .Bs(EvpCipher(EVP_aes_128_cbc(), true, aesKey_, iv, Bytes(16, 0xFF), false))
             .U32(0)
             .bytes();
       }},
      {"tampered GCM tag", QUORIND_CRYPTO_FAILURE, QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY,
       [&](const Request& s) {
         // The nonce and the wrapping key match those named in the request, so the flipped tag bit
         // is the only reason for the import to fail.
         Sealed sealed = GcmSeal(aesKey_, Bytes(12, 2), {}, Bytes(16, 3));
         sealed.tag[0] ^= 1;
         return Request(s)
             .Bs("new")
             .Bs("aes")
             .Bs(Bytes(12, 2))
             .Bs("")
             .Bs(Concat({sealed.ciphertext, sealed.tag}))
             .bytes();
       }},
      {"damaged key wrap", QUORIND_CRYPTO_FAILURE, QUORIN_COMMAND_IMPORT_STARFISH_KEY,
       [&](const Request& s) {
         // Wrapping 16 bytes gives 24, because AES key wrap adds an 8-byte integrity block. The
         // request sends the standard initial value of eight 0xA6 bytes, so the flipped bit alone
         // spoils the check.
         Bytes wrapped = AesKeyWrap(aesKey_, DefaultWrapInitialValue(), Bytes(16, 4));
         wrapped[3] ^= 1;
         return Request(s)
             .U32(0)
             .U32(0)
             .Bs("id")
             .Bs("aes")
             .Bs(Bytes(8, 0xA6))
             .Bs("l")
             .Bs(wrapped)
             .bytes();
       }},
      {"RSA ciphertext of another key", QUORIND_CRYPTO_FAILURE, QUORIN_COMMAND_RSA_DECRYPT,
       [&](const Request& s) {
         // The other key has the same 1024 bits, so the ciphertext has the right length of 128
         // bytes and the failure comes from decrypting it, not from a length check.
         return Request(s)
             .Bs("rsa")
             .Bs(RsaEncrypt(GenerateRsa(1024).get(), RsaScheme::kOaepSha1, {}, Bytes(16, 5)))
             .bytes();
       }},
      {"unknown authority for the chain", QUORIND_UNKNOWN_AUTHORITY,
       QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN,
       [&](const Request& s) { return Request(s).Bs(Bytes(20, 9)).bytes(); }},
      {"unknown root", QUORIND_UNKNOWN_AUTHORITY, QUORIN_COMMAND_GET_ROOT_CERTIFICATE,
       [&](const Request& s) { return Request(s).Bs(Bytes(20, 9)).bytes(); }},
      {"replacing the device key", QUORIND_NOT_PERMITTED, QUORIN_COMMAND_INIT_AES_KEY,
       [&](const Request& s) { return Request(s).Bs("device").Bs(Bytes(16, 1)).bytes(); }},
      {"deleting the device key", QUORIND_NOT_PERMITTED, QUORIN_COMMAND_CLEANUP_SESSION_KEY,
       [&](const Request& s) { return Request(s).Bs("device").bytes(); }},
      {"an app key named device", QUORIND_NOT_PERMITTED, QUORIN_COMMAND_INIT_APP_UNIQUE_KEY,
       [&](const Request& s) { return Request(s).Bs("device").Bs("a").U32(1).Bs("i").bytes(); }},
      {"exporting an AES key in the clear", QUORIND_NOT_PERMITTED, QUORIN_COMMAND_EXPORT_KEY,
       [&](const Request& s) { return Request(s).Bs("aes").bytes(); }},
      {"exporting the device key wrapped", QUORIND_NOT_PERMITTED,
       QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
       [&](const Request& s) {
         // The first name is the key to export and the second the key that wraps it. "aes" is fit
         // for wrapping, so the refusal concerns the device key.
         return Request(s).Bs("device").Bs("aes").Bs(Bytes(12, 1)).bytes();
       }},
  };
  for (const StatusCase& test : cases) {
    SCOPED_TRACE(test.what);
    Expect(test.status, test.command, test.request(InSession()));
  }
  // None of them ended the session or touched its keys.
  Expect(0, QUORIN_COMMAND_AES_ENCRYPT, InSession().Bs("aes").Bs(iv).Bs(block).U32(1));
  // Uses the device key because rows above tried to replace and to delete it. The setup never
  // loads it; the session has it from the start.
  Expect(0, QUORIN_COMMAND_SIGN, InSession().Bs("device").Bs(digest));
}

// Uses a service of its own so that the fixture's session takes up none of the two places.
TEST_F(ErrorsTest, ResourceLimitsOfSessionsAndKeys) {
  quorind::ServiceLimits limits;
  limits.sessions.maxSessions = 2;
  limits.sessions.maxKeysPerSession = 1;
  TestService small(limits);
  const uint32_t session = small.OpenSession();
  small.OpenSession();
  // Two sessions are open by now, so this third one is over the limit.
  EXPECT_EQ(small.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).status,
            QUORIND_RESOURCE_LIMIT);
  EXPECT_EQ(small.Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("a").Bs(Bytes(16, 1)))
                .status,
            0u);
  // Storing "a" again keeps the count at one, so it passes even though the session is full; the
  // new name "b" below would make two and is refused.
  EXPECT_EQ(small.Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("a").Bs(Bytes(16, 2)))
                .status,
            0u)
      << "replacing a key needs no room";
  EXPECT_EQ(small.Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("b").Bs(Bytes(16, 1)))
                .status,
            QUORIND_RESOURCE_LIMIT);
}

// What keys, names and parameters take counts against their owner's share of session memory:
// past it a command is refused and changes nothing, and what a deleted key took comes back.
TEST(SessionMemoryTest, EachUserHasItsShareOfSessionMemory) {
  quorind::ServiceLimits limits;
  limits.sessions.memoryPerUid = 2000;
  limits.sessions.memoryBudget = 12000;
  TestService test(limits);
  constexpr quorind::Client kAnn{1, 1000}, kBob{2, 1001};
  const uint32_t ann = test.OpenSession(kAnn);
  const uint32_t bob = test.OpenSession(kBob);
  const auto store = [&](uint32_t session, const quorind::Client& client, uint8_t name) {
    return test.Run(QUORIN_COMMAND_INIT_AES_KEY,
                    Request().U32(session).Bs(Bytes(256, name)).Bs(Bytes(32, 1)), client);
  };
  int stored = 0;
  while (store(ann, kAnn, static_cast<uint8_t>(stored)).status == 0) {
    ++stored;
  }
  EXPECT_EQ(stored, 5) << "2000 bytes hold five keys of 256-byte names";
  const quorind::CommandResult refused = store(ann, kAnn, 99);
  EXPECT_EQ(refused.status, QUORIND_RESOURCE_LIMIT);
  EXPECT_EQ(refused.refused, quorind::Limit::kUidSessionMemory);
  EXPECT_EQ(
      test.Run(QUORIN_COMMAND_SET_ENCODING_PARAMETER, Request().U32(ann).Bs(Bytes(600, 1)), kAnn)
          .status,
      QUORIND_RESOURCE_LIMIT);
  EXPECT_EQ(store(bob, kBob, 1).status, 0u) << "another user has a share of its own";
  ASSERT_EQ(test.Run(QUORIN_COMMAND_CLEANUP_SESSION_KEY, Request().U32(ann).Bs(Bytes(256, 0)), kAnn)
                .status,
            0u);
  EXPECT_EQ(store(ann, kAnn, 99).status, 0u) << "a deleted key gives its room back";
  ASSERT_EQ(test.Run(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(ann), kAnn).status, 0u);
  EXPECT_EQ(test.service().sessions().memory().heldBy(1000), 0u) << "and a closed session all";
  constexpr quorind::Client kRoot{3, 0};
  const uint32_t root = test.OpenSession(kRoot);
  quorind::CommandResult last;
  for (uint8_t name = 0; (last = store(root, kRoot, name)).status == 0; ++name) {
  }
  EXPECT_EQ(last.refused, quorind::Limit::kSessionMemory) << "root's bound is the total";
}

TEST(StatusHeaderTest, NamesAndMessagesComeFromTheOneTable) {
  EXPECT_STREQ(quorind_status_name(QUORIND_UNKNOWN_SESSION), "unknown-session");
  EXPECT_STREQ(quorind_status_message(QUORIND_CRYPTO_FAILURE),
               "cryptographic failure (bad padding, authentication tag or key-wrap integrity)");
  for (int status = 1; status <= QUORIND_UNKNOWN_BUFFER; ++status) {
    EXPECT_NE(quorind_status_name(status), nullptr) << status;
  }
  EXPECT_EQ(quorind_status_name(QUORIND_UNKNOWN_BUFFER + 1), nullptr);
  EXPECT_EQ(quorind_status_message(-1), nullptr);
}

}  // namespace
}  // namespace quorind::test
