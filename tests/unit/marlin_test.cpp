// The Marlin family against the scripted service: the request each operation sends, the command
// it runs, what it reads back and which buffers it releases in which order; what it refuses
// before sending anything; and what each step of the call pattern leaves behind when it fails.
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
#include "marlin_quorin_api.h"
#include "platform_double.h"
#include "result_records.h"
#include "service_events.h"
#include "wire_bytes.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Any nonzero value would do; the operations refuse session 0.
constexpr uint32_t kSession = 5;

// Builds the entry expected when an operation fails. It names the source file and the operation
// but no position in the file, so edits that move code do not break the tests.
std::string Step(const std::string& name) {
  return "libquorin/quorin/src/marlin_quorin_api.cpp : " + name + " error";
}

// A failing helper logs before the operation that called it, so in the expected lists this entry
// stands ahead of the one from Step.
std::string HelperStep(const std::string& name) {
  return "libquorin/quorin/src/common_quorin_api.cpp : " + name + " error";
}

// The second argument differs for each constant, so two fields of equal length, such as the three
// of 16 bytes, cannot change places in a request unnoticed.
const Bytes k4 = Filled(4, 1);
const Bytes k8 = Filled(8, 2);
const Bytes k16a = Filled(16, 3);
const Bytes k16b = Filled(16, 4);
const Bytes k16c = Filled(16, 5);
const Bytes k32 = Filled(32, 6);
const Bytes k64 = Filled(64, 7);
const Bytes kResult = Filled(12, 8);
// The response that the service gives to the import, which has no result data: never read.
const Bytes kUnread = {0xEE, 0xEE, 0xEE, 0xEE};

// Only the first string can be varied; the other four are fixed and valid. A refusal can therefore
// be traced to the argument that the test changed. The operation takes no output record, so its
// status is all it gives back.
int32_t Import(uint32_t session, int32_t parameter1, int32_t parameter2,
               const unsigned char* bytes1 = k16a.data(), int32_t length1 = 16) {
  return Marlin_quorin_ImportStarfishAESEncryptedKey(session, parameter1, parameter2, bytes1,
                                                     length1, k16b.data(), 16, k8.data(), 8,
                                                     k4.data(), 4, k32.data(), 32);
}

// Here the fourth string is the one that can be varied, which together with a direct call for the
// first string covers both ends of the argument checks.
int32_t Decrypt(uint32_t session, uint32_t parameter1, uint32_t parameter2,
                UnsignedCharBuffer* output, const unsigned char* bytes4 = k64.data(),
                int32_t length4 = 64) {
  return Marlin_quorin_starfish_AES_Decrypt(session, parameter1, parameter2, k16a.data(), 16,
                                            k16b.data(), 16, k16c.data(), 16, bytes4, length4,
                                            output);
}

// Three numbers take 12 bytes, five length prefixes take 20, and the strings take 16 + 16 + 8 + 4
// + 32 = 76, which makes the 108 bytes listed in SentCases.
Bytes ImportRequest(uint32_t parameter1, uint32_t parameter2) {
  return Concat({Le32(kSession), Le32(parameter1), Le32(parameter2), Prefixed(k16a), Prefixed(k16b),
                 Prefixed(k8), Prefixed(k4), Prefixed(k32)});
}

// Three numbers take 12 bytes, four length prefixes take 16, and the strings take 3 * 16 + 64 =
// 112, which makes 140.
Bytes DecryptRequest(uint32_t parameter1, uint32_t parameter2) {
  return Concat({Le32(kSession), Le32(parameter1), Le32(parameter2), Prefixed(k16a), Prefixed(k16b),
                 Prefixed(k16c), Prefixed(k64)});
}

class MarlinTest : public ::testing::Test {
 protected:
  // The platform double is one shared object, so calls and responses from an earlier test must be
  // cleared. Tests that loop over cases call this again for each case.
  void SetUp() override { platform_.Reset(); }

  PlatformDouble& platform_ = PlatformDouble::Get();
};

// One operation called with valid arguments.
struct Sent {
  std::string name;
  std::function<int32_t(UnsignedCharBuffer*)> call;
  uint32_t code;
  Bytes request;
  // Written out as a number instead of being taken from request, so that a mistake in the request
  // builders shows up as a mismatch.
  size_t size;  // what the operation must allocate
  // Decides four expectations at once: the form of the response, the event list, the number of
  // buffers left alive and the content of the output record.
  bool readsResult;
};

std::vector<Sent> SentCases() {
  std::vector<Sent> cases = {
      {"Marlin_quorin_GetIdentifier session 5 selector 2",
       [](UnsignedCharBuffer* out) { return Marlin_quorin_GetIdentifier(5, 2, out); }, 14,
       Bytes{0x05, 0, 0, 0, 0x02, 0, 0, 0}, 8, true},
      {"Marlin_quorin_ImportStarfishAESEncryptedKey",
       [](UnsignedCharBuffer*) { return Import(kSession, 3, 9); }, 26, ImportRequest(3, 9), 108,
       false},
      {"Marlin_quorin_starfish_AES_Decrypt",
       [](UnsignedCharBuffer* out) { return Decrypt(kSession, 1, 2, out); }, 13,
       DecryptRequest(1, 2), 140, true},
      {"Marlin_quorin_starfish_AES_Decrypt with all bits set",
       [](UnsignedCharBuffer* out) { return Decrypt(kSession, 0xFFFFFFFF, 0xFFFFFFFF, out); }, 13,
       DecryptRequest(0xFFFFFFFF, 0xFFFFFFFF), 140, true},
  };
  // With selector 2 above, these cover the accepted values; RefusedCases shows that 3 is already
  // too large.
  for (uint32_t selector : {0u, 1u}) {
    // The lambda captures by value because it runs after the loop variable is gone.
    cases.push_back({"Marlin_quorin_GetIdentifier selector " + std::to_string(selector),
                     [=](UnsignedCharBuffer* out) {
                       return Marlin_quorin_GetIdentifier(kSession, selector, out);
                     },
                     14, Concat({Le32(kSession), Le32(selector)}), 8, true});
  }
  // Plain variables, not structured bindings: clang before 16 cannot capture those in a lambda.
  for (const std::pair<int32_t, int32_t>& parameters :
       {std::pair{0, 0}, std::pair{16, INT32_MAX}}) {
    const int32_t parameter1 = parameters.first;
    const int32_t parameter2 = parameters.second;
    // 16 is the largest first parameter accepted, as 17 is refused. The second parameter is
    // refused when negative, so its range reaches up to INT32_MAX.
    cases.push_back(
        {"Marlin_quorin_ImportStarfishAESEncryptedKey " + std::to_string(parameter1) + " " +
             std::to_string(parameter2),
         [=](UnsignedCharBuffer*) { return Import(kSession, parameter1, parameter2); }, 26,
         ImportRequest(static_cast<uint32_t>(parameter1), static_cast<uint32_t>(parameter2)), 108,
         false});
  }
  return cases;
}

TEST_F(MarlinTest, EachOperationSendsItsRequestAndReleasesItsBuffersInOrder) {
  for (const Sent& c : SentCases()) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A result is 12 bytes behind a 4-byte length, 16 in all. The import gets bare bytes without a
    // valid prefix: taken as a length they would be 0xEEEEEEEE, so an attempt to read them as a
    // result could not succeed quietly.
    const Bytes response = c.readsResult ? Prefixed(kResult) : kUnread;
    platform_.RespondTo(c.code, 0, response);
    OwnedBuffer output = NewBuffer();
    LogCapture log;
    EXPECT_EQ(c.call(output.get()), 0);
    // Checks the test's own expected request against the stated size, before that size is used for
    // the allocation in the event list.
    EXPECT_EQ(c.request.size(), c.size);
    EXPECT_EQ(platform_.LastRequest(c.code), c.request);
    EXPECT_EQ(platform_.ServiceEvents(), Exchange(c.size, c.code, response.size(), c.readsResult));
    // The import leaves its response on the service.
    EXPECT_EQ(platform_.LiveBuffers(), c.readsResult ? 0u : 1u);
    EXPECT_THAT(LogSteps(log), IsEmpty());
    // The import is never handed the record, so it must still be empty.
    EXPECT_EQ(Contents(*output), c.readsResult ? kResult : Bytes{});
  }
}

// One call with a bad argument: each leaves one line of the operation.
struct Refused {
  std::string name;
  // The operation whose name the single log entry must carry; name only labels the case in a
  // failure message.
  std::string operation;
  std::function<int32_t(UnsignedCharBuffer*)> call;
};

// Apart from the case that combines two faults, each entry spoils one argument and keeps the rest
// valid, so the refusal can come only from that argument.
std::vector<Refused> RefusedCases() {
  const std::string identifier = "Marlin_quorin_GetIdentifier";
  const std::string import = "Marlin_quorin_ImportStarfishAESEncryptedKey";
  const std::string decrypt = "Marlin_quorin_starfish_AES_Decrypt";
  return {
      {"session 0", identifier,
       [](UnsignedCharBuffer* out) { return Marlin_quorin_GetIdentifier(0, 0, out); }},
      {"null identifier", identifier,
       [](UnsignedCharBuffer*) { return Marlin_quorin_GetIdentifier(kSession, 0, nullptr); }},
      {"selector 3", identifier,
       [](UnsignedCharBuffer* out) { return Marlin_quorin_GetIdentifier(kSession, 3, out); }},
      {"selector -1", identifier,
       [](UnsignedCharBuffer* out) {
         // All bits set is -1 when signed and the largest value when unsigned, so a check against
         // just one end of a signed range would let it through. The decryption accepts the same
         // bits in its two parameters.
         return Marlin_quorin_GetIdentifier(kSession, 0xFFFFFFFF, out);
       }},
      // The first test fails and logs; the second is not reached.
      {"session 0 and selector 3", identifier,
       [](UnsignedCharBuffer* out) { return Marlin_quorin_GetIdentifier(0, 3, out); }},
      {"session 0", import, [](UnsignedCharBuffer*) { return Import(0, 0, 0); }},
      {"parameter 1 is 17", import, [](UnsignedCharBuffer*) { return Import(kSession, 17, 0); }},
      {"parameter 1 is -1", import, [](UnsignedCharBuffer*) { return Import(kSession, -1, 0); }},
      {"parameter 2 is -1", import, [](UnsignedCharBuffer*) { return Import(kSession, 0, -1); }},
      {"null string 1", import,
       [](UnsignedCharBuffer*) { return Import(kSession, 0, 0, nullptr, 16); }},
      {"length 1 is 0", import,
       [](UnsignedCharBuffer*) { return Import(kSession, 0, 0, k16a.data(), 0); }},
      {"length 1 is negative", import,
       [](UnsignedCharBuffer*) { return Import(kSession, 0, 0, k16a.data(), -16); }},
      {"null string 5", import,
       [](UnsignedCharBuffer*) {
         // Called directly because Import always passes a valid fifth string.
         return Marlin_quorin_ImportStarfishAESEncryptedKey(kSession, 0, 0, k16a.data(), 16,
                                                            k16b.data(), 16, k8.data(), 8,
                                                            k4.data(), 4, nullptr, 32);
       }},
      {"session 0", decrypt, [](UnsignedCharBuffer* out) { return Decrypt(0, 0, 0, out); }},
      {"null output", decrypt,
       [](UnsignedCharBuffer*) { return Decrypt(kSession, 0, 0, nullptr); }},
      {"null string 4", decrypt,
       [](UnsignedCharBuffer* out) { return Decrypt(kSession, 0, 0, out, nullptr, 64); }},
      {"length 4 is 0", decrypt,
       [](UnsignedCharBuffer* out) { return Decrypt(kSession, 0, 0, out, k64.data(), 0); }},
      {"length 4 is negative", decrypt,
       [](UnsignedCharBuffer* out) { return Decrypt(kSession, 0, 0, out, k64.data(), -1); }},
      {"null string 1", decrypt,
       [](UnsignedCharBuffer* out) {
         // Called directly because Decrypt can vary only the fourth string.
         return Marlin_quorin_starfish_AES_Decrypt(kSession, 0, 0, nullptr, 16, k16b.data(), 16,
                                                   k16c.data(), 16, k64.data(), 64, out);
       }},
  };
}

TEST_F(MarlinTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  for (const Refused& c : RefusedCases()) {
    SCOPED_TRACE(c.operation + ": " + c.name);
    SetUp();
    OwnedBuffer output = NewBuffer();
    LogCapture log;
    // -3 stands for a refused argument here. The tests below expect -2 for a refused allocation
    // and -1 for a failed write, receive or read, so the codes must stay distinct.
    EXPECT_EQ(c.call(output.get()), -3);
    EXPECT_THAT(platform_.Calls(), IsEmpty());
    EXPECT_THAT(LogSteps(log), ElementsAre(Step(c.operation)));
  }
}

TEST_F(MarlinTest, RefusedAllocationReleasesNothing) {
  platform_.RefuseAllocations(true);
  OwnedBuffer output = NewBuffer();
  LogCapture log;
  EXPECT_EQ(Marlin_quorin_GetIdentifier(kSession, 2, output.get()), -2);
  // The request would be two numbers, 8 bytes. Handle 0 means that no buffer was given, so a free
  // after it would be an error and the list must end here.
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 8 -> 0"));
  EXPECT_THAT(LogSteps(log), ElementsAre(Step("Marlin_quorin_GetIdentifier")));
}

// Lengths whose sum passes 4 GiB wrap the request size to 28 bytes: the three numbers and the
// first length fit, the first string's bytes do not, and nothing is read from them.
TEST_F(MarlinTest, RefusedFieldWriteReleasesTheRequest) {
  OwnedBuffer output = NewBuffer();
  LogCapture log;
  // The full size is 12 for the numbers, 16 for four lengths, and 2 * 2147483647 + 2 = 4294967296
  // for the strings. The last sum is exactly 2^32, so 28 remains in 32 bits. After 16 bytes are
  // written 12 are left, far fewer than the first string claims.
  EXPECT_EQ(Marlin_quorin_starfish_AES_Decrypt(kSession, 0, 0, k4.data(), INT32_MAX, k4.data(),
                                               INT32_MAX, k4.data(), 1, k4.data(), 1, output.get()),
            -1);
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 28 -> 1", "free 1"));
  // The entries run from the innermost failure outwards: the transport, the helper that writes a
  // string, then the operation.
  EXPECT_THAT(LogSteps(log),
              ElementsAre(kTransportWrite, HelperStep("Util_quorin_BufferWriteLengthData"),
                          Step("Marlin_quorin_starfish_AES_Decrypt")));
}

TEST_F(MarlinTest, FailedCallPassesItsStatusOnAndReleasesOnlyTheRequest) {
  struct Case {
    const char* name;
    Faults faults;
    int32_t status;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"service status 4", Faults{}, 4, {Step("Marlin_quorin_starfish_AES_Decrypt")}},
      {"no status",
       Faults{.failReceive = 0},
       -1,
       {kCallNotAnswered, Step("Marlin_quorin_starfish_AES_Decrypt")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The response carries a complete result despite status 4, so an operation that ignored the
    // status would fill the record and be caught below.
    platform_.RespondTo(13, 4, Prefixed(kResult));
    platform_.Inject(5, c.faults);
    OwnedBuffer output = NewBuffer();
    LogCapture log;
    EXPECT_EQ(Decrypt(kSession, 1, 2, output.get()), c.status);
    // Both cases share one event list, since the service answers 4 even when the caller fails to
    // receive it. The response is buffer 2 with 16 bytes; it is neither read nor freed, and only
    // request buffer 1 is released.
    EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 140 -> 1", "write 1 @0 140 -> 140",
                                                       "call 1 code 13 -> 4 (2, 16)", "free 1"));
    EXPECT_EQ(LogSteps(log), c.log);
    EXPECT_EQ(output->length, 0);
    EXPECT_EQ(output->data, nullptr);
  }
}

TEST_F(MarlinTest, ShortResponseFailsAndReleasesTheResponseFirst) {
  // The prefix promises 12 bytes but 3 follow, so the response is 7 bytes long and the result
  // cannot be read in full.
  const Bytes response = Concat({Le32(12), Bytes{1, 2, 3}});
  platform_.RespondTo(14, 0, response);
  OwnedBuffer identifier = NewBuffer();
  LogCapture log;
  EXPECT_EQ(Marlin_quorin_GetIdentifier(kSession, 1, identifier.get()), -1);
  // The same events as for a successful call are expected: a failed read must not skip the release
  // of either buffer.
  EXPECT_EQ(platform_.ServiceEvents(), Exchange(8, 14, response.size(), true));
  EXPECT_THAT(LogSteps(log), ElementsAre(HelperStep("Util_quorin_UnsignedCharBufferRead"),
                                         Step("Marlin_quorin_GetIdentifier")));
  EXPECT_EQ(identifier->length, 0);
}

TEST_F(MarlinTest, EmptyResultSucceedsAndLeavesTheRecordAsItWas) {
  struct Case {
    const char* name;
    uint32_t code;
    std::function<int32_t(UnsignedCharBuffer*)> call;
    size_t requestSize;
  };
  const std::vector<Case> cases = {
      {"identifier", 14,
       [](UnsignedCharBuffer* out) { return Marlin_quorin_GetIdentifier(kSession, 0, out); }, 8},
      {"decryption", 13, [](UnsignedCharBuffer* out) { return Decrypt(kSession, 0, 0, out); }, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    OwnedBuffer output = NewBuffer();
    // Old content is needed to tell a record left alone from one that was cleared; starting from
    // an empty record, both would look the same.
    output->data = static_cast<unsigned char*>(std::malloc(3));
    std::memcpy(output->data, "old", 3);
    output->length = 3;
    // The response is a zero length with no data behind it, 4 bytes in all, which is the response
    // size given to Exchange below.
    platform_.RespondTo(c.code, 0, Le32(0));
    LogCapture log;
    EXPECT_EQ(c.call(output.get()), 0);
    EXPECT_EQ(Contents(*output), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(platform_.ServiceEvents(), Exchange(c.requestSize, c.code, 4, true));
    // The call succeeds and still leaves one entry, written by the helper. It ends in "end 0" and
    // not in "error", so HelperStep cannot build it, and the operation adds no entry of its own.
    EXPECT_THAT(LogSteps(log), ElementsAre("libquorin/quorin/src/common_quorin_api.cpp : "
                                           "Util_quorin_UnsignedCharBufferRead end 0"));
  }
}

}  // namespace
}  // namespace quorin::test
