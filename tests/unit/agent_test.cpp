// The DRM agent commands: exact requests, codes, readers and release order against the scripted
// service, the arguments each refuses, and how each failure is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform_double.h"
#include "quorin_api.h"
#include "result_records.h"
#include "wire_bytes.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Builds the expected text in the form LogSteps returns, with no source position. The raw log
// lines carry a position in brackets after the path, so tests that compare steps keep passing when
// code moves within quorin_api.cpp.
std::string Step(const std::string& name) {
  return "libquorin/quorin/src/quorin_api.cpp : " + name + " error";
}

// A list as the service encodes it.
Bytes ListOf(std::initializer_list<Bytes> entries) {
  // The leading word counts entries, not bytes, and each entry then carries its own length. A list
  // of kData20 and kData16 takes 4 + (4 + 20) + (4 + 16) = 48 bytes, and an empty list is just the
  // zero word.
  Bytes all = Le32(static_cast<uint32_t>(entries.size()));
  for (const Bytes& entry : entries) {
    all = Concat({all, Prefixed(entry)});
  }
  return all;
}

// Four different bytes make a wrong byte order visible, since the request must carry 04 03 02 01.
// The value must also be nonzero, because the operations that take an existing session refuse 0.
const uint32_t kSession = 0x01020304;
// The sample blocks differ in both length and seed, so a field or result that lands in the wrong
// place fails the comparison.
const Bytes kData20 = Filled(20, 1);
const Bytes kData16 = Filled(16, 4);
const Bytes kData128 = Filled(128, 8);
const Bytes kData40 = Filled(40, 2);
const Bytes kCert1 = Filled(300, 3);
const Bytes kCert2 = Filled(200, 5);

// The caller's result records, fresh for each case.
class AgentTest : public ::testing::Test {
 protected:
  // Also called by Renew in the middle of a test, so everything a case may have changed has to be
  // set again here: the double's script and transcripts, the three records and the session word.
  void SetUp() override {
    platform_.Reset();
    ASSERT_EQ(Tavo_quorin_ListAlloc(&list_), 0);
    ASSERT_EQ(Tavo_quorin_UnsignedCharBufferAlloc(&first_), 0);
    ASSERT_EQ(Tavo_quorin_UnsignedCharBufferAlloc(&second_), 0);
    // A marker that no scripted response contains, so a test can tell an untouched session word
    // from one that was written.
    sessionOut_ = 0xDEADBEEF;
  }
  void TearDown() override {
    Tavo_quorin_ListFree(list_);
    Tavo_quorin_UnsignedCharBufferFree(first_);
    Tavo_quorin_UnsignedCharBufferFree(second_);
  }
  // A fresh service and fresh records for the next case of a table.
  void Renew() {
    // The old records must be freed first, because SetUp overwrites the three pointers with new
    // allocations. The records made before the test body began are released the same way on the
    // first call.
    TearDown();
    SetUp();
  }

  // The double outlives a single fixture, so what one test scripts would reach the next without
  // the Reset in SetUp.
  PlatformDouble& platform_ = PlatformDouble::Get();
  BufferList* list_ = nullptr;
  UnsignedCharBuffer* first_ = nullptr;
  UnsignedCharBuffer* second_ = nullptr;
  uint32_t sessionOut_ = 0;
};

struct CommandCase {
  const char* name;
  uint32_t code;
  std::function<int32_t()> call;
  // Written by hand in the table rather than taken from request, so it checks the encoding helpers
  // as well as the operation.
  size_t requestSize;
  Bytes request;
  std::optional<Bytes> response;  // none: the command has no result data
};

class AgentCommands : public AgentTest {
 protected:
  // The lambdas capture this and not the record pointers, so they read list_, first_ and second_
  // at the moment of the call. That lets the table be built once and still work after Renew has
  // replaced the records.
  std::vector<CommandCase> Cases() {
    return {
        {"SessionOpen", 8, [this] { return Tavo_quorin_SessionOpen(0, &sessionOut_); }, 4, Le32(0),
         Le32(0xCAFE0001)},
        {"SessionClose", 9, [] { return Tavo_quorin_SessionClose(kSession); }, 4, Le32(kSession),
         std::nullopt},
        {"GetDeviceIDs", 4, [this] { return Tavo_quorin_GetDeviceIDs(kSession, list_); }, 4,
         Le32(kSession), ListOf({kData20})},
        {"GetDeviceCertChain", 5,
         [this] { return Tavo_quorin_GetDeviceCertChain(kSession, kData20.data(), 20, list_); }, 28,
         Concat({Le32(kSession), Prefixed(kData20)}), ListOf({kCert1, kCert2})},
        {"GetRIAuthorityIDs", 6, [this] { return Tavo_quorin_GetRIAuthorityIDs(kSession, list_); },
         4, Le32(kSession), ListOf({kData20, kData16})},
        {"GetRootCertificate", 7,
         [this] { return Tavo_quorin_GetRootCertificate(kSession, kData20.data(), 3, first_); }, 11,
         Concat({Le32(kSession), Prefixed(Filled(3, 1))}), Prefixed(kCert1)},
        {"Sign", 1,
         [this] {
           // The request is the session word and two length-prefixed fields: 4 + (4 + 16) + (4 +
           // 20) = 48 bytes.
           return Tavo_quorin_Sign(kSession, kData16.data(), 16, kData20.data(), 20, first_);
         },
         48, Concat({Le32(kSession), Prefixed(kData16), Prefixed(kData20)}),
         Prefixed(Filled(256, 9))},
        {"GetMACandREK", 2,
         [this] {
           // The word after the session may be 0, unlike the session itself. The size is 4 + 4 +
           // (4 + 128) + (4 + 40) = 184 bytes.
           return Tavo_quorin_GetMACandREK(kSession, 0, kData128.data(), 128, kData40.data(), 40,
                                           first_, second_);
         },
         184, Concat({Le32(kSession), Le32(0), Prefixed(kData128), Prefixed(kData40)}),
         Concat({Prefixed(kData16), Prefixed(kData20)})},
        {"GetCEKandKMAC", 3,
         [this] {
           // One source block is passed with lengths 1, 2 and 3, so swapped fields show up in the
           // request. The expected bytes rely on Filled giving the same leading bytes for a seed
           // whatever the length. The size is 4 + 4 + 5 + 6 + 7 = 26, and 0xFFFFFFFF shows that
           // the second word is sent unchanged over its full width.
           return Tavo_quorin_GetCEKandKMAC(kSession, 0xFFFFFFFF, kData16.data(), 1, kData16.data(),
                                            2, kData16.data(), 3, first_, second_);
         },
         26,
         Concat({Le32(kSession), Le32(0xFFFFFFFF), Prefixed(Filled(1, 4)), Prefixed(Filled(2, 4)),
                 Prefixed(Filled(3, 4))}),
         Concat({Prefixed(kData16), Prefixed(kData40)})},
    };
  }
};

// Each command allocates exactly its request, writes it in one transfer, runs its code, reads its
// response in one transfer and releases the response before the request; a command without
// result data releases only the request.
TEST_F(AgentCommands, SendTheirRequestAndReleaseInOrder) {
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Restarts buffer numbering too, which is why the request can be expected as buffer 1 and the
    // response as buffer 2 in every row.
    Renew();
    platform_.RespondTo(c.code, 0, c.response);
    LogCapture log;
    EXPECT_EQ(c.call(), 0);
    // Checks the table against itself before its size goes into the expected events, so an error
    // in a row stops here and isn't blamed on the operation.
    ASSERT_EQ(c.request.size(), c.requestSize);
    EXPECT_EQ(platform_.LastRequest(c.code), c.request);
    const std::string size = std::to_string(c.requestSize);
    // For SessionOpen the full list reads: alloc 4 -> 1, write 1 @0 4 -> 4, call 1 code 8 -> 0 (2,
    // 4), read 2 @0 4 -> 4, free 2, free 1. The whole list is compared in order, so an extra
    // transfer or a missing release fails too.
    std::vector<std::string> events = {"alloc " + size + " -> 1",
                                       "write 1 @0 " + size + " -> " + size};
    if (c.response) {
      const std::string responseSize = std::to_string(c.response->size());
      events.push_back("call 1 code " + std::to_string(c.code) + " -> 0 (2, " + responseSize + ")");
      events.push_back("read 2 @0 " + responseSize + " -> " + responseSize);
      events.push_back("free 2");
    } else {
      // Without result data the service reports buffer 0 with size 0, and no read or second
      // release may follow.
      events.push_back("call 1 code " + std::to_string(c.code) + " -> 0 (0, 0)");
    }
    events.push_back("free 1");
    EXPECT_THAT(platform_.ServiceEvents(), ElementsAreArray(events));
    EXPECT_THAT(LogSteps(log), IsEmpty());
  }
}

// Covers three result shapes: a plain word, a list, and two byte blocks in one response. The
// records aren't renewed in between, because each call fills a different one.
TEST_F(AgentTest, ResultsLandInTheCallersRecords) {
  platform_.RespondTo(8, 0, Le32(0xCAFE0001));
  ASSERT_EQ(Tavo_quorin_SessionOpen(0, &sessionOut_), 0);
  EXPECT_EQ(sessionOut_, 0xCAFE0001u);

  platform_.RespondTo(5, 0, ListOf({kCert1, kCert2}));
  ASSERT_EQ(Tavo_quorin_GetDeviceCertChain(kSession, kData20.data(), 20, list_), 0);
  EXPECT_THAT(Contents(*list_), ElementsAre(kCert1, kCert2));

  platform_.RespondTo(3, 0, Concat({Prefixed(kData16), Prefixed(kData40)}));
  ASSERT_EQ(Tavo_quorin_GetCEKandKMAC(kSession, 1, kData16.data(), 1, kData16.data(), 2,
                                      kData16.data(), 3, first_, second_),
            0);
  EXPECT_EQ(Contents(*first_), kData16);
  EXPECT_EQ(Contents(*second_), kData40);
}

TEST_F(AgentTest, StartupShutdownDumpAndWriteTADoNothing) {
  LogCapture log;
  // The second round shows that the calls can be repeated, and that a startup after a shutdown
  // behaves like the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Tavo_quorin_Startup(), 0);
    Tavo_quorin_Shutdown();
    EXPECT_EQ(quorin_Dump(), 0);
    EXPECT_EQ(quorin_WriteTA(), 0);
  }
  EXPECT_THAT(LogSteps(log), IsEmpty());
  EXPECT_THAT(platform_.ServiceEvents(), IsEmpty());
}

// Every refused argument costs one log line under the operation's name and sends nothing.
TEST_F(AgentTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  // The lengths passed with this pointer are mostly 1 and needn't match the block, since each call
  // is refused before a request is built.
  const unsigned char* d = kData20.data();
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  // Each row breaks one rule and keeps the other arguments valid: a zero session, a null input, a
  // length of zero or below, or a null output. SessionOpen has only a null output to refuse, as
  // its first argument may be 0.
  const std::vector<Case> cases = {
      {"Tavo_quorin_SessionOpen", [] { return Tavo_quorin_SessionOpen(1, nullptr); }},
      {"Tavo_quorin_SessionClose", [] { return Tavo_quorin_SessionClose(0); }},
      {"Tavo_quorin_GetDeviceIDs", [&] { return Tavo_quorin_GetDeviceIDs(0, list_); }},
      {"Tavo_quorin_GetDeviceIDs", [] { return Tavo_quorin_GetDeviceIDs(kSession, nullptr); }},
      {"Tavo_quorin_GetDeviceCertChain",
       [&] { return Tavo_quorin_GetDeviceCertChain(0, d, 20, list_); }},
      {"Tavo_quorin_GetDeviceCertChain",
       [&] { return Tavo_quorin_GetDeviceCertChain(kSession, nullptr, 20, list_); }},
      {"Tavo_quorin_GetDeviceCertChain",
       [&] { return Tavo_quorin_GetDeviceCertChain(kSession, d, 0, list_); }},
      {"Tavo_quorin_GetDeviceCertChain",
       [&] { return Tavo_quorin_GetDeviceCertChain(kSession, d, 20, nullptr); }},
      {"Tavo_quorin_GetRIAuthorityIDs", [&] { return Tavo_quorin_GetRIAuthorityIDs(0, list_); }},
      {"Tavo_quorin_GetRIAuthorityIDs",
       [] { return Tavo_quorin_GetRIAuthorityIDs(kSession, nullptr); }},
      {"Tavo_quorin_GetRootCertificate",
       [&] { return Tavo_quorin_GetRootCertificate(0, d, 20, first_); }},
      {"Tavo_quorin_GetRootCertificate",
       [&] { return Tavo_quorin_GetRootCertificate(kSession, nullptr, 20, first_); }},
      {"Tavo_quorin_GetRootCertificate",
       [&] { return Tavo_quorin_GetRootCertificate(kSession, d, 0, first_); }},
      {"Tavo_quorin_GetRootCertificate",
       [&] { return Tavo_quorin_GetRootCertificate(kSession, d, -5, first_); }},
      {"Tavo_quorin_GetRootCertificate",
       [&] { return Tavo_quorin_GetRootCertificate(kSession, d, 20, nullptr); }},
      {"Tavo_quorin_Sign", [&] { return Tavo_quorin_Sign(0, d, 1, d, 1, first_); }},
      {"Tavo_quorin_Sign", [&] { return Tavo_quorin_Sign(kSession, nullptr, 1, d, 1, first_); }},
      {"Tavo_quorin_Sign", [&] { return Tavo_quorin_Sign(kSession, d, 0, d, 1, first_); }},
      {"Tavo_quorin_Sign", [&] { return Tavo_quorin_Sign(kSession, d, 1, nullptr, 1, first_); }},
      {"Tavo_quorin_Sign", [&] { return Tavo_quorin_Sign(kSession, d, 1, d, -1, first_); }},
      {"Tavo_quorin_Sign", [&] { return Tavo_quorin_Sign(kSession, d, 1, d, 1, nullptr); }},
      {"Tavo_quorin_GetMACandREK",
       [&] { return Tavo_quorin_GetMACandREK(0, 0, d, 1, d, 1, first_, second_); }},
      {"Tavo_quorin_GetMACandREK",
       [&] { return Tavo_quorin_GetMACandREK(kSession, 0, nullptr, 1, d, 1, first_, second_); }},
      {"Tavo_quorin_GetMACandREK",
       [&] { return Tavo_quorin_GetMACandREK(kSession, 0, d, 1, d, 0, first_, second_); }},
      {"Tavo_quorin_GetMACandREK",
       [&] { return Tavo_quorin_GetMACandREK(kSession, 0, d, 1, d, 1, nullptr, second_); }},
      {"Tavo_quorin_GetMACandREK",
       [&] { return Tavo_quorin_GetMACandREK(kSession, 0, d, 1, d, 1, first_, nullptr); }},
      {"Tavo_quorin_GetCEKandKMAC",
       [&] { return Tavo_quorin_GetCEKandKMAC(0, 0, d, 1, d, 1, d, 1, first_, second_); }},
      {"Tavo_quorin_GetCEKandKMAC",
       [&] { return Tavo_quorin_GetCEKandKMAC(kSession, 0, d, -1, d, 1, d, 1, first_, second_); }},
      {"Tavo_quorin_GetCEKandKMAC",
       [&] {
         return Tavo_quorin_GetCEKandKMAC(kSession, 0, d, 1, d, 1, nullptr, 1, first_, second_);
       }},
      {"Tavo_quorin_GetCEKandKMAC",
       [&] { return Tavo_quorin_GetCEKandKMAC(kSession, 0, d, 1, d, 1, d, 0, first_, second_); }},
      {"Tavo_quorin_GetCEKandKMAC",
       [&] { return Tavo_quorin_GetCEKandKMAC(kSession, 0, d, 1, d, 1, d, 1, nullptr, second_); }},
      {"Tavo_quorin_GetCEKandKMAC",
       [&] { return Tavo_quorin_GetCEKandKMAC(kSession, 0, d, 1, d, 1, d, 1, first_, nullptr); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Names repeat in the table, so the index is what identifies the failing row.
    SCOPED_TRACE(std::string(cases[i].name) + " case " + std::to_string(i));
    // The records can be shared by all rows because a refused call leaves them alone, but the
    // transcript has to start empty for the check that nothing was sent.
    platform_.ClearTranscripts();
    LogCapture log;
    EXPECT_EQ(cases[i].call(), -3);
    EXPECT_THAT(LogSteps(log), ElementsAre(Step(cases[i].name)));
    EXPECT_THAT(platform_.ServiceEvents(), IsEmpty());
  }
}

TEST_F(AgentTest, RefusedAllocationIsNoMemoryWithNothingReleased) {
  platform_.RefuseAllocations(true);
  LogCapture log;
  // Buffer number 0 in the event means the allocation was refused. There is then nothing to
  // release, so the allocation attempt must be the only event.
  EXPECT_EQ(Tavo_quorin_GetDeviceIDs(kSession, list_), -2);
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 4 -> 0"));
  EXPECT_THAT(LogSteps(log), ElementsAre(Step("Tavo_quorin_GetDeviceIDs")));
}

// The service's status word comes back unchanged; only the request is released, whether the
// command has result data or not.
TEST_F(AgentTest, FailedCommandPassesTheStatusOnAndReleasesTheRequest) {
  // Code 1 stands for the commands with result data and code 9 for those without.
  for (uint32_t code : {1u, 9u}) {
    SCOPED_TRACE(code);
    Renew();
    // Four response bytes come with the failing status, so the test can show that they are neither
    // read nor released by the caller's side.
    platform_.RespondTo(code, 3, Bytes{1, 2, 3, 4});
    LogCapture log;
    const int32_t status =
        code == 1 ? Tavo_quorin_Sign(kSession, kData16.data(), 16, kData20.data(), 20, first_)
                  : Tavo_quorin_SessionClose(kSession);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(platform_.ServiceEvents().back(), "free 1");
    EXPECT_EQ(platform_.LiveBuffers(), 1u);  // the response stays the service's
    EXPECT_THAT(LogSteps(log),
                ElementsAre(Step(code == 1 ? "Tavo_quorin_Sign" : "Tavo_quorin_SessionClose")));
    // Sign must not touch its output record after a failed command. For SessionClose this holds
    // trivially, as it takes no record.
    EXPECT_EQ(first_->data, nullptr);
  }
}

// The family's private reader keeps a record as it was when the response cannot hold the bytes it
// announces: the certificate read before stays whole.
TEST_F(AgentTest, CutCertificateLeavesTheRecordAsItWas) {
  platform_.RespondTo(7, 0, Prefixed(kCert1));
  ASSERT_EQ(Tavo_quorin_GetRootCertificate(kSession, kData20.data(), 20, first_), 0);
  // Kept to show that the failed read doesn't swap the storage: equal contents alone would also
  // pass if the bytes had been copied to a new block.
  unsigned char* const block = first_->data;
  // The prefix announces 1000 bytes and only 3 follow, so the length has to be checked against the
  // response before the record is changed.
  platform_.RespondTo(7, 0, Concat({Le32(1000), Bytes{1, 2, 3}}));
  EXPECT_EQ(Tavo_quorin_GetRootCertificate(kSession, kData20.data(), 20, first_), -1);
  EXPECT_EQ(first_->data, block);
  EXPECT_EQ(Contents(*first_), kCert1);
}

TEST_F(AgentTest, ShortListKeepsTheEntriesReadAndReleasesBothBuffers) {
  // Three entries are announced. The first is whole, while the second claims 200 bytes and has 3,
  // so reading stops there with one entry in the list and the third never reached.
  platform_.RespondTo(5, 0, Concat({Le32(3), Prefixed(kCert1), Le32(200), Bytes{1, 2, 3}}));
  LogCapture log;
  EXPECT_EQ(Tavo_quorin_GetDeviceCertChain(kSession, kData20.data(), 20, list_), -1);
  EXPECT_THAT(Contents(*list_), ElementsAre(kCert1));
  const std::vector<std::string>& events = platform_.ServiceEvents();
  // Guards the iterator arithmetic below, which would be undefined with fewer than two events.
  ASSERT_GE(events.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()),
              ElementsAre("free 2", "free 1"));
  // The failure is logged from the inside out: the entry reader, then the list reader, then the
  // operation.
  EXPECT_THAT(LogSteps(log),
              ElementsAre(Step("quorin_UnsignedCharBufferRead"), Step("quorin_ListRead"),
                          Step("Tavo_quorin_GetDeviceCertChain")));
}

TEST_F(AgentTest, SecondResultIsReadOnlyAfterTheFirst) {
  struct Case {
    const char* name;
    Bytes response;
    int32_t status;
    Bytes mac;
    Bytes rek;
  };
  // In the first row 16 bytes are announced and 4 follow, so neither record is filled. In the
  // second the response ends after 4 + 16 bytes, and the first result stays in place although the
  // call fails. In the third a zero length counts as a successful read, and the second result is
  // taken from offset 4.
  const std::vector<Case> cases = {
      {"first cut short", Concat({Le32(16), Filled(4)}), -1, {}, {}},
      {"ends after the first", Prefixed(kData16), -1, kData16, {}},
      {"first empty", Concat({Le32(0), Prefixed(kData20)}), 0, {}, kData20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    platform_.RespondTo(2, 0, c.response);
    EXPECT_EQ(Tavo_quorin_GetMACandREK(kSession, 0, kData16.data(), 16, kData16.data(), 16, first_,
                                       second_),
              c.status);
    EXPECT_EQ(first_->length, static_cast<int32_t>(c.mac.size()));
    if (!c.mac.empty()) {
      EXPECT_EQ(Contents(*first_), c.mac);
    }
    EXPECT_EQ(Contents(*second_), c.rek);
    // Request and response are both released on each of these paths, including the two that fail.
    EXPECT_EQ(platform_.LiveBuffers(), 0u);
  }
}

// Each failing step of an operation logs at a line of its own, so that the log tells a refused
// allocation from a failed command, and one read from the next.
TEST_F(AgentTest, EachFailingStepLogsAtItsOwnLine) {
  const Bytes mac = Prefixed(kData16);
  struct Case {
    const char* step;
    std::function<void(PlatformDouble&)> arrange;
    int32_t session;
  };
  // The rows follow the order of the steps inside the operation, each letting the earlier ones
  // succeed. Le32(16) alone announces a first result with no bytes behind it, while mac holds a
  // complete first result and nothing for the second.
  const std::vector<Case> cases = {
      {"argument check", [](PlatformDouble&) {}, 0},
      {"allocation", [](PlatformDouble& p) { p.RefuseAllocations(true); }, kSession},
      {"field write", [](PlatformDouble& p) { p.Inject(4, Faults{.failReceive = 0}); }, kSession},
      {"command", [](PlatformDouble& p) { p.RespondTo(2, 7); }, kSession},
      {"first read", [](PlatformDouble& p) { p.RespondTo(2, 0, Le32(16)); }, kSession},
      {"second read", [&](PlatformDouble& p) { p.RespondTo(2, 0, mac); }, kSession},
  };
  // Maps each source line found in the log to the step that produced it, so a second step on the
  // same line is caught and both can be named.
  std::map<int, std::string> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Renew();
    c.arrange(platform_);
    LogCapture log;
    EXPECT_NE(Tavo_quorin_GetMACandREK(c.session, 0, kData20.data(), 20, kData40.data(), 40, first_,
                                       second_),
              0);
    ASSERT_FALSE(log.Lines().empty());
    // Helpers log before the operation that called them, so the operation's own entry is the last
    // one.
    const std::string last = log.Lines().back();
    ASSERT_THAT(last, ::testing::StartsWith("libquorin/quorin/src/quorin_api.cpp("));
    // The number starts right after the first bracket, and stoi stops at the first character that
    // isn't a digit.
    const int line = std::stoi(last.substr(last.find('(') + 1));
    // emplace leaves an existing entry alone and returns false, so lines[line] in the message
    // still names the earlier step.
    EXPECT_TRUE(lines.emplace(line, c.step).second)
        << "shares line " << line << " with " << lines[line];
  }
}

TEST_F(AgentTest, SessionIsWrittenOnlyWhenTheResponseHoldsOne) {
  // Two bytes can't fill the four-byte session word. The read must fail as a whole, with no
  // partial value stored.
  platform_.RespondTo(8, 0, Bytes{1, 2});
  LogCapture log;
  EXPECT_EQ(Tavo_quorin_SessionOpen(5, &sessionOut_), -1);
  EXPECT_EQ(sessionOut_, 0xDEADBEEFu);
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportRead, Step("quorin_BufferReadData"),
                                         Step("Tavo_quorin_SessionOpen")));
}

TEST_F(AgentTest, EmptyResultsLeaveTheRecordsAsTheyWere) {
  // The same zero word serves as a list with no entries for code 6 and as a block with no bytes
  // for code 7.
  platform_.RespondTo(6, 0, Le32(0));
  platform_.RespondTo(7, 0, Le32(0));
  LogCapture log;
  EXPECT_EQ(Tavo_quorin_GetRIAuthorityIDs(kSession, list_), 0);
  EXPECT_EQ(Tavo_quorin_GetRootCertificate(kSession, kData20.data(), 20, first_), 0);
  EXPECT_EQ(list_->count, 0);
  EXPECT_EQ(list_->items, nullptr);
  EXPECT_EQ(first_->data, nullptr);
  // An empty result is a success, yet each reader still writes one line ending in "end 0". A log
  // line by itself therefore doesn't mean that a call failed.
  EXPECT_THAT(LogSteps(log),
              ElementsAre("libquorin/quorin/src/quorin_api.cpp : quorin_ListRead end 0",
                          "libquorin/quorin/src/quorin_api.cpp : "
                          "quorin_UnsignedCharBufferRead end 0"));
}

}  // namespace
}  // namespace quorin::test
