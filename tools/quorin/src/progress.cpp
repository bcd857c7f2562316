/*
 * Draws progress on a single terminal line that each new frame overwrites. Update decides whether
 * a frame is due, ProgressLine composes its text and FormatSize gives the sizes in it. drawn_ lets
 * the first frame through without throttling and tells the destructor to end the line.
 */
#include "progress.h"

#include <algorithm>
#include <array>

namespace quorin_tool {

namespace {

constexpr size_t kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string FormatSize(uint64_t bytes) {
  static constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1536 bytes become 1.5 KiB without a pass through the loop; the bound on unit keeps anything
  // larger than the table in TiB.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressLine(uint64_t done, std::optional<uint64_t> total, size_t width) {
  if (!total) {
    return FormatSize(done);
  }
  // Without this clamp, a done beyond the total would make filled exceed width, and width - filled
  // would wrap around.
  uint64_t shown = std::min(done, *total);
  // A total of zero counts as complete and is never divided by. Division rounds down: 12.0 of 28.5
  // MiB gives 42%, and 12 of 30 cells.
  uint64_t percent = *total == 0 ? 100 : shown * 100 / *total;
  size_t filled = *total == 0 ? width : static_cast<size_t>(shown * width / *total);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of overlapping copies in
  // a chain of string concatenations.
  std::string line(1, '[');
  line.append(filled, '#').append(width - filled, '.').append("] ");
  char figure[8];
  std::snprintf(figure, sizeof figure, "%3u%%", static_cast<unsigned>(percent));
  return line + figure + "  " + FormatSize(shown) + " / " + FormatSize(*total);
}

bool WantProgress(bool stderrIsTerminal, std::optional<uint64_t> total, uint64_t pieceSize) {
  return stderrIsTerminal && (!total || *total > pieceSize);
}

ProgressBar::ProgressBar(std::FILE* stream, std::optional<uint64_t> total, bool enabled)
    : stream_(stream), total_(total), enabled_(enabled) {}

ProgressBar::~ProgressBar() {
  if (drawn_) {
    std::fputc('\n', stream_);
  }
}

void ProgressBar::Update(uint64_t done) {
  if (!enabled_) {
    return;
  }
  auto now = std::chrono::steady_clock::now();
  bool last = total_ && done >= *total_;
  if (drawn_ && !last && now - lastDraw_ < kRedrawInterval) {
    return;
  }
  // Clear to the end of the line: the text can get shorter when the unit changes.
  std::fprintf(stream_, "\r%s\x1b[K", ProgressLine(done, total_, kBarWidth).c_str());
  std::fflush(stream_);
  drawn_ = true;
  lastDraw_ = now;
}

}  // namespace quorin_tool
