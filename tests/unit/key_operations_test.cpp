// The key operations against the scripted service: the request each one sends, the command it
// runs, what it reads back and which buffers it releases in which order; what it refuses before
// sending anything; and what each step of the call pattern leaves behind when it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common_quorin_api.h"
#include "log_capture.h"
#include "platform_double.h"
#include "result_records.h"
#include "service_events.h"
#include "wire_bytes.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Not 0, which the operations refuse as a session. Its four bytes differ, so a wrong byte order
// would show: the request holds 0D 0C 0B 0A.
constexpr uint32_t kSession = 0x0A0B0C0D;
// Quorin_CleanupSessionKey reports no status: its cases stand for one with this.
constexpr int32_t kNotReported = 0x7EADBEEF;

// The log line of a failed function in the common API source, with the function's name filled in.
std::string Step(const std::string& name) {
  return "libquorin/quorin/src/common_quorin_api.cpp : " + name + " error";
}

// The records an operation may fill, fresh for every case.
struct Results {
  OwnedBuffer first = NewBuffer();
  OwnedBuffer second = NewBuffer();
  OwnedList list = NewList();
  // A marker that shows whether an operation wrote the session: it must still be there after a
  // refused call or a failed read.
  uint32_t session = 0xA5A5A5A5;
};

using Operation = std::function<int32_t(Results&)>;

// Gives the void function the shape of an Operation. The returned value is fixed, so comparing it
// proves nothing about the call; the events and the log have to show what happened.
int32_t Cleanup(uint32_t session, const unsigned char* bytes, int32_t length) {
  Quorin_CleanupSessionKey(session, bytes, length);
  return kNotReported;
}

// Arguments of the cases: byte strings of the sizes the examples use.
const Bytes k1 = Filled(1, 1);
const Bytes k4 = Filled(4, 2);
const Bytes k5 = Filled(5, 3);
const Bytes k8 = Filled(8, 4);
// Three separate 16-byte strings, for operations that take several strings of one length, where
// the sizes alone would not reveal two that were swapped.
const Bytes k16a = Filled(16, 5);
const Bytes k16b = Filled(16, 6);
const Bytes k16c = Filled(16, 7);
const Bytes k20 = Filled(20, 8);
const Bytes k32 = Filled(32, 9);
const Bytes k256 = Filled(256, 10);
const Bytes kResult = Filled(6, 11);
const Bytes kOtherResult = Filled(3, 12);
// The response that the service gives to a command without result data: never read.
const Bytes kUnread = {0xEE, 0xEE, 0xEE, 0xEE};

// Works on the shared platform double. The tests that loop over cases call SetUp() for each one,
// which also makes handles count from 1 again, as the expected events require.
class KeyOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_.Reset(); }

  PlatformDouble& platform_ = PlatformDouble::Get();
};

// One operation called with valid arguments.
struct Sent {
  // The name only labels the case in a failure message; code and request are what the service is
  // expected to receive.
  std::string name;
  Operation call;
  uint32_t code;
  Bytes request;
  size_t size;                    // what the operation must allocate
  std::optional<Bytes> response;  // the result data it reads; none: it reads nothing back
  int32_t status = 0;
  // Empty by default: a successful operation writes no log line unless the case says otherwise.
  std::vector<std::string> log = {};
  std::function<void(const Results&)> check = [](const Results&) {};
};

// Builds the table of valid calls. Each request is spelled out field by field next to its size as
// a plain number, so that the two check each other.
std::vector<Sent> SentCases() {
  // Everything but the flag of an AES request: 4 + (4 + 16) + (4 + 16) + (4 + 32) = 80 bytes. The
  // flag added below makes it 84.
  const Bytes aesRequest = Concat({Le32(kSession), Prefixed(k16a), Prefixed(k16b), Prefixed(k32)});
  // Signing and decrypting send the same fields: 4 + (4 + 4) + (4 + 20) = 36 bytes. Only the
  // command code tells the two requests apart.
  const Bytes rsaRequest = Concat({Le32(kSession), Prefixed(k4), Prefixed(k20)});
  const auto filledFirst = [](const Results& r) { EXPECT_EQ(Contents(*r.first), kResult); };
  std::vector<Sent> cases = {
      {"Quorin_SessionOpen with open value 0",
       [](Results& r) { return Quorin_SessionOpen(0, &r.session); },
       8,
       Le32(0),
       4,
       Le32(0x11223344),
       0,
       {},
       [](const Results& r) { EXPECT_EQ(r.session, 0x11223344u); }},
      {"Quorin_SessionOpen",
       [](Results& r) { return Quorin_SessionOpen(0xFFFFFFFF, &r.session); },
       8,
       Le32(0xFFFFFFFF),
       4,
       Le32(77),
       0,
       {},
       [](const Results& r) { EXPECT_EQ(r.session, 77u); }},
      {"Quorin_SessionClose", [](Results&) { return Quorin_SessionClose(kSession); }, 9,
       Le32(kSession), 4, std::nullopt},
      {"Quorin_InitAESKey",
       [](Results&) { return Quorin_InitAESKey(kSession, k16a.data(), 16, k32.data(), 32); }, 20,
       Concat({Le32(kSession), Le32(16), k16a, Le32(32), k32}), 60, std::nullopt},
      {"Quorin_InitRSAKey",
       [](Results&) { return Quorin_InitRSAKey(kSession, k4.data(), 4, k256.data(), 256); }, 19,
       Concat({Le32(kSession), Prefixed(k4), Prefixed(k256)}), 272, std::nullopt},
      {"Quorin_InitAppUniqueKey",
       [](Results&) {
         // The count 1 goes out as a plain 32-bit value between the second and third strings: 4 +
         // 12 + 20 + 4 + 8 = 48 bytes.
         return Quorin_InitAppUniqueKey(kSession, k8.data(), 8, k16a.data(), 16, 1, k4.data(), 4);
       },
       27, Concat({Le32(kSession), Le32(8), k8, Le32(16), k16a, Le32(1), Le32(4), k4}), 48,
       std::nullopt},
      {"Quorin_CleanupSessionKey", [](Results&) { return Cleanup(kSession, k4.data(), 4); }, 21,
       Concat({Le32(kSession), Prefixed(k4)}), 12, std::nullopt, kNotReported},
      {"Quorin_SetEncodingParameter",
       [](Results&) { return Quorin_SetEncodingParameter(kSession, k5.data(), 5); }, 18,
       Concat({Le32(kSession), Prefixed(k5)}), 13, std::nullopt},
      {"Quorin_ImportRSAEncryptedKey",
       [](Results&) {
         // Three strings with their lengths after the session: 4 + 260 + 20 + 5 = 289 bytes.
         return Quorin_ImportRSAEncryptedKey(kSession, k256.data(), 256, k16a.data(), 16, k1.data(),
                                             1);
       },
       22, Concat({Le32(kSession), Prefixed(k256), Prefixed(k16a), Prefixed(k1)}), 289,
       std::nullopt},
      // An empty fourth string goes out as a bare length 0; the transport logs the empty write.
      {"Quorin_ImportAESEncryptedKey with a null empty fourth string",
       [](Results&) {
         // The fourth string may be null when its length is 0. Its length still takes 4 bytes, so
         // that the fifth string is found in its place: 4 + 3 * 20 + 4 + 36 = 104.
         return Quorin_ImportAESEncryptedKey(kSession, k16a.data(), 16, k16b.data(), 16,
                                             k16c.data(), 16, nullptr, 0, k32.data(), 32);
       },
       23,
       Concat({Le32(kSession), Prefixed(k16a), Prefixed(k16b), Prefixed(k16c), Le32(0),
               Prefixed(k32)}),
       104,
       std::nullopt,
       0,
       {kTransportWrite}},
      {"Quorin_ImportAESEncryptedKey with a fourth string",
       [](Results&) {
         // The same request with 8 bytes in the fourth string, so 104 + 8 = 112 bytes, and without
         // the log line of the empty write.
         return Quorin_ImportAESEncryptedKey(kSession, k16a.data(), 16, k16b.data(), 16,
                                             k16c.data(), 16, k8.data(), 8, k32.data(), 32);
       },
       23,
       Concat({Le32(kSession), Prefixed(k16a), Prefixed(k16b), Prefixed(k16c), Prefixed(k8),
               Prefixed(k32)}),
       112, std::nullopt},
      {"Quorin_ExportKey",
       [](Results& r) { return Quorin_ExportKey(kSession, r.first.get(), k4.data(), 4); },
       24,
       Concat({Le32(kSession), Prefixed(k4)}),
       12,
       Prefixed(kResult),
       0,
       {},
       filledFirst},
      {"Quorin_ExportAESEncryptedKey",
       [](Results& r) {
         // The request holds only the three input strings, 4 + 8 + 12 + 20 = 44 bytes. The two
         // results come back in one response, the first record's string ahead of the second's.
         return Quorin_ExportAESEncryptedKey(kSession, k4.data(), 4, k8.data(), 8, k16a.data(), 16,
                                             r.first.get(), r.second.get());
       },
       25,
       Concat({Le32(kSession), Prefixed(k4), Prefixed(k8), Prefixed(k16a)}),
       44,
       Concat({Prefixed(kResult), Prefixed(kOtherResult)}),
       0,
       {},
       [](const Results& r) {
         // The two results are 6 and 3 bytes long, so records filled in the wrong order would be
         // noticed.
         EXPECT_EQ(Contents(*r.first), kResult);
         EXPECT_EQ(Contents(*r.second), kOtherResult);
       }},
      {"Quorin_RSA_Sign",
       [](Results& r) {
         return Quorin_RSA_Sign(kSession, k4.data(), 4, k20.data(), 20, r.first.get());
       },
       1,
       rsaRequest,
       36,
       Prefixed(kResult),
       0,
       {},
       filledFirst},
      {"Quorin_RSA_Decrypt",
       [](Results& r) {
         // Takes the same arguments as Quorin_RSA_Sign but must run command 15, not 1.
         return Quorin_RSA_Decrypt(kSession, k4.data(), 4, k20.data(), 20, r.first.get());
       },
       15,
       rsaRequest,
       36,
       Prefixed(kResult),
       0,
       {},
       filledFirst},
      {"Quorin_GetDeviceCertChain",
       [](Results& r) { return Quorin_GetDeviceCertChain(kSession, k1.data(), 1, r.list.get()); },
       5,
       Concat({Le32(kSession), Prefixed(k1)}),
       9,
       Concat({Le32(2), Prefixed(kResult), Prefixed(kOtherResult)}),
       0,
       {},
       [](const Results& r) {
         // ASSERT keeps the lines below from reading entries that do not exist. It leaves only
         // this lambda; the loop goes on with the next case.
         ASSERT_EQ(r.list->count, 2);
         EXPECT_EQ(Contents(r.list->items[0]), kResult);
         EXPECT_EQ(Contents(r.list->items[1]), kOtherResult);
       }},
  };
  // The complete range that is accepted, 0 to 3; the refused cases try 4 and -1. The lambda
  // captures the value by copy, because it is called long after the loop variable is gone.
  for (uint32_t algorithm : {0u, 1u, 2u, 3u}) {
    cases.push_back({"Quorin_SetEncryptionAlgorithm " + std::to_string(algorithm),
                     [=](Results&) { return Quorin_SetEncryptionAlgorithm(kSession, algorithm); },
                     17, Concat({Le32(kSession), Le32(algorithm)}), 8, std::nullopt});
  }
  // Only 0 and 1 are accepted here, a smaller range than for encryption.
  for (uint32_t algorithm : {0u, 1u}) {
    cases.push_back({"Quorin_SetSignAlgorithm " + std::to_string(algorithm),
                     [=](Results&) { return Quorin_SetSignAlgorithm(kSession, algorithm); }, 16,
                     Concat({Le32(kSession), Le32(algorithm)}), 8, std::nullopt});
  }
  for (uint32_t flag : {0u, 1u}) {
    // The flag is the last field, four bytes wide although it is only 0 or 1.
    const Bytes request = Concat({aesRequest, Le32(flag)});
    cases.push_back({"Quorin_AES_Encrypt flag " + std::to_string(flag),
                     [=](Results& r) {
                       // Only flag is captured. The byte strings are globals, so the pointers are
                       // still good when the case runs after this function has returned.
                       return Quorin_AES_Encrypt(kSession, k16a.data(), 16, k16b.data(), 16,
                                                 k32.data(), 32, flag, r.first.get());
                     },
                     28,
                     request,
                     84,
                     Prefixed(kResult),
                     0,
                     {},
                     filledFirst});
    // Decryption sends the very same bytes as encryption; command 12 instead of 28 is the whole
    // difference on the wire.
    cases.push_back({"Quorin_AES_Decrypt flag " + std::to_string(flag),
                     [=](Results& r) {
                       return Quorin_AES_Decrypt(kSession, k16a.data(), 16, k16b.data(), 16,
                                                 k32.data(), 32, flag, r.first.get());
                     },
                     12,
                     request,
                     84,
                     Prefixed(kResult),
                     0,
                     {},
                     filledFirst});
  }
  return cases;
}

// Runs the whole table through one set of checks: the status, the request that arrived, the order
// of allocation, transfers, call and releases, the log, and last the results.
TEST_F(KeyOperationsTest, EachOperationSendsItsRequestAndReleasesItsBuffersInOrder) {
  for (const Sent& c : SentCases()) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A command without result data still gets a 4-byte response, so that an operation that
    // wrongly fetched it would show up in the events.
    platform_.RespondTo(c.code, 0, c.response.value_or(kUnread));
    Results results;
    // Starts after the records are made, so that it holds the lines of the call and nothing from
    // the setup.
    LogCapture log;
    EXPECT_EQ(c.call(results), c.status);
    // Checks the table itself: the bytes written out for the case must add up to the size stated
    // for it.
    EXPECT_EQ(c.request.size(), c.size);
    EXPECT_EQ(platform_.LastRequest(c.code), c.request);
    const size_t responseSize = c.response.value_or(kUnread).size();
    // The last argument says whether the response is read. If it is, the events also contain its
    // transfer and its release, which comes before that of the request.
    EXPECT_EQ(platform_.ServiceEvents(),
              Exchange(c.size, c.code, responseSize, c.response.has_value()));
    // A command without result data leaves its response on the service.
    EXPECT_EQ(platform_.LiveBuffers(), c.response.has_value() ? 0u : 1u);
    EXPECT_EQ(LogSteps(log), c.log);
    c.check(results);
  }
}

// One call with a bad argument.
struct Refused {
  // name says which argument is bad; operation is the function expected in the log line, and one
  // function has several cases.
  std::string name;
  std::string operation;
  Operation call;
  size_t lines = 1;  // 0 for the silent second test of Quorin_ImportAESEncryptedKey
  int32_t status = -3;
};

std::vector<Refused> RefusedCases() {
  // One 32-byte block stands in for every string. Its contents do not matter, since a refused call
  // sends nothing, and as a global it outlives the table.
  const unsigned char* k = k32.data();
  return {
      {"null result", "Quorin_SessionOpen",
       [](Results&) { return Quorin_SessionOpen(5, nullptr); }},
      {"session 0", "Quorin_SessionClose", [](Results&) { return Quorin_SessionClose(0); }},
      {"session 0", "Quorin_InitAESKey",
       [=](Results&) { return Quorin_InitAESKey(0, k, 16, k, 32); }},
      {"null string 1", "Quorin_InitAESKey",
       [=](Results&) { return Quorin_InitAESKey(kSession, nullptr, 16, k, 32); }},
      {"null string 2", "Quorin_InitAESKey",
       [=](Results&) { return Quorin_InitAESKey(kSession, k, 16, nullptr, 32); }},
      {"length 1 is 0", "Quorin_InitAESKey",
       [=](Results&) { return Quorin_InitAESKey(kSession, k, 0, k, 32); }},
      {"length 2 is negative", "Quorin_InitAESKey",
       [=](Results&) { return Quorin_InitAESKey(kSession, k, 16, k, -1); }},
      {"length 2 is 0", "Quorin_InitRSAKey",
       [=](Results&) { return Quorin_InitRSAKey(kSession, k, 4, k, 0); }},
      {"count 0", "Quorin_InitAppUniqueKey",
       [=](Results&) { return Quorin_InitAppUniqueKey(kSession, k, 8, k, 16, 0, k, 4); }},
      {"count negative", "Quorin_InitAppUniqueKey",
       [=](Results&) { return Quorin_InitAppUniqueKey(kSession, k, 8, k, 16, -1, k, 4); }},
      {"null string 3", "Quorin_InitAppUniqueKey",
       [=](Results&) { return Quorin_InitAppUniqueKey(kSession, k, 8, k, 16, 1, nullptr, 4); }},
      {"session 0", "Quorin_CleanupSessionKey", [=](Results&) { return Cleanup(0, k, 4); }, 1,
       kNotReported},
      {"length negative", "Quorin_CleanupSessionKey",
       [=](Results&) { return Cleanup(kSession, k, -4); }, 1, kNotReported},
      {"null parameter", "Quorin_SetEncodingParameter",
       [](Results&) { return Quorin_SetEncodingParameter(kSession, nullptr, 5); }},
      {"length 0", "Quorin_SetEncodingParameter",
       [=](Results&) { return Quorin_SetEncodingParameter(kSession, k, 0); }},
      {"session 0", "Quorin_SetEncryptionAlgorithm",
       [](Results&) { return Quorin_SetEncryptionAlgorithm(0, 1); }},
      // The session is tested first, and only its line is written.
      {"session 0 and algorithm 4", "Quorin_SetEncryptionAlgorithm",
       [](Results&) { return Quorin_SetEncryptionAlgorithm(0, 4); }},
      {"algorithm 4", "Quorin_SetEncryptionAlgorithm",
       [](Results&) { return Quorin_SetEncryptionAlgorithm(kSession, 4); }},
      {"algorithm -1", "Quorin_SetEncryptionAlgorithm",
       [](Results&) { return Quorin_SetEncryptionAlgorithm(kSession, 0xFFFFFFFF); }},
      {"session 0", "Quorin_SetSignAlgorithm",
       [](Results&) { return Quorin_SetSignAlgorithm(0, 0); }},
      {"algorithm 2", "Quorin_SetSignAlgorithm",
       [](Results&) { return Quorin_SetSignAlgorithm(kSession, 2); }},
      {"algorithm -1", "Quorin_SetSignAlgorithm",
       [](Results&) { return Quorin_SetSignAlgorithm(kSession, 0xFFFFFFFF); }},
      {"null string 3", "Quorin_ImportRSAEncryptedKey",
       [=](Results&) { return Quorin_ImportRSAEncryptedKey(kSession, k, 4, k, 4, nullptr, 4); }},
      {"length 2 is 0", "Quorin_ImportRSAEncryptedKey",
       [=](Results&) { return Quorin_ImportRSAEncryptedKey(kSession, k, 4, k, 0, k, 4); }},
      {"session 0", "Quorin_ImportAESEncryptedKey",
       [=](Results&) { return Quorin_ImportAESEncryptedKey(0, k, 16, k, 16, k, 16, k, 8, k, 32); }},
      {"null string 5", "Quorin_ImportAESEncryptedKey",
       [=](Results&) {
         // Unlike the fourth string, the fifth must be present.
         return Quorin_ImportAESEncryptedKey(kSession, k, 16, k, 16, k, 16, k, 8, nullptr, 32);
       }},
      {"length 4 negative", "Quorin_ImportAESEncryptedKey",
       [=](Results&) {
         // The fourth length may be 0 but not negative.
         return Quorin_ImportAESEncryptedKey(kSession, k, 16, k, 16, k, 16, k, -1, k, 32);
       }},
      {"null string 4 with length 8", "Quorin_ImportAESEncryptedKey",
       [=](Results&) {
         // The pointer may be null only when the length is 0. This combination gives -3 like the
         // others but leaves no line in the log, so the status is the only sign of it.
         return Quorin_ImportAESEncryptedKey(kSession, k, 16, k, 16, k, 16, nullptr, 8, k, 32);
       },
       0},
      // The first test fails and logs; the silent second one is not reached.
      {"length 1 is 0 and null string 4 with length 8", "Quorin_ImportAESEncryptedKey",
       [=](Results&) {
         return Quorin_ImportAESEncryptedKey(kSession, k, 0, k, 16, k, 16, nullptr, 8, k, 32);
       }},
      {"null result with a valid string", "Quorin_ExportKey",
       [=](Results&) { return Quorin_ExportKey(kSession, nullptr, k, 4); }},
      {"null string", "Quorin_ExportKey",
       [](Results& r) { return Quorin_ExportKey(kSession, r.first.get(), nullptr, 4); }},
      {"length 0", "Quorin_ExportKey",
       [=](Results& r) { return Quorin_ExportKey(kSession, r.first.get(), k, 0); }},
      {"null result 2", "Quorin_ExportAESEncryptedKey",
       [=](Results& r) {
         // Both results are required: the first record is valid here, yet the call is refused
         // before either is filled.
         return Quorin_ExportAESEncryptedKey(kSession, k, 4, k, 8, k, 16, r.first.get(), nullptr);
       }},
      {"null result 1", "Quorin_ExportAESEncryptedKey",
       [=](Results& r) {
         return Quorin_ExportAESEncryptedKey(kSession, k, 4, k, 8, k, 16, nullptr, r.second.get());
       }},
      {"length 3 negative", "Quorin_ExportAESEncryptedKey",
       [=](Results& r) {
         // The right size with the wrong sign. It must be caught as a signed number, before it is
         // added to the request size.
         return Quorin_ExportAESEncryptedKey(kSession, k, 4, k, 8, k, -16, r.first.get(),
                                             r.second.get());
       }},
      {"null result", "Quorin_RSA_Sign",
       [=](Results&) { return Quorin_RSA_Sign(kSession, k, 4, k, 20, nullptr); }},
      {"session 0", "Quorin_RSA_Sign",
       [=](Results& r) { return Quorin_RSA_Sign(0, k, 4, k, 20, r.first.get()); }},
      {"length 1 is 0", "Quorin_RSA_Decrypt",
       [=](Results& r) { return Quorin_RSA_Decrypt(kSession, k, 0, k, 20, r.first.get()); }},
      {"null string 2", "Quorin_RSA_Decrypt",
       [=](Results& r) { return Quorin_RSA_Decrypt(kSession, k, 4, nullptr, 20, r.first.get()); }},
      {"flag 2", "Quorin_AES_Encrypt",
       [=](Results& r) {
         // 2 is the first value above the two accepted ones.
         return Quorin_AES_Encrypt(kSession, k, 16, k, 16, k, 32, 2, r.first.get());
       }},
      {"flag -1", "Quorin_AES_Encrypt",
       [=](Results& r) {
         // All bits set, which is -1 as a signed number. A signed test that only looked for values
         // above 1 would let it pass.
         return Quorin_AES_Encrypt(kSession, k, 16, k, 16, k, 32, 0xFFFFFFFF, r.first.get());
       }},
      {"null result", "Quorin_AES_Encrypt",
       [=](Results&) { return Quorin_AES_Encrypt(kSession, k, 16, k, 16, k, 32, 1, nullptr); }},
      {"flag 2", "Quorin_AES_Decrypt",
       [=](Results& r) {
         return Quorin_AES_Decrypt(kSession, k, 16, k, 16, k, 32, 2, r.first.get());
       }},
      {"length 3 is 0", "Quorin_AES_Decrypt",
       [=](Results& r) {
         // An empty third string is refused, while the fourth string of
         // Quorin_ImportAESEncryptedKey may be empty.
         return Quorin_AES_Decrypt(kSession, k, 16, k, 16, k, 0, 1, r.first.get());
       }},
      {"null list", "Quorin_GetDeviceCertChain",
       [=](Results&) { return Quorin_GetDeviceCertChain(kSession, k, 1, nullptr); }},
      {"length negative", "Quorin_GetDeviceCertChain",
       [=](Results& r) { return Quorin_GetDeviceCertChain(kSession, k, -1, r.list.get()); }},
      {"session 0", "Quorin_GetDeviceCertChain",
       [=](Results& r) { return Quorin_GetDeviceCertChain(0, k, 1, r.list.get()); }},
  };
}

// The arguments have to be tested before the first contact with the platform: the record of calls
// must be empty, so not even a request buffer was allocated.
TEST_F(KeyOperationsTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  for (const Refused& c : RefusedCases()) {
    SCOPED_TRACE(c.operation + ": " + c.name);
    SetUp();
    Results results;
    LogCapture log;
    EXPECT_EQ(c.call(results), c.status);
    EXPECT_THAT(platform_.Calls(), IsEmpty());
    // Makes a list of c.lines equal entries: one line for most cases, an empty list for the silent
    // one. A call with two bad arguments must also stop at its first line.
    EXPECT_EQ(LogSteps(log), std::vector<std::string>(c.lines, Step(c.operation)));
    // For the cases that open no session this holds anyway; for the null result it shows that
    // nothing was written elsewhere in the records.
    EXPECT_EQ(results.session, 0xA5A5A5A5u);
  }
}

TEST_F(KeyOperationsTest, RefusedAllocationReleasesNothing) {
  platform_.RefuseAllocations(true);
  LogCapture log;
  // The request would take 4 + 20 + 36 = 60 bytes. The service answers with handle 0, the
  // operation returns -2, and with no buffer held there is nothing to release.
  EXPECT_EQ(Quorin_InitAESKey(kSession, k16a.data(), 16, k32.data(), 32), -2);
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 60 -> 0"));
  EXPECT_THAT(LogSteps(log), ElementsAre(Step("Quorin_InitAESKey")));
}

// Lengths whose sum passes 4 GiB wrap the request size to 10 bytes: the session and the first
// length fit, the first string's bytes do not, and nothing is read from them.
TEST_F(KeyOperationsTest, RefusedFieldWriteReleasesTheRequest) {
  LogCapture log;
  // The sum is 4 + 2 * (4 + 2147483647) = 4294967306, which is 10 modulo 2^32. After the session
  // and the first length 2 bytes are left, so the write must be refused before it touches k4,
  // which is only 4 bytes long.
  EXPECT_EQ(Quorin_InitAESKey(kSession, k4.data(), INT32_MAX, k4.data(), INT32_MAX), -1);
  // There is no write event: the 8 bytes already accepted were still in the local window when the
  // next field failed.
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 10 -> 1", "free 1"));
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportWrite, Step("Util_quorin_BufferWriteLengthData"),
                                         Step("Quorin_InitAESKey")));
}

// The service may hold only part of a request whose write transfer went unanswered: the command is
// not run on it, and the request is released.
TEST_F(KeyOperationsTest, UnansweredWriteTransferStopsTheOperationBeforeTheCommand) {
  // Makes the first answer to a write transfer fail. The service has taken the 60 bytes by then,
  // as the event shows, but the caller cannot know that.
  platform_.Inject(4, Faults{.failReceive = 0});
  LogCapture log;
  EXPECT_EQ(Quorin_InitAESKey(kSession, k16a.data(), 16, k32.data(), 32), -1);
  EXPECT_THAT(platform_.ServiceEvents(),
              ElementsAre("alloc 60 -> 1", "write 1 @0 60 -> 60", "free 1"));
  // The last field fills the request and so sets off the transfer. That is why the failure appears
  // under the writer of that field and not under the call of the command.
  EXPECT_THAT(LogSteps(log),
              ElementsAre("libquorin/quorin/src/quorin_rpc.cpp : quorin_RpcBufferWrite error",
                          kTransportWrite, Step("Util_quorin_BufferWriteLengthData"),
                          Step("Quorin_InitAESKey")));
}

TEST_F(KeyOperationsTest, FailedCallPassesItsStatusOnAndReleasesOnlyTheRequest) {
  struct Case {
    const char* name;
    Faults faults;
    int32_t status;
    std::vector<std::string> log;
  };
  // In the first case the service answers with 7, which the operation returns unchanged. In the
  // second the answer is lost, so the operation returns -1, its own status for a failed exchange.
  const std::vector<Case> cases = {
      {"service status 7", Faults{}, 7, {Step("Quorin_ExportKey")}},
      {"no status", Faults{.failReceive = 0}, -1, {kCallNotAnswered, Step("Quorin_ExportKey")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The response is 4 + 6 = 10 bytes long, so a result is there to be read in both cases. The
    // checks on key show that a failed call leaves it unread.
    platform_.RespondTo(24, 7, Prefixed(kResult));
    platform_.Inject(5, c.faults);
    OwnedBuffer key = NewBuffer();
    LogCapture log;
    EXPECT_EQ(Quorin_ExportKey(kSession, key.get(), k4.data(), 4), c.status);
    // Both cases give the same events, because the service runs the command even when its answer
    // is lost. Response buffer 2 appears in the call but is not released by the operation.
    EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 12 -> 1", "write 1 @0 12 -> 12",
                                                       "call 1 code 24 -> 7 (2, 10)", "free 1"));
    EXPECT_EQ(LogSteps(log), c.log);
    EXPECT_EQ(key->length, 0);
    EXPECT_EQ(key->data, nullptr);
  }
}

// Once the command has succeeded there are two buffers to release. A failed read must still
// release both, the response before the request.
TEST_F(KeyOperationsTest, ShortResponseFailsAndReleasesTheResponseFirst) {
  const std::string readData = Step("Util_quorin_BufferReadData");
  const std::string readString = Step("Util_quorin_UnsignedCharBufferRead");
  struct Case {
    std::string name;
    Operation call;
    uint32_t code;
    Bytes response;
    std::vector<std::string> events;
    std::vector<std::string> log;
    std::function<void(const Results&)> check;
  };
  // The key case announces 8 bytes where 3 follow, 7 in all. One transfer brings everything, then
  // the reader refuses the length without asking the transport, so its chain has no transport
  // line. The other two cases lack a whole 4-byte number, and there the transport reports the
  // failure first.
  const std::vector<Case> cases = {
      {"identifier of 2 bytes",
       [](Results& r) { return Quorin_SessionOpen(1, &r.session); },
       8,
       Bytes{1, 2},
       // Too short for the identifier: nothing is fetched.
       {"alloc 4 -> 1", "write 1 @0 4 -> 4", "call 1 code 8 -> 0 (2, 2)", "free 2", "free 1"},
       {kTransportRead, readData, Step("Quorin_SessionOpen")},
       [](const Results& r) { EXPECT_EQ(r.session, 0xA5A5A5A5u); }},
      {"key cut short",
       [](Results& r) { return Quorin_ExportKey(kSession, r.first.get(), k4.data(), 4); },
       24,
       Concat({Le32(8), Bytes{1, 2, 3}}),
       Exchange(12, 24, 7, true),
       {readString, Step("Quorin_ExportKey")},
       [](const Results& r) { EXPECT_EQ(r.first->length, 0); }},
      {"second string missing",
       [](Results& r) {
         // The response ends after the first string, so the second reader finds not even a length.
         return Quorin_ExportAESEncryptedKey(kSession, k4.data(), 4, k8.data(), 8, k16a.data(), 16,
                                             r.first.get(), r.second.get());
       },
       25,
       Prefixed(kResult),
       Exchange(44, 25, 10, true),
       {kTransportRead, readData, readString, Step("Quorin_ExportAESEncryptedKey")},
       [](const Results& r) {
         // The first result stays filled although the operation returns -1. A caller must not take
         // a filled first record as a sign of success, and still has to release it.
         EXPECT_EQ(Contents(*r.first), kResult);
         EXPECT_EQ(r.second->length, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    platform_.RespondTo(c.code, 0, c.response);
    Results results;
    LogCapture log;
    EXPECT_EQ(c.call(results), -1);
    EXPECT_EQ(platform_.ServiceEvents(), c.events);
    EXPECT_EQ(LogSteps(log), c.log);
    c.check(results);
  }
}

TEST_F(KeyOperationsTest, EmptyResultSucceedsAndLeavesTheRecordAsItWas) {
  OwnedBuffer key = NewBuffer();
  // The record gets a block from malloc, because the library may release or replace it.
  key->data = static_cast<unsigned char*>(std::malloc(3));
  std::memcpy(key->data, "old", 3);
  key->length = 3;
  // The response is a bare length of 0, so there is nothing to copy.
  platform_.RespondTo(24, 0, Le32(0));
  LogCapture log;
  EXPECT_EQ(Quorin_ExportKey(kSession, key.get(), k4.data(), 4), 0);
  // The earlier bytes remain and the status is 0. A caller that reuses a record cannot tell from
  // these two that no new key arrived; a fresh record would show length 0.
  EXPECT_EQ(Contents(*key), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(platform_.ServiceEvents(), Exchange(12, 24, 4, true));
  EXPECT_THAT(LogSteps(log), ElementsAre("libquorin/quorin/src/common_quorin_api.cpp : "
                                         "Util_quorin_UnsignedCharBufferRead end 0"));

  // Starts over for the list: Exchange expects the events to begin with the first handle again.
  SetUp();
  OwnedList chain = NewList();
  platform_.RespondTo(5, 0, Le32(0));
  // The first capture is still in scope, but its lines were checked above, before this one begins.
  LogCapture listLog;
  EXPECT_EQ(Quorin_GetDeviceCertChain(kSession, k1.data(), 1, chain.get()), 0);
  EXPECT_EQ(chain->count, 0);
  // A count of 0 allocates no array, so the list stays as it was created.
  EXPECT_EQ(chain->items, nullptr);
  EXPECT_EQ(platform_.ServiceEvents(), Exchange(9, 5, 4, true));
  EXPECT_THAT(LogSteps(listLog), ElementsAre("libquorin/quorin/src/common_quorin_api.cpp : "
                                             "Util_quorin_ListRead end 0"));
}

// The function returns nothing, so the caller learns of neither failure. The first call fails at
// the allocation, the second when the command answers with status 3.
TEST_F(KeyOperationsTest, CleanupShowsItsFailuresOnlyInTheLog) {
  LogCapture log;
  platform_.RefuseAllocations(true);
  Quorin_CleanupSessionKey(kSession, k4.data(), 4);
  platform_.RefuseAllocations(false);
  // Status 3 comes with no response at all, hence the (0, 0) in the call event.
  platform_.RespondTo(21, 3);
  Quorin_CleanupSessionKey(kSession, k4.data(), 4);
  // The refused allocation used up no handle, so the second call gets handle 1. Only that call has
  // a request to release.
  EXPECT_THAT(platform_.ServiceEvents(),
              ElementsAre("alloc 12 -> 0", "alloc 12 -> 1", "write 1 @0 12 -> 12",
                          "call 1 code 21 -> 3 (0, 0)", "free 1"));
  // Both failures leave the same single line, so the log shows that a cleanup failed but not at
  // which step.
  EXPECT_THAT(LogSteps(log),
              ElementsAre(Step("Quorin_CleanupSessionKey"), Step("Quorin_CleanupSessionKey")));
}

// Tries the orders a caller might use: shutdown before any startup, each of them twice in a row,
// and startup after shutdown. Startup must return 0 each time.
TEST_F(KeyOperationsTest, StartupAndShutdownTouchNothing) {
  LogCapture log;
  Quorin_Shutdown();
  EXPECT_EQ(Quorin_Startup(), 0);
  EXPECT_EQ(Quorin_Startup(), 0);
  Quorin_Shutdown();
  Quorin_Shutdown();
  EXPECT_EQ(Quorin_Startup(), 0);
  // Neither function may reach the platform or write to the log, so the order and number of these
  // calls cannot matter to the service.
  EXPECT_THAT(platform_.Platform(), IsEmpty());
  EXPECT_THAT(LogSteps(log), IsEmpty());
}

}  // namespace
}  // namespace quorin::test
