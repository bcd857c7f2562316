// The one request reader and the one response writer of the command core.
#include "core/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_test_support.h"

namespace quorind::test {
namespace {

using quorind::RequestReader;
using quorind::ResponseWriter;
using ::testing::ElementsAre;

struct ParseCase {
  const char* name;
  Bytes request;
  bool parses;
};

// Requests laid out as (32-bit field, byte string, 32-bit field).
TEST(RequestReaderTest, AcceptsExactlyTheFieldsAndNothingElse) {
  const Bytes exact = Request().U32(7).Bs("abc").U32(9).bytes();
  Bytes leftover = exact;
  leftover.push_back(0);
  const Bytes cutInLength = Bytes(exact.begin(), exact.begin() + 6);
  const Bytes cutInBytes = Bytes(exact.begin(), exact.begin() + 10);
  const Bytes lastFieldShort = Bytes(exact.begin(), exact.end() - 1);
  const Bytes negativeLength = Request().U32(7).U32(0xFFFFFFFF).U32(9).bytes();
  const Bytes lengthPastEnd = Request().U32(7).U32(0x7FFFFFFF).U32(9).bytes();
  const Bytes emptyString = Request().U32(7).Bs("").U32(9).bytes();
  const ParseCase cases[] = {
      {"exact", exact, true},
      {"empty byte string", emptyString, true},
      {"one byte left over", leftover, false},
      {"cut inside a length", cutInLength, false},
      {"cut inside the bytes", cutInBytes, false},
      {"last field short", lastFieldShort, false},
      {"negative length", negativeLength, false},
      {"length past the end", lengthPastEnd, false},
      {"nothing at all", {}, false},
  };
  for (const ParseCase& test : cases) {
    SCOPED_TRACE(test.name);
    uint32_t first = 0;
    uint32_t last = 0;
    ByteView middle;
    EXPECT_EQ(RequestReader(test.request).Parse(first, middle, last), test.parses);
  }
}

TEST(RequestReaderTest, GivesTheFieldValues) {
  const Bytes request = Request().U32(0x04030201).Bs("abc").U32(0xFFFFFFFD).bytes();
  uint32_t first = 0;
  uint32_t last = 0;
  ByteView middle;
  ASSERT_TRUE(RequestReader(request).Parse(first, middle, last));
  EXPECT_EQ(first, 0x04030201u);
  EXPECT_THAT(middle, ElementsAre('a', 'b', 'c'));
  EXPECT_EQ(last, 0xFFFFFFFDu);
}

TEST(RequestReaderTest, AnEmptyRequestParsesOnlyAsNoFields) {
  EXPECT_TRUE(RequestReader({}).Parse());
  const Bytes one{1};
  EXPECT_FALSE(RequestReader(one).Parse());
}

TEST(ResponseWriterTest, WritesLittleEndianFieldsWithoutPadding) {
  ResponseWriter writer;
  writer.Uint32(1);
  writer.ByteString(ToBytes("abc"));
  const Bytes first = ToBytes("x");
  const Bytes second;
  writer.List({first, second});
  EXPECT_EQ(
      Bytes(writer.bytes().begin(), writer.bytes().end()),
      (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 2, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quorind::test
