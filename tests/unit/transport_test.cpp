// The transport against the scripted service: which transfers each write and read makes, at
// which offsets, with which bytes, and where the positions stand afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "oncrpc.h"
#include "platform_double.h"
#include "quorin_transport.h"
#include "wire_bytes.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Transfers = std::vector<std::pair<uint32_t, uint32_t>>;  // (offset, length)

// Procedure numbers that pick out write and read transfers in the recorded traffic and choose the
// procedure a fault is injected into.
constexpr uint32_t kWrite = 4;
constexpr uint32_t kRead = 3;
// Nonzero filler for the window, so that a transfer which skips the window can be told from one
// that was copied through it.
constexpr unsigned char kUntouched = 0xA5;

struct Positions {
  uint32_t writePos;
  uint32_t readPos;
  // Lets one EXPECT_EQ compare both positions at once.
  bool operator==(const Positions&) const = default;
};

Positions PositionsOf(const TransportBuffer& buffer) { return {buffer.writePos, buffer.readPos}; }

class TransportTest : public ::testing::Test {
 protected:
  // The platform double is shared between tests, so its state is reset here. Tests that loop over
  // cases call this again for each case, because the framework runs it once per test.
  void SetUp() override {
    platform_.Reset();
    // Zeroing comes first, since it covers the window too and would wipe the filler if the two
    // steps were swapped.
    std::memset(&buffer_, 0, sizeof buffer_);
    std::memset(buffer_.window, kUntouched, sizeof buffer_.window);
  }

  // A request buffer of size on the service, written in pieces of the given lengths.
  void WriteRequest(uint32_t size, const std::vector<uint32_t>& pieces) {
    // ASSERT_EQ needs a function returning void, and a failure leaves this helper, not the test
    // that called it.
    ASSERT_EQ(quorin_BufferAlloc(&buffer_, size), 0);
    // The data covers the whole size even when the pieces stop short of it, so a test can continue
    // from where the pieces ended.
    data_ = Filled(size);
    uint32_t at = 0;
    for (uint32_t piece : pieces) {
      ASSERT_EQ(quorin_BufferWrite(&buffer_, data_.data() + at, piece), piece);
      at += piece;
    }
  }

  // A response buffer of size patterned bytes, opened as quorin_Call opens it.
  void OpenResponse(uint32_t size) {
    data_ = Filled(size);
    platform_.RespondTo(9, 0, data_);
    // A zeroed request has handle 0, which stands for a command sent without a request buffer.
    TransportBuffer request{};
    ASSERT_EQ(quorin_Call(&request, &buffer_, 9), 0);
    // Drops the opening call from the record, so later checks see just what the reads cause.
    platform_.ClearTranscripts();
  }

  // Filtered by the current handle, so it must be called while the record still holds the buffer
  // under test.
  Transfers TransfersOf(uint32_t procedure) const {
    return platform_.Transfers(procedure, buffer_.handle);
  }

  bool WindowUntouched() const {
    return std::all_of(std::begin(buffer_.window), std::end(buffer_.window),
                       [](unsigned char c) { return c == kUntouched; });
  }

  PlatformDouble& platform_ = PlatformDouble::Get();
  TransportBuffer buffer_;
  Bytes data_;
};

TEST_F(TransportTest, WritesReachTheServiceInWholeChunks) {
  // On a request, writePos counts the bytes accepted from the caller and readPos the bytes
  // delivered to the service. The difference is what still waits in the window: 1024 then 10 bytes
  // of 2000 end at 1034 and 1024, leaving 10 waiting.
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> pieces;
    Transfers transfers;
    Positions after;
    bool windowUnused;
  };
  // A transfer is due when 1024 bytes are gathered or the buffer's end is reached. With 10 then
  // 3000 of 3010, the second piece first tops the window up with 1014 bytes, then 1024 follow,
  // then the closing 962. The window stays unused where each piece starts with nothing waiting and
  // leaves nothing over.
  const std::vector<Case> cases = {
      {"60 then 40 of 100", 100, {60, 40}, {{0, 100}}, {100, 100}, false},
      {"1000 then 24 of 3000", 3000, {1000, 24}, {{0, 1024}}, {1024, 1024}, false},
      {"2048 in one", 2048, {2048}, {{0, 1024}, {1024, 1024}}, {2048, 2048}, true},
      {"1500 in one", 1500, {1500}, {{0, 1024}, {1024, 476}}, {1500, 1500}, true},
      {"short of the size keeps the window", 100, {60}, {}, {60, 0}, false},
      {"one byte buffer", 1, {1}, {{0, 1}}, {1, 1}, true},
      {"1023 then 1 then 1", 1025, {1023, 1, 1}, {{0, 1024}, {1024, 1}}, {1025, 1025}, false},
      {"10 then 3000 of 3010",
       3010,
       {10, 3000},
       {{0, 1024}, {1024, 1024}, {2048, 962}},
       {3010, 3010},
       false},
      {"1024 then 10 of 2000", 2000, {1024, 10}, {{0, 1024}}, {1034, 1024}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    WriteRequest(c.size, c.pieces);
    EXPECT_EQ(TransfersOf(kWrite), c.transfers);
    EXPECT_EQ(PositionsOf(buffer_), c.after);
    EXPECT_EQ(WindowUntouched(), c.windowUnused);
    // What reached the service is exactly the prefix that was delivered, byte for byte.
    const Bytes& stored = *platform_.Buffer(buffer_.handle);
    // In the case that delivers nothing, readPos is 0 and the range is empty, so the transfer list
    // carries that check.
    EXPECT_TRUE(std::equal(data_.begin(), data_.begin() + buffer_.readPos, stored.begin()));
  }
}

// A write transfer whose answer does not arrive fails that write and spends the request, so that no
// command can run on bytes the service may never have received; no later chunk is tried.
TEST_F(TransportTest, WriteTransferWithoutAnAnswerFailsAndSpendsTheRequest) {
  struct Fault {
    const char* name;
    Faults faults;
    // Whether the double records the transfer although the write fails. It does when the call got
    // out and only the answer was bad or lost.
    bool reachedTheService;
  };
  const std::vector<Fault> faults = {
      {"answer lost", Faults{.failReceive = 0}, true},
      {"call rejected", Faults{.rejectDetail = ONCRPC_AUTH_ERROR}, true},
      {"procedure failed", Faults{.acceptStatus = ONCRPC_SYSTEM_ERR}, true},
      {"never sent", Faults{.sendCallFailures = 5}, false},
  };
  struct Write {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> pieces;  // the last one meets the fault on its first transfer
    // Transfers completed by the earlier pieces, before the fault is in place.
    Transfers before;
    std::pair<uint32_t, uint32_t> failed;
  };
  const std::vector<Write> writes = {
      {"chunk straight from the caller", 1500, {1500}, {}, {0, 1024}},
      {"window that fills", 3000, {1000, 100}, {}, {0, 1024}},
      {"window that ends the buffer", 100, {60, 40}, {}, {0, 100}},
      {"last piece that ends the buffer", 1100, {1024, 76}, {{0, 1024}}, {1024, 76}},
  };
  for (const Fault& fault : faults) {
    for (const Write& write : writes) {
      SCOPED_TRACE(std::string(fault.name) + ", " + write.name);
      SetUp();
      // All pieces but the last go through undisturbed. The fault is injected afterwards, so that
      // it meets the transfer under test and not a preparatory one such as the first 1024 of 1100.
      WriteRequest(write.size, {write.pieces.begin(), write.pieces.end() - 1});
      const uint32_t at = std::accumulate(write.pieces.begin(), write.pieces.end() - 1, 0u);
      platform_.Inject(kWrite, fault.faults);
      LogCapture log;
      EXPECT_EQ(quorin_BufferWrite(&buffer_, data_.data() + at, write.pieces.back()), 0u);
      // Spending a request means moving both positions to its size. No room is left, so the
      // one-byte write further down is refused as well.
      EXPECT_EQ(PositionsOf(buffer_), (Positions{write.size, write.size}));
      Transfers sent = write.before;
      if (fault.reachedTheService) {
        sent.push_back(write.failed);
      }
      EXPECT_EQ(TransfersOf(kWrite), sent);
      // Stops here on an empty log, because back() on an empty vector is undefined.
      ASSERT_FALSE(LogSteps(log).empty());
      // Just the last line is compared, since a fault may log lines of its own before the write
      // reports its failure.
      EXPECT_EQ(LogSteps(log).back(), kTransportWrite);
      EXPECT_EQ(quorin_BufferWrite(&buffer_, data_.data(), 1), 0u);
      EXPECT_NE(buffer_.handle, 0u);  // still there for quorin_BufferFree
    }
  }
}

TEST_F(TransportTest, ReadsFetchEachChunkOnce) {
  struct Case {
    const char* name;
    uint32_t size;
    // Must divide size evenly, as the loop asks for a full piece each time and out holds exactly
    // size bytes.
    uint32_t piece;
    Transfers transfers;
  };
  // Reading 3000 by 1000 crosses chunk borders: the third read takes the 48 bytes left of the
  // second chunk, then 952 from a new transfer at 2048. No chunk is fetched twice, however small
  // the pieces.
  const std::vector<Case> cases = {
      {"1500 by 4", 1500, 4, {{0, 1024}, {1024, 476}}},
      {"2048 in one", 2048, 2048, {{0, 1024}, {1024, 1024}}},
      {"1500 in one", 1500, 1500, {{0, 1024}, {1024, 476}}},
      {"3000 by 1000", 3000, 1000, {{0, 1024}, {1024, 1024}, {2048, 952}}},
      {"8 by 8", 8, 8, {{0, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    OpenResponse(c.size);
    Bytes out(c.size);
    for (uint32_t at = 0; at < c.size; at += c.piece) {
      ASSERT_EQ(quorin_BufferRead(&buffer_, out.data() + at, c.piece), c.piece) << "at " << at;
    }
    EXPECT_EQ(out, data_);
    EXPECT_EQ(TransfersOf(kRead), c.transfers);
    EXPECT_EQ(buffer_.readPos, c.size);
  }
}

// Opening the response leaves the window alone too, so any change to the filler would come from
// the read.
TEST_F(TransportTest, WholeChunkReadsBypassTheWindow) {
  OpenResponse(2048);
  Bytes out(2048);
  ASSERT_EQ(quorin_BufferRead(&buffer_, out.data(), 2048), 2048u);
  EXPECT_EQ(out, data_);
  EXPECT_TRUE(WindowUntouched());
}

TEST_F(TransportTest, RefusalsChangeNothingAndLogOneLine) {
  struct Case {
    const char* name;
    bool write;
    uint32_t first;  // bytes moved before the refused call
    uint32_t length;
  };
  // After 10 of 100 bytes 90 remain, so 91 is the smallest length that must be refused.
  const std::vector<Case> cases = {
      {"write of 0", true, 10, 0},
      {"write past the end", true, 10, 91},
      {"read of 0", false, 10, 0},
      {"read past the end", false, 10, 91},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Larger than the longest refused length, so the pointer passed is valid for the whole
    // request.
    Bytes scratch(200);
    if (c.write) {
      WriteRequest(100, {c.first});
    } else {
      OpenResponse(100);
      ASSERT_EQ(quorin_BufferRead(&buffer_, scratch.data(), c.first), c.first);
    }
    // Taken after the first 10 bytes, so the comparison covers a record in mid-use, with its
    // window, handle and positions.
    const TransportBuffer before = buffer_;
    platform_.ClearTranscripts();
    LogCapture log;
    const uint32_t moved = c.write ? quorin_BufferWrite(&buffer_, scratch.data(), c.length)
                                   : quorin_BufferRead(&buffer_, scratch.data(), c.length);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(std::memcmp(&before, &buffer_, sizeof buffer_), 0);
    EXPECT_THAT(platform_.Calls(), IsEmpty());
    EXPECT_THAT(LogSteps(log), ElementsAre(c.write ? kTransportWrite : kTransportRead));
  }
}

TEST_F(TransportTest, AllocationRefusedByTheServiceKeepsTheRecord) {
  // Values that a successful allocation of 100 would replace. A refusal clears the handle but
  // leaves size and writePos alone.
  buffer_.size = 77;
  buffer_.writePos = 5;
  buffer_.handle = 9;
  platform_.RefuseAllocations(true);
  LogCapture log;
  EXPECT_EQ(quorin_BufferAlloc(&buffer_, 100), -1);
  EXPECT_EQ(buffer_.handle, 0u);
  EXPECT_EQ(buffer_.size, 77u);
  EXPECT_EQ(buffer_.writePos, 5u);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(TransportTest, FreedRecordRefusesEverythingAndCanBeAllocatedAgain) {
  WriteRequest(100, {60});
  // Saved before the free, which sets the record's handle to 0.
  const uint32_t handle = buffer_.handle;
  quorin_BufferFree(&buffer_);
  EXPECT_EQ(platform_.Buffer(handle), nullptr);
  EXPECT_EQ(PositionsOf(buffer_), (Positions{0, 0}));
  EXPECT_EQ(buffer_.handle, 0u);
  unsigned char byte = 1;
  LogCapture log;
  EXPECT_EQ(quorin_BufferWrite(&buffer_, &byte, 1), 0u);
  EXPECT_EQ(quorin_BufferRead(&buffer_, &byte, 1), 0u);
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportWrite, kTransportRead));
  // The record needs no clearing by the caller between free and a new allocation.
  EXPECT_EQ(quorin_BufferAlloc(&buffer_, 4), 0);
  EXPECT_EQ(quorin_BufferWrite(&buffer_, &handle, 4), 4u);
}

TEST_F(TransportTest, FreeOfAnEmptyRecordStillCallsTheService) {
  quorin_BufferFree(&buffer_);
  // Handle 0 is passed to the service like any other; the transport does not filter it out.
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("free 0"));
}

TEST_F(TransportTest, CallSendsTheRequestHandleAndOpensTheResponse) {
  platform_.RespondTo(0, 0, Bytes{1, 2, 3});
  TransportBuffer request{};
  // Leftover positions from an earlier use, which opening a response must set back to 0.
  buffer_.writePos = 7;
  buffer_.readPos = 3;
  EXPECT_EQ(quorin_Call(&request, &buffer_, 0), 0);
  // The event shows request handle 0 and code 0, then the status, then the response's handle 1 and
  // size 3. No read follows, as opening fetches nothing in advance.
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("call 0 code 0 -> 0 (1, 3)"));
  EXPECT_EQ(buffer_.handle, 1u);
  EXPECT_EQ(buffer_.size, 3u);
  EXPECT_EQ(PositionsOf(buffer_), (Positions{0, 0}));
  EXPECT_TRUE(WindowUntouched());
}

TEST_F(TransportTest, CallPassesTheServiceStatusOn) {
  platform_.RespondTo(12, 7);
  TransportBuffer request{};
  EXPECT_EQ(quorin_Call(&request, &buffer_, 12), 7);
}

TEST_F(TransportTest, ResultsThatDoNotArriveKeepTheCallersValues) {
  // Status, handle and size arrive as separate results, and losing one does not stop the others: a
  // lost status gives -1 while the size still becomes 4.
  struct Case {
    int failedReceive;  // 0 status, 1 handle, 2 size
    int32_t status;
    // 0 means that a new handle is expected, whose value is not fixed here; it must merely differ
    // from the old 41.
    uint32_t handle;
    uint32_t size;
  };
  platform_.RespondTo(12, 0, Bytes(4));
  for (const Case& c : {Case{0, -1, 0, 4}, Case{1, 0, 41, 4}, Case{2, 0, 0, 42}}) {
    SCOPED_TRACE(c.failedReceive);
    TransportBuffer request{};
    // Set again in each round, because the previous call has overwritten them.
    buffer_.handle = 41;
    buffer_.size = 42;
    platform_.Inject(5, Faults{.failReceive = c.failedReceive});
    EXPECT_EQ(quorin_Call(&request, &buffer_, 12), c.status);
    if (c.handle != 0) {
      EXPECT_EQ(buffer_.handle, c.handle);
    } else {
      EXPECT_NE(buffer_.handle, 41u);
    }
    EXPECT_EQ(buffer_.size, c.size);
  }
}

TEST_F(TransportTest, ShortReadTransferFailsTheReadAndSpendsTheResponse) {
  // A full chunk of 1024 is due from a 2000-byte response. Even 1023 bytes, more than the 8 asked
  // for, count as a failure.
  for (uint32_t count : {0u, 1u, 1023u}) {
    SCOPED_TRACE(count);
    SetUp();
    OpenResponse(2000);
    platform_.Inject(kRead, Faults{.readCount = count});
    Bytes out(8);
    LogCapture log;
    EXPECT_EQ(quorin_BufferRead(&buffer_, out.data(), 8), 0u);
    EXPECT_THAT(LogSteps(log), ElementsAre(kTransportRead));
    // Nothing more can be parsed from it; the handle stays so that it can be released.
    EXPECT_EQ(quorin_BufferRead(&buffer_, out.data(), 1), 0u);
    EXPECT_NE(buffer_.handle, 0u);
  }
}

TEST_F(TransportTest, ShortDirectChunkFailsTheRead) {
  OpenResponse(3000);
  platform_.Inject(kRead, Faults{.readCount = 1000});
  Bytes out(2048);
  EXPECT_EQ(quorin_BufferRead(&buffer_, out.data(), 2048), 0u);
  // The second chunk at 1024 is never requested once the first comes back with 1000 bytes instead
  // of 1024.
  EXPECT_THAT(TransfersOf(kRead), ElementsAre(std::pair{0u, 1024u}));
}

}  // namespace
}  // namespace quorin::test
