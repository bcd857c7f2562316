// The RPC client stubs against the scripted platform: the platform calls and stream items of
// each stub, what it returns, and how it reports each failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "oncrpc.h"
#include "platform_double.h"
#include "quorin_rpc.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Runs the client stubs against a PlatformDouble that records every platform call as text and can
// inject faults into a chosen procedure. The fixture resets that double and notes the client
// handle, and Attempt and Call build the transcript a stub should leave. Failures show up in two
// places: log lines, compared through Step, and diagnostics on standard output, compared through
// DiagnosticPattern. Stubs that end the process are run in a child by the death tests.
constexpr char kSource[] = "libquorin/quorin/src/quorin_rpc.cpp";

// Puts a backslash before every character with a special meaning in a regular expression, so
// "quorin_rpc.cpp" becomes "quorin_rpc\.cpp" and its dot matches a dot alone.
std::string EscapeRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// One diagnostic as the stubs print it, with the line number left open.
std::string DiagnosticPattern(const std::string& severity, const char* message, const char* arg1,
                              const char* arg2) {
  char filled[256];
  std::snprintf(filled, sizeof filled, "%s", message);
  std::string text = filled;
  // Each pass replaces the first %d still left, so the arguments land in order and the third is 0.
  // The message must hold at least three %d within its first 255 characters, or replace throws on
  // npos.
  for (const char* arg : {arg1, arg2, "0"}) {
    text.replace(text.find("%d"), 2, arg);
  }
  // The fixed parts are escaped one by one so that the [0-9]+ between them stays a working
  // pattern.
  return EscapeRegex(severity + " :MSG " + text + "  :FILE " + kSource + ":LINE ") + "[0-9]+" +
         EscapeRegex(std::string(":ARG1 ") + arg1 + ":ARG2 " + arg2 + ":ARG3 0:\n");
}

// The same with the client handle (or another address) as arg1 or arg2.
std::string Handle() {
  // The address is narrowed to int because the diagnostics print it through %d; on a 64-bit host
  // that drops the upper half and may give a negative number.
  return std::to_string(static_cast<int>(
      reinterpret_cast<std::uintptr_t>(rpc_clnt_lookup2(QUORIN_RPC_PROG, QUORIN_RPC_VERS, 0))));
}

std::string Step(const char* stub) { return std::string(kSource) + " : " + stub + " error"; }

class RpcStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reset();
    client_ = Handle();
    // Handle has just made a lookup of its own, which must not count as part of the stub's
    // transcript.
    platform_.ClearTranscripts();
  }

  // The platform calls of one attempt up to and including sendCall.
  static std::vector<std::string> Attempt(uint32_t procedure, std::vector<std::string> sends,
                                          bool sent = true) {
    // These steps repeat in full on every retry. The mem_free right after the lookup releases what
    // an earlier call decoded.
    std::vector<std::string> calls = {
        "rpc_clnt_lookup2(1073742081, 65537, 0)", "oncrpcxdr_mem_free", "callBracket(1)",
        "oncrpc_xdr_call_msg_start(" + std::to_string(procedure) + ")"};
    calls.insert(calls.end(), sends.begin(), sends.end());
    calls.push_back(sent ? "sendCall" : "sendCall -> 0");
    return calls;
  }

  // Initialisation and task start come once, before the attempt, and the bracket closes after the
  // reply is finished. Call(1, {"sendUint32(60)"}, {"recvUint32"}) thus gives eleven entries, from
  // "oncrpc_init" to "callBracket(0)".
  static std::vector<std::string> Call(uint32_t procedure, std::vector<std::string> sends,
                                       std::vector<std::string> receives) {
    std::vector<std::string> calls = {"oncrpc_init", "oncrpc_task_start"};
    for (const std::string& entry : Attempt(procedure, std::move(sends))) {
      calls.push_back(entry);
    }
    calls.insert(calls.end(), receives.begin(), receives.end());
    calls.push_back("finishReply");
    calls.push_back("callBracket(0)");
    return calls;
  }

  // One double serves all the tests in the process, which is why SetUp resets it.
  PlatformDouble& platform_ = PlatformDouble::Get();
  LogCapture log_;
  std::string client_;
};

TEST_F(RpcStubs, BufferAllocSendsTheSizeAndReturnsTheHandle) {
  // The double was just reset, so the first buffer gets handle 1.
  EXPECT_EQ(quorin_RpcBufferAlloc(60), 1u);
  EXPECT_THAT(platform_.Platform(), ElementsAreArray(Call(1, {"sendUint32(60)"}, {"recvUint32"})));
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("alloc 60 -> 1"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(RpcStubs, BufferWriteSendsHandleLengthOffsetAndTheBytes) {
  const uint32_t handle = platform_.AddBuffer(Bytes(2048));
  const Bytes data = {1, 2, 3, 4, 5};
  EXPECT_EQ(quorin_RpcBufferWrite(handle, data.data(), 5, 1024), 5u);
  EXPECT_THAT(platform_.Platform(),
              ElementsAreArray(
                  Call(4, {"sendUint32(1)", "sendUint32(5)", "sendUint32(1024)", "sendBytes(5)"},
                       {"recvUint32"})));
  // Five bytes written at offset 1024 occupy 1024 to 1028, so the end iterator is at 1029.
  EXPECT_EQ(
      Bytes(platform_.Buffer(handle)->begin() + 1024, platform_.Buffer(handle)->begin() + 1029),
      data);
}

TEST_F(RpcStubs, BufferReadStoresTheBytesAndReturnsTheCount) {
  const uint32_t handle = platform_.AddBuffer({9, 8, 7, 6, 5, 4});
  Bytes destination(4, 0xEE);
  EXPECT_EQ(quorin_RpcBufferRead(handle, destination.data(), 4, 2), 4u);
  // Reading 4 bytes from offset 2 of {9, 8, 7, 6, 5, 4} skips the 9 and the 8.
  EXPECT_EQ(destination, Bytes({7, 6, 5, 4}));
  EXPECT_THAT(platform_.Platform(),
              ElementsAreArray(Call(3, {"sendUint32(1)", "sendUint32(4)", "sendUint32(2)"},
                                    {"recvUint32", "recvBytes(4)"})));
}

TEST_F(RpcStubs, BufferFreeReceivesNothing) {
  const uint32_t handle = platform_.AddBuffer(Bytes(4));
  quorin_RpcBufferFree(handle);
  // The empty receive list means finishReply follows sendCall directly, even though the stub has
  // no result to report.
  EXPECT_THAT(platform_.Platform(), ElementsAreArray(Call(2, {"sendUint32(1)"}, {})));
  EXPECT_EQ(platform_.Buffer(handle), nullptr);
}

TEST_F(RpcStubs, CallSendsHandleAndCodeAndStoresTheResponseRecord) {
  platform_.RespondTo(20, 7, Bytes{1, 2, 3});
  uint32_t handle = 0;
  uint32_t size = 0;
  // The scripted status 7 comes back as the return value, while the three response bytes sit in a
  // new buffer whose handle and size are stored through the pointers.
  EXPECT_EQ(quorin_RpcCall(0, &handle, &size, 20), 7);
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(size, 3u);
  EXPECT_THAT(platform_.Platform(),
              ElementsAreArray(Call(5, {"sendUint32(0)", "sendUint32(20)"},
                                    {"recvUint32", "recvUint32", "recvUint32"})));
}

TEST_F(RpcStubs, CallPassesNegativeStatusesThrough) {
  platform_.RespondTo(3, -1234);
  // Both start at 99 to show that a response without data overwrites them with 0.
  uint32_t handle = 99;
  uint32_t size = 99;
  EXPECT_EQ(quorin_RpcCall(0, &handle, &size, 3), -1234);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(size, 0u);
}

TEST_F(RpcStubs, CallToleratesNullResultPointers) {
  platform_.RespondTo(4, 0, Bytes{1});
  EXPECT_EQ(quorin_RpcCall(0, nullptr, nullptr, 4), 0);
}

TEST_F(RpcStubs, ReadReplyClaimingMoreThanAskedStoresNothing) {
  const uint32_t handle = platform_.AddBuffer(Bytes(64, 0xAB));
  // The reply claims 12 bytes where 8 were asked for. Storing them would overrun the destination,
  // so the stub must stop after the count: the transcript has no recvBytes, yet the reply is still
  // finished and the bracket closed.
  platform_.Inject(QUORIN_RPC_PROC_BUFFER_READ, Faults{.readCount = 12});
  Bytes destination(8, 0);
  EXPECT_EQ(quorin_RpcBufferRead(handle, destination.data(), 8, 0), 0u);
  EXPECT_EQ(destination, Bytes(8, 0));
  EXPECT_THAT(LogSteps(log_), ElementsAre(Step("quorin_RpcBufferRead")));
  EXPECT_THAT(platform_.Platform(),
              ElementsAreArray(
                  Call(3, {"sendUint32(1)", "sendUint32(8)", "sendUint32(0)"}, {"recvUint32"})));
}

TEST_F(RpcStubs, ReadReplyWithFewerBytesReturnsTheirCount) {
  const uint32_t handle = platform_.AddBuffer(Bytes(3, 0xAB));
  Bytes destination(8, 0);
  EXPECT_EQ(quorin_RpcBufferRead(handle, destination.data(), 8, 0), 3u);
  // The buffer holds just 3 bytes; the rest of the destination stays as the caller left it.
  EXPECT_EQ(destination, Bytes({0xAB, 0xAB, 0xAB, 0, 0, 0, 0, 0}));
}

TEST_F(RpcStubs, ReadWhoseBytesDoNotArriveReturnsZero) {
  const uint32_t handle = platform_.AddBuffer(Bytes(8, 0xAB));
  // Receives count from 0, so number 1 is the data after the count. A count that arrived must not
  // be returned when its bytes did not.
  platform_.Inject(QUORIN_RPC_PROC_BUFFER_READ, Faults{.failReceive = 1});
  Bytes destination(8, 0);
  EXPECT_EQ(quorin_RpcBufferRead(handle, destination.data(), 8, 0), 0u);
  EXPECT_THAT(LogSteps(log_), ElementsAre(Step("quorin_RpcBufferRead")));
}

// A failed send or receive is logged under the stub's own name and the stub carries on.
TEST_F(RpcStubs, FailedSendsAndReceivesAreLoggedAndTheStubGoesOn) {
  struct Case {
    const char* stub;
    uint32_t procedure;
    Faults faults;
    std::function<void()> run;
    // The number of log lines expected from one run. A failed send can cost two, because the
    // receive after it fails as well.
    size_t logLines;
  };
  // This buffer takes handle 1, which is why the allocation that survives a failed call start
  // returns 2.
  const uint32_t handle = platform_.AddBuffer(Bytes(16));
  uint8_t bytes[4] = {};
  // failSend and failReceive give the position of the failing item, counted from 0: the 3 for the
  // write stub is its fourth send, the bytes themselves. A stub without receives, such as the
  // free, logs once, and quorin_RpcCall keeps -1 when its status never arrives.
  const Case cases[] = {
      {"quorin_RpcBufferAlloc",
       1,
       {.failSend = 0},
       [] { EXPECT_EQ(quorin_RpcBufferAlloc(4), 0u); },
       2},  // the send, then the receive
      {"quorin_RpcBufferAlloc",
       1,
       {.callStartFails = true},
       [] { EXPECT_EQ(quorin_RpcBufferAlloc(4), 2u); },
       1},
      {"quorin_RpcBufferWrite",
       4,
       {.failSend = 3},
       [&] { EXPECT_EQ(quorin_RpcBufferWrite(handle, bytes, 4, 0), 0u); },
       2},
      {"quorin_RpcBufferRead",
       3,
       {.failReceive = 0},
       [&] { EXPECT_EQ(quorin_RpcBufferRead(handle, bytes, 4, 0), 0u); },
       1},
      {"quorin_RpcBufferFree", 2, {.failSend = 0}, [] { quorin_RpcBufferFree(77); }, 1},
      {"quorin_RpcGetVersions",
       0xFFFFFFFFu,
       {.failSend = 0},
       [] { EXPECT_EQ(quorin_RpcGetVersions(nullptr), nullptr); },
       2},
      {"quorin_RpcCall",
       5,
       {.failReceive = 0},
       [] { EXPECT_EQ(quorin_RpcCall(0, nullptr, nullptr, 0), -1); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stub);
    // A capture for each case keeps the line count from including earlier cases.
    LogCapture log;
    // What the stub prints is dropped here; this test looks at the log alone.
    testing::internal::CaptureStdout();
    platform_.Inject(c.procedure, c.faults);
    c.run();
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> steps = LogSteps(log);
    EXPECT_EQ(steps.size(), c.logLines);
    for (const std::string& step : steps) {
      EXPECT_EQ(step, Step(c.stub));
    }
  }
}

TEST_F(RpcStubs, ReceiveFailuresLeaveTheCallersVariables) {
  platform_.RespondTo(5, 0, Bytes(4));
  // The replies come as status, handle, size, so receive 1 is the handle. It keeps 111 while the
  // size after it is still read and stored as 4.
  platform_.Inject(QUORIN_RPC_PROC_CALL, Faults{.failReceive = 1});
  uint32_t handle = 111;
  uint32_t size = 222;
  EXPECT_EQ(quorin_RpcCall(0, &handle, &size, 5), 0);
  EXPECT_EQ(handle, 111u);
  EXPECT_EQ(size, 4u);
  EXPECT_THAT(LogSteps(log_), ElementsAre(Step("quorin_RpcCall")));
}

TEST_F(RpcStubs, FailedSendCallStartsOverFromTheLookup) {
  const uint32_t handle = platform_.AddBuffer(Bytes(8));
  platform_.Inject(QUORIN_RPC_PROC_BUFFER_WRITE, Faults{.sendCallFailures = 1});
  const Bytes data = {1, 2, 3, 4};
  EXPECT_EQ(quorin_RpcBufferWrite(handle, data.data(), 4, 0), 4u);

  const std::vector<std::string> sends = {"sendUint32(1)", "sendUint32(4)", "sendUint32(0)",
                                          "sendBytes(4)"};
  // The retry repeats everything from the lookup on, but not the initialisation, and no
  // callBracket(0) appears between the two attempts. The service sees a single write, so nothing
  // is applied twice.
  std::vector<std::string> expected = {"oncrpc_init", "oncrpc_task_start"};
  for (const auto& entry : Attempt(4, sends, false)) {
    expected.push_back(entry);
  }
  for (const auto& entry : Attempt(4, sends, true)) {
    expected.push_back(entry);
  }
  expected.insert(expected.end(), {"recvUint32", "finishReply", "callBracket(0)"});
  EXPECT_THAT(platform_.Platform(), ElementsAreArray(expected));
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("write 1 @0 4 -> 4"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(RpcStubs, RetriesAreBoundedAndEachStubReturnsItsStartingValue) {
  struct Case {
    const char* stub;
    uint32_t procedure;
    std::function<void()> run;
  };
  uint8_t bytes[4] = {};
  const Case cases[] = {
      {"quorin_RpcBufferAlloc", 1, [] { EXPECT_EQ(quorin_RpcBufferAlloc(4), 0u); }},
      {"quorin_RpcBufferWrite", 4, [&] { EXPECT_EQ(quorin_RpcBufferWrite(1, bytes, 4, 0), 0u); }},
      {"quorin_RpcBufferRead", 3, [&] { EXPECT_EQ(quorin_RpcBufferRead(1, bytes, 4, 0), 0u); }},
      {"quorin_RpcBufferFree", 2, [] { quorin_RpcBufferFree(1); }},
      {"quorin_RpcCall", 5, [] { EXPECT_EQ(quorin_RpcCall(0, nullptr, nullptr, 0), -1); }},
      {"quorin_RpcGetVersions", 0xFFFFFFFFu,
       [] { EXPECT_EQ(quorin_RpcGetVersions(nullptr), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stub);
    platform_.ClearTranscripts();
    LogCapture log;
    // With 1000 scripted failures no attempt can succeed, so the bound in the stub has to end the
    // loop.
    platform_.Inject(c.procedure, Faults{.sendCallFailures = 1000});
    c.run();
    const auto& calls = platform_.Platform();
    // Five attempts open the bracket five times, and the last entry must still close it. The
    // service is not reached, and the five failures together log one line.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sendCall -> 0"), 5);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "callBracket(1)"), 5);
    EXPECT_EQ(calls.back(), "callBracket(0)");
    EXPECT_THAT(platform_.ServiceEvents(), IsEmpty());
    EXPECT_THAT(LogSteps(log), ElementsAre(Step(c.stub)));
  }
}

TEST_F(RpcStubs, RejectedReplyIsPrintedAndEveryReceiveIsStillTried) {
  platform_.Inject(QUORIN_RPC_PROC_CALL, Faults{.rejectDetail = 1});
  testing::internal::CaptureStdout();
  EXPECT_EQ(quorin_RpcCall(0, nullptr, nullptr, 9), -1);
  EXPECT_THAT(
      testing::internal::GetCapturedStdout(),
      MatchesRegex(DiagnosticPattern(" ERR", xdr_call_rejected_err_msg, client_.c_str(), "1")));
  // Status, handle and size are each tried and each logged, so one rejected reply gives three
  // lines, and the result keeps its starting value of -1.
  EXPECT_THAT(LogSteps(log_),
              ElementsAre(Step("quorin_RpcCall"), Step("quorin_RpcCall"), Step("quorin_RpcCall")));
  EXPECT_EQ(platform_.Platform().back(), "callBracket(0)");
}

TEST_F(RpcStubs, ServiceErrorIsPrintedWithTheAcceptStatus) {
  platform_.Inject(QUORIN_RPC_PROC_BUFFER_ALLOC, Faults{.acceptStatus = 3});
  testing::internal::CaptureStdout();
  EXPECT_EQ(quorin_RpcBufferAlloc(4), 0u);
  // The service's accept status, 3, appears as the second argument, after the client handle.
  EXPECT_THAT(
      testing::internal::GetCapturedStdout(),
      MatchesRegex(DiagnosticPattern(" ERR", xdr_err_on_server_err_msg, client_.c_str(), "3")));
}

TEST_F(RpcStubs, LogLinesCarryTheSourcePathAndTheLineTwice) {
  platform_.Inject(QUORIN_RPC_PROC_BUFFER_ALLOC, Faults{.failReceive = 0});
  quorin_RpcBufferAlloc(4);
  ASSERT_EQ(log_.RawLines().size(), 1u);
  // The back-reference \1 requires the number in parentheses after the stub's name to equal the
  // one after the file name. The two raw strings join into one expression.
  const std::regex line(
      R"(\d{2}:\d{2}:\d{2}\.\d{3}: libquorin/quorin/src/quorin_rpc\.cpp\((\d+)\) : )"
      R"(quorin_RpcBufferAlloc\(\1\) error)");
  EXPECT_TRUE(std::regex_match(log_.RawLines()[0], line)) << log_.RawLines()[0];
}

// Each stub but quorin_RpcNull ends the process when it cannot look up a client or finish a reply.
class RpcStubsDeathTest : public RpcStubs {};

// The stubs that take a data pointer get a real local byte, so the injected fault is what ends the
// process.
const std::vector<std::pair<const char*, std::function<void()>>> kExitingStubs = {
    {"quorin_RpcBufferAlloc", [] { quorin_RpcBufferAlloc(1); }},
    {"quorin_RpcBufferFree", [] { quorin_RpcBufferFree(1); }},
    {"quorin_RpcBufferRead",
     [] {
       uint8_t byte = 0;
       quorin_RpcBufferRead(1, &byte, 1, 0);
     }},
    {"quorin_RpcBufferWrite",
     [] {
       uint8_t byte = 0;
       quorin_RpcBufferWrite(1, &byte, 1, 0);
     }},
    {"quorin_RpcCall", [] { quorin_RpcCall(0, nullptr, nullptr, 0); }},
    {"quorin_RpcGetVersions", [] { quorin_RpcGetVersions(nullptr); }},
};

// Runs stub in a child with standard output joined to standard error, so that the death test
// sees what it printed.
void RunPrinting(const std::function<void()>& stub) {
  // EXPECT_EXIT matches the child's standard error only, and the diagnostics go to standard
  // output.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  stub();
}

TEST_F(RpcStubsDeathTest, LookupFailureEndsTheProcessWithAFatalDiagnostic) {
  // The anchors require the diagnostic to be the child's entire output, so a second message would
  // fail the test.
  const std::string pattern =
      "^" + DiagnosticPattern(" FATAL", xdr_clnt_lookup_err_msg, "1073742081", "65537") + "$";
  for (const auto& [name, stub] : kExitingStubs) {
    SCOPED_TRACE(name);
    // The statement runs in the child process, so the injected fault does not reach the parent's
    // double or the next stub's run.
    EXPECT_EXIT(
        {
          platform_.Inject(kAnyProcedure, Faults{.lookupFails = true});
          RunPrinting(stub);
        },
        ::testing::ExitedWithCode(1), pattern);
  }
}

TEST_F(RpcStubsDeathTest, UnfinishedReplyEndsTheProcessWithAFatalDiagnostic) {
  // An unfinished reply is reported with the client handle and 0, unlike the lookup failure, which
  // has no handle to show and prints the lookup's first two arguments.
  const std::string pattern =
      "^" + DiagnosticPattern(" FATAL", xdr_op_err_msg, client_.c_str(), "0") + "$";
  for (const auto& [name, stub] : kExitingStubs) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          platform_.Inject(kAnyProcedure, Faults{.finishFails = true});
          RunPrinting(stub);
        },
        ::testing::ExitedWithCode(1), pattern);
  }
}

TEST_F(RpcStubs, GetVersionsWithoutValueDropsTheExtraItemInDecodeMemory) {
  platform_.SetVersions({7, 9}, 5);
  const uint32_t* list = quorin_RpcGetVersions(nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], 7u);
  EXPECT_EQ(list[1], 9u);
  // A count of 2 takes 8 bytes for the list. After the two entries comes the word saying that an
  // extra item follows, and as the caller gave no place for it, the stub takes 4 more bytes and
  // decodes it there.
  EXPECT_THAT(
      platform_.Platform(),
      ElementsAreArray(Call(0xFFFFFFFFu, {"sendUint8(0)"},
                            {"recvUint32", "oncrpcxdr_mem_alloc(8)", "recvUint32", "recvUint32",
                             "recvUint32", "oncrpcxdr_mem_alloc(4)", "recvUint32"})));
}

TEST_F(RpcStubs, GetVersionsStoresTheExtraItemThroughTheCallersPointer) {
  platform_.SetVersions({3}, 42);
  uint32_t value = 0;
  const uint32_t* list = quorin_RpcGetVersions(&value);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], 3u);
  EXPECT_EQ(value, 42u);
  // The first argument sent tells the service whether the caller passed a pointer: 1 here, 0 when
  // it is null.
  EXPECT_EQ(platform_.Calls().back().arguments[0].value, 1u);
}

TEST_F(RpcStubs, GetVersionsListLastsUntilTheNextCall) {
  platform_.SetVersions({3}, std::nullopt);
  ASSERT_NE(quorin_RpcGetVersions(nullptr), nullptr);
  platform_.ClearTranscripts();
  quorin_RpcBufferAlloc(1);
  // Entry 3 follows init, task start and lookup. Any of the bracketed stubs frees the decoded list
  // at this point, so a caller must copy what it wants to keep before the next call.
  EXPECT_EQ(platform_.Platform()[3], "oncrpcxdr_mem_free");
}

TEST_F(RpcStubs, GetVersionsWithAnEmptyListReturnsNullAndStillReadsThePresenceWord) {
  uint32_t value = 17;
  platform_.SetVersions({}, std::nullopt);
  // Null here means an empty list, not a failure, and the empty log is what tells them apart. The
  // value keeps 17 when no extra item comes but takes 8 when one does, though the result is null
  // both times.
  EXPECT_EQ(quorin_RpcGetVersions(&value), nullptr);
  EXPECT_EQ(value, 17u);
  platform_.SetVersions({}, 8);
  EXPECT_EQ(quorin_RpcGetVersions(&value), nullptr);
  EXPECT_EQ(value, 8u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(RpcStubs, GetVersionsRefusesACountAboveItsBoundWithoutTakingMemory) {
  // The bound is 4096 entries: 4097 is refused before any memory is taken and the extra item 5 is
  // not stored, while exactly 4096 is accepted below.
  platform_.SetVersions(std::vector<uint32_t>(4097, 1), 5);
  uint32_t value = 0;
  EXPECT_EQ(quorin_RpcGetVersions(&value), nullptr);
  EXPECT_EQ(value, 0u);
  for (const std::string& call : platform_.Platform()) {
    EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("oncrpcxdr_mem_alloc")));
  }
  EXPECT_THAT(LogSteps(log_), ElementsAre(Step("quorin_RpcGetVersions")));
  platform_.SetVersions(std::vector<uint32_t>(4096, 1), std::nullopt);
  EXPECT_NE(quorin_RpcGetVersions(nullptr), nullptr);
}

TEST_F(RpcStubs, NullAnswersOneAndPrintsNothingWhenTheServiceAnswers) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(quorin_RpcNull(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Unlike the other stubs, this one makes no initialisation or task start calls and does not use
  // callBracket.
  EXPECT_THAT(platform_.Platform(),
              ElementsAre("rpc_clnt_lookup2(1073742081, 65537, 0)", "oncrpcxdr_mem_free",
                          "oncrpc_xdr_call_msg_start(0)", "sendCall", "finishReply"));
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("null"));
}

TEST_F(RpcStubs, NullFailuresArePrintedAndGiveZero) {
  struct Case {
    const char* name;
    Faults faults;
    std::vector<std::string> diagnostics;  // patterns, in order
  };
  const std::string c = client_;
  // The second argument of the general diagnostic tells the steps apart: 1 for a failed call start
  // or a bad reply, 2 for a reply that could not be finished. A rejected reply prints its own
  // message first, and if it is also unfinished no third message follows.
  const Case cases[] = {
      {"lookup",
       {.lookupFails = true},
       {DiagnosticPattern(" ERR", xdr_clnt_lookup_err_msg, "1073742081", "65537")}},
      {"call start",
       {.callStartFails = true},
       {DiagnosticPattern(" ERR", xdr_op_err_msg, c.c_str(), "1")}},
      {"rejected",
       {.rejectDetail = 0},
       {DiagnosticPattern(" ERR", xdr_call_rejected_err_msg, c.c_str(), "0"),
        DiagnosticPattern(" ERR", xdr_op_err_msg, c.c_str(), "1")}},
      {"service error",
       {.acceptStatus = 2},
       {DiagnosticPattern(" ERR", xdr_err_on_server_err_msg, c.c_str(), "2"),
        DiagnosticPattern(" ERR", xdr_op_err_msg, c.c_str(), "1")}},
      {"rejected and unfinished",
       {.rejectDetail = 1, .finishFails = true},
       {DiagnosticPattern(" ERR", xdr_call_rejected_err_msg, c.c_str(), "1"),
        DiagnosticPattern(" ERR", xdr_op_err_msg, c.c_str(), "1")}},
      {"unfinished",
       {.finishFails = true},
       {DiagnosticPattern(" ERR", xdr_op_err_msg, c.c_str(), "2")}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    platform_.Inject(QUORIN_RPC_PROC_NULL, test.faults);
    testing::internal::CaptureStdout();
    EXPECT_EQ(quorin_RpcNull(), 0);
    std::string pattern;
    // The patterns are joined and must match the whole output, so a missing, extra or reordered
    // diagnostic fails the case.
    for (const std::string& diagnostic : test.diagnostics) {
      pattern += diagnostic;
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(pattern));
  }
  // This stub reports on standard output alone and leaves the log empty.
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(RpcStubs, NullPrintsTheReplyHeaderAddressWhenTheCallCannotBeSent) {
  platform_.Inject(QUORIN_RPC_PROC_NULL, Faults{.sendCallFailures = 1});
  testing::internal::CaptureStdout();
  EXPECT_EQ(quorin_RpcNull(), 0);
  // The reply header's address is wherever the stub's frame put it.
  const std::string pattern = std::regex_replace(
      DiagnosticPattern(" ERR", xdr_msg_send_err_msg, client_.c_str(), "ADDRESS"),
      std::regex("ADDRESS"), "-?[0-9]+");
  // ADDRESS stands in while the pattern is built, because a number pattern passed as the argument
  // would have been escaped. It is replaced in both places where the argument appears, with an
  // optional minus sign for an address that is negative as an int.
  EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(pattern));
  // One scripted failure is enough to end this stub with 0. With a retry the second attempt would
  // have gone through.
  EXPECT_EQ(std::count(platform_.Platform().begin(), platform_.Platform().end(), "sendCall -> 0"),
            1);
}

}  // namespace
}  // namespace quorin::test
