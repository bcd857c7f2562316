// The progress bar's frames and when one is drawn at all.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// Pins the text that a progress bar shows and the choice of whether to show one. Sizes are checked
// first, since a frame prints two of them after the bar and the percentage. The choice is checked
// as a table of terminal, total and piece size. The last test then runs a real bar into a memory
// stream and looks there for a frame of the same form, 30 cells wide.
TEST(ProgressTest, FormatsSizesInBinaryUnits) {
  EXPECT_EQ(quorin_tool::FormatSize(0), "0 B");
  EXPECT_EQ(quorin_tool::FormatSize(1023), "1023 B");
  EXPECT_EQ(quorin_tool::FormatSize(1536), "1.5 KiB");
  EXPECT_EQ(quorin_tool::FormatSize(3 * 1024 * 1024 + 5), "3.0 MiB");
  EXPECT_EQ(quorin_tool::FormatSize(uint64_t{5} << 40), "5.0 TiB");
}

TEST(ProgressTest, DrawsTheShareDone) {
  EXPECT_EQ(quorin_tool::ProgressLine(0, 2048, 10), "[..........]   0%  0 B / 2.0 KiB");
  EXPECT_EQ(quorin_tool::ProgressLine(1024, 2048, 10), "[#####.....]  50%  1.0 KiB / 2.0 KiB");
  EXPECT_EQ(quorin_tool::ProgressLine(2048, 2048, 10), "[##########] 100%  2.0 KiB / 2.0 KiB");
  // More done than the total is held at the total: 4096 of 2048 gives 100% and shows 2.0 KiB, not
  // 4.0 KiB.
  EXPECT_EQ(quorin_tool::ProgressLine(4096, 2048, 10), "[##########] 100%  2.0 KiB / 2.0 KiB");
  EXPECT_EQ(quorin_tool::ProgressLine(0, 0, 4), "[####] 100%  0 B / 0 B");
  EXPECT_EQ(quorin_tool::ProgressLine(1536, std::nullopt, 10), "1.5 KiB");
}

TEST(ProgressTest, OnlyOnATerminalAndOnlyForMoreThanOnePiece) {
  struct Case {
    bool terminal;
    std::optional<uint64_t> total;
    bool wanted;
  };
  // With a piece of 1 MiB, exactly 1 MiB draws nothing and one byte more does; an unknown total
  // counts as large.
  const Case cases[] = {
      {false, 10 << 20, false},    {false, std::nullopt, false}, {true, 1 << 20, false},
      {true, (1 << 20) + 1, true}, {true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorin_tool::WantProgress(c.terminal, c.total, 1 << 20), c.wanted);
  }
}

TEST(ProgressTest, DisabledBarWritesNothingAndAnEnabledOneEndsItsLine) {
  char buffer[512] = {};
  {
    std::FILE* stream = fmemopen(buffer, sizeof buffer, "w");
    {
      quorin_tool::ProgressBar bar(stream, 100, false);
      bar.Update(50);
      bar.Update(100);
    }
    // Closing flushes the stream, so buffer is complete only after this.
    std::fclose(stream);
  }
  EXPECT_STREQ(buffer, "");
  {
    std::FILE* stream = fmemopen(buffer, sizeof buffer, "w");
    {
      quorin_tool::ProgressBar bar(stream, 100, true);
      bar.Update(10);
      bar.Update(100);
    }
    std::fclose(stream);
  }
  std::string text(buffer);
  EXPECT_NE(text.find("\r[" + std::string(30, '#') + "] 100%  100 B / 100 B"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
