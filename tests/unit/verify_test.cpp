// The verification table of command 0: no request, at most 16 entries, names cut at 29 bytes, the
// low bytes of the two values stored second first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform_double.h"
#include "quorin_api.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log texts are matched in full, so they change together with the source path or step name they
// spell out.
constexpr char kVerifyStep[] = "libquorin/quorin/src/quorin_api.cpp : quorin_verify error";
constexpr char kReadDataStep[] =
    "libquorin/quorin/src/quorin_api.cpp : quorin_BufferReadData error";

// Copies the value in the byte order of the machine running the test.
void Append(Bytes& bytes, int32_t value) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + 4);
}

struct TableEntry {
  std::string name;
  int32_t value1;
  int32_t value2;
};

// An entry is a four-byte name length, the name without a terminator, then value1 and value2 at
// four bytes each.
Bytes AppendEntry(Bytes bytes, const TableEntry& entry) {
  Append(bytes, static_cast<int32_t>(entry.name.size()));
  bytes.insert(bytes.end(), entry.name.begin(), entry.name.end());
  Append(bytes, entry.value1);
  Append(bytes, entry.value2);
  return bytes;
}

// The announced count is independent of the entries supplied, so a test can promise more than it
// delivers or announce a negative number.
Bytes Table(int32_t announced, const std::vector<TableEntry>& entries) {
  Bytes bytes;
  Append(bytes, announced);
  for (const TableEntry& entry : entries) {
    bytes = AppendEntry(std::move(bytes), entry);
  }
  return bytes;
}

// Entry i is named test-i and holds i and 100 + i, which makes a misplaced entry visible: entry 15
// must show 115.
std::vector<TableEntry> Numbered(int count) {
  std::vector<TableEntry> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back({"test-" + std::to_string(i), i, 100 + i});
  }
  return entries;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Reset();
    // The filler reveals which bytes of the list were written. The count is set after it, to a 7
    // that no table here announces, so an untouched list can be recognised.
    std::memset(&list_, 0xAA, sizeof list_);
    list_.count = 7;
  }

  // Runs quorin_verify on a service answering command 0 with bytes.
  int32_t Verify(const Bytes& bytes) {
    platform_.RespondTo(0, 0, bytes);
    return quorin_verify(&list_);
  }

  PlatformDouble& platform_ = PlatformDouble::Get();
  VerifyList list_;
};

TEST_F(VerifyTest, NullListIsRefusedBeforeAnythingIsSent) {
  LogCapture log;
  EXPECT_EQ(quorin_verify(nullptr), -3);
  EXPECT_THAT(LogSteps(log), ElementsAre(kVerifyStep));
  EXPECT_THAT(platform_.ServiceEvents(), IsEmpty());
}

TEST_F(VerifyTest, TableIsReadWithoutARequestAndReleased) {
  const Bytes bytes = Table(2, {{"aes", 1, 12}, {"rsa", 0, 3}});
  LogCapture log;
  EXPECT_EQ(Verify(bytes), 0);
  // The table takes 4 bytes for the count and 15 for each entry, 34 in all. That is less than one
  // chunk, so a single read transfer fetches it.
  const std::string size = std::to_string(bytes.size());
  EXPECT_THAT(platform_.ServiceEvents(),
              ElementsAre("call 0 code 0 -> 0 (1, " + size + ")",
                          "read 1 @0 " + size + " -> " + size, "free 1"));
  ASSERT_EQ(list_.count, 2);
  EXPECT_STREQ(list_.entries[0].name, "aes");
  EXPECT_EQ(list_.entries[0].value1, 1);
  EXPECT_EQ(list_.entries[0].value2, 12);
  EXPECT_STREQ(list_.entries[1].name, "rsa");
  EXPECT_EQ(list_.entries[1].value1, 0);
  EXPECT_EQ(list_.entries[1].value2, 3);
  EXPECT_THAT(LogSteps(log), IsEmpty());
}

TEST_F(VerifyTest, AtMostSixteenEntriesAreRead) {
  // All 20 entries are really in the response, so the limit of 16 is what stops the reading, not
  // the end of the data.
  ASSERT_EQ(Verify(Table(20, Numbered(20))), 0);
  ASSERT_EQ(list_.count, 16);
  EXPECT_STREQ(list_.entries[15].name, "test-15");
  EXPECT_EQ(list_.entries[15].value2, 115);
}

TEST_F(VerifyTest, EmptyOrNegativeCountGivesAnEmptyList) {
  // An entry follows the count in each case and must be ignored. INT32_MIN covers the lowest value
  // the count can hold.
  for (int32_t announced : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(announced);
    SetUp();
    EXPECT_EQ(Verify(Table(announced, Numbered(1))), 0);
    EXPECT_EQ(list_.count, 0);
  }
}

TEST_F(VerifyTest, NamesAreCutAtTwentyNineBytes) {
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::string twentyNine = forty.substr(0, 29);
  // One name past the limit, one exactly on it and one empty. The values after the long name come
  // out right only if all 40 of its bytes are consumed.
  ASSERT_EQ(Verify(Table(3, {{forty, 5, 6}, {twentyNine, 7, 8}, {"", 9, 10}})), 0);
  ASSERT_EQ(list_.count, 3);
  EXPECT_EQ(std::string(list_.entries[0].name), twentyNine);
  EXPECT_EQ(list_.entries[0].value1, 5);  // the 11 bytes past the cut were skipped, not read
  EXPECT_EQ(list_.entries[0].value2, 6);
  EXPECT_EQ(std::memcmp(list_.entries[1].name, twentyNine.data(), 29), 0);
  // The name field has 30 bytes, so a name of 29 still has room for its terminator in the last
  // one.
  EXPECT_EQ(list_.entries[1].name[29], '\0');
  EXPECT_EQ(list_.entries[2].name[0], '\0');
  EXPECT_EQ(list_.entries[2].value1, 9);
}

TEST_F(VerifyTest, ShortNamesLeaveTheBytesAfterTheirTerminator) {
  ASSERT_EQ(Verify(Table(1, {{"ab", 1, 2}})), 0);
  EXPECT_EQ(list_.entries[0].name[2], '\0');
  // The rest of the field is not cleared: bytes 3 to 29 keep the filler, so the name has to be
  // read up to its terminator.
  EXPECT_EQ(static_cast<uint8_t>(list_.entries[0].name[3]), 0xAA);
  EXPECT_EQ(static_cast<uint8_t>(list_.entries[0].name[29]), 0xAA);
}

TEST_F(VerifyTest, EmptyNameReadsNothingButTheTransportNotesIt) {
  LogCapture log;
  ASSERT_EQ(Verify(Table(1, {{"", 1, 2}})), 0);
  // A transport read of length 0 is refused with a log line, yet the entry is still accepted and
  // the result stays 0.
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportRead));
}

TEST_F(VerifyTest, ValuesKeepTheirLowByteSecondValueFirst) {
  ASSERT_EQ(Verify(Table(1, {{"x", 300, 7}})), 0);
  // Pins the layout by raw offset: the values sit directly behind the 30-byte name. 300 is 0x12C,
  // so its low byte 0x2C lands at 31, after the second value's 0x07 at 30.
  const auto* raw = reinterpret_cast<const uint8_t*>(&list_.entries[0]);
  EXPECT_EQ(raw[30], 0x07);
  EXPECT_EQ(raw[31], 0x2C);
}

TEST_F(VerifyTest, ResponseEndingInsideTheThirdEntryKeepsTwo) {
  const Bytes full = Table(3, Numbered(3));
  // Entries here take 18 bytes, so the table has 58 and the cut leaves 52. The third entry starts
  // at 40 and its value1 at 50, so the response ends two bytes into that value.
  const Bytes cut(full.begin(), full.end() - 6);
  LogCapture log;
  EXPECT_EQ(Verify(cut), -1);
  EXPECT_EQ(list_.count, 2);
  EXPECT_EQ(platform_.ServiceEvents().back(), "free 1");
  // A refused read is logged on its way up: first the transport, then the data helper, then the
  // command.
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportRead, kReadDataStep, kVerifyStep));
}

TEST_F(VerifyTest, NegativeNameLengthFailsTheEntry) {
  Bytes bytes = Table(2, Numbered(1));
  // Stands where the second entry's name length belongs. The length is rejected before any read is
  // tried, so the transport logs nothing.
  Append(bytes, -1);
  LogCapture log;
  EXPECT_EQ(Verify(bytes), -1);
  EXPECT_EQ(list_.count, 1);
  EXPECT_EQ(platform_.ServiceEvents().back(), "free 1");
  EXPECT_THAT(LogSteps(log), ElementsAre(kVerifyStep));
}

TEST_F(VerifyTest, MissingCountLeavesTheListUntouched) {
  LogCapture log;
  // Two bytes cannot fill the four-byte count. The list keeps its old count, but the response was
  // opened and so must still be released.
  EXPECT_EQ(Verify(Bytes{1, 0}), -1);
  EXPECT_EQ(list_.count, 7);
  EXPECT_EQ(platform_.ServiceEvents().back(), "free 1");
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportRead, kReadDataStep, kVerifyStep));
}

TEST_F(VerifyTest, FailedCallIsPassedOnAndReleasesNothing) {
  platform_.RespondTo(0, 5);
  LogCapture log;
  EXPECT_EQ(quorin_verify(&list_), 5);
  EXPECT_EQ(list_.count, 7);
  // The failed command hands out no response, shown as (0, 0), so there is nothing to free.
  EXPECT_THAT(platform_.ServiceEvents(), ElementsAre("call 0 code 0 -> 5 (0, 0)"));
  EXPECT_THAT(LogSteps(log), ElementsAre(kVerifyStep));

  // No status at all: the transport's -1.
  SetUp();
  // 5 is the procedure that carries the command, and its first result, the status, is the one
  // lost.
  platform_.Inject(5, Faults{.failReceive = 0});
  EXPECT_EQ(quorin_verify(&list_), -1);
  EXPECT_EQ(list_.count, 7);
}

// The command, the count and the entries each log at a line of their own.
TEST_F(VerifyTest, CallCountAndEntriesFailAtLinesOfTheirOwn) {
  auto lineOfFailure = [&](const Bytes& response, int32_t status) {
    platform_.RespondTo(0, status, response);
    LogCapture log;
    EXPECT_NE(quorin_verify(&list_), 0);
    const std::vector<std::string> lines = log.Lines();
    // Takes the number after the first parenthesis of the last log line, which is the command's
    // own report; stoi stops at the first character that is not a digit.
    return lines.empty() ? -1 : std::stoi(lines.back().substr(lines.back().find('(') + 1));
  };
  const int call = lineOfFailure({}, 5);
  const int count = lineOfFailure(Bytes{1, 0}, 0);
  // Two entries are announced and one is supplied, so the count is read and the failure falls on
  // the second entry.
  const int entry = lineOfFailure(Table(2, Numbered(1)), 0);
  // All three pairs are compared, since two inequalities alone would let the remaining pair share
  // a line.
  EXPECT_NE(call, count);
  EXPECT_NE(call, entry);
  EXPECT_NE(count, entry);
}

}  // namespace
}  // namespace quorin::test
