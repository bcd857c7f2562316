// The progress bar of long aes-encrypt/aes-decrypt runs: drawn on standard error when that is a
// terminal, in place (carriage return), and not at all otherwise.
#ifndef QUORIN_TOOLS_QUORIN_PROGRESS_H_
#define QUORIN_TOOLS_QUORIN_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace quorin_tool {

// "512 B", "1.5 KiB", "12.0 MiB".
std::string FormatSize(uint64_t bytes);

// One frame: "[########............]  42%  12.0 MiB / 28.5 MiB" with a bar of width cells, or
// just "12.0 MiB" when the total is not known (a pipe).
std::string ProgressLine(uint64_t done, std::optional<uint64_t> total, size_t width);

// A bar is worth drawing on a terminal for work of more than one piece, or of unknown size.
bool WantProgress(bool stderrIsTerminal, std::optional<uint64_t> total, uint64_t pieceSize);

class ProgressBar {
 public:
  // A disabled bar draws nothing.
  ProgressBar(std::FILE* stream, std::optional<uint64_t> total, bool enabled);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  // Ends the line if one was drawn, so that a later message starts on a fresh line.
  ~ProgressBar();

  // Redraws, at most every 100 ms except for the last frame (done == total).
  void Update(uint64_t done);

 private:
  std::FILE* stream_;
  std::optional<uint64_t> total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_PROGRESS_H_
