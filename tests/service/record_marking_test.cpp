// Records taken out of a stream in every shape record marking allows, and the limit that counts
// every byte a record makes the service hold: its payload and the marks of its fragments.
#include "rpc/record_marking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "scripted_peer.h"
#include "wire_bytes.h"

namespace quorind::test {
namespace {

using quorin::test::Concat;

Bytes Mark(uint32_t length, bool last) { return Wire({(last ? 0x80000000u : 0) | length}); }

struct Taken {
  RecordReader::Next next;
  Bytes record;
};

// Feeds the stream in one piece and takes the first record.
Taken TakeFirst(const Bytes& stream, uint32_t maxRecord) {
  RecordReader reader(64, maxRecord);
  size_t fed = 0;
  while (fed < stream.size()) {
    const std::span<uint8_t> room = reader.ReadRoom();
    const size_t count = std::min(room.size(), stream.size() - fed);
    std::memcpy(room.data(), stream.data() + fed, count);
    reader.Received(count);
    fed += count;
  }
  ByteView record;
  const RecordReader::Next next = reader.Take(record);
  return {next, Bytes(record.begin(), record.end())};
}

TEST(RecordMarkingTest, RecordsAreJoinedAndEveryHeldByteCounts) {
  const Bytes body = quorin::test::Filled(40);
  const Bytes empties = Concat({Mark(0, false), Mark(0, false), Mark(0, false)});
  const struct {
    const char* name;
    Bytes stream;
    uint32_t maxRecord;
    RecordReader::Next next;
    Bytes record;
  } cases[] = {
      {"one fragment", Concat({Mark(40, true), body}), 44, RecordReader::Next::kRecord, body},
      {"two fragments",
       Concat(
           {Mark(15, false), ByteView(body).first(15), Mark(25, true), ByteView(body).subspan(15)}),
       48, RecordReader::Next::kRecord, body},
      {"two fragments whose second mark passes the limit",
       Concat(
           {Mark(15, false), ByteView(body).first(15), Mark(25, true), ByteView(body).subspan(15)}),
       43,
       RecordReader::Next::kTooLong,
       {}},
      {"empty fragments within the limit",
       Concat({empties, Mark(0, true)}),
       16,
       RecordReader::Next::kRecord,
       {}},
      {"empty fragments past the limit",
       Concat({empties, Mark(0, true)}),
       15,
       RecordReader::Next::kTooLong,
       {}},
      {"a mark announcing more than the limit",
       Concat({Mark(41, true), body}),
       40,
       RecordReader::Next::kTooLong,
       {}},
      {"half a record", Concat({Mark(80, true), body}), 100, RecordReader::Next::kIncomplete, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Taken taken = TakeFirst(c.stream, c.maxRecord);
    EXPECT_EQ(taken.next, c.next);
    if (c.next == RecordReader::Next::kRecord) {
      EXPECT_EQ(taken.record, c.record);
    }
  }
}

// The storage is taken only when something arrives, and a grown one is let go once drained.
TEST(RecordMarkingTest, AQueueHoldsNoMoreThanItWasGiven) {
  ByteQueue queue(64);
  EXPECT_EQ(queue.capacity(), 0u);
  queue.Room(10);
  queue.Commit(10);
  EXPECT_EQ(queue.capacity(), 64u);
  queue.Room(1000);
  queue.Commit(1000);
  EXPECT_GE(queue.capacity(), 1010u);
  queue.Consume(1010);
  EXPECT_EQ(queue.capacity(), 0u);
}

}  // namespace
}  // namespace quorind::test
