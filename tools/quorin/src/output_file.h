// Output files of the tool. A file is written under a temporary name beside its destination and
// renamed into place once complete, so that a failed run (a service error in the middle of a long
// decryption, say) leaves neither a partial file nor a changed old one.
#ifndef QUORIN_TOOLS_QUORIN_OUTPUT_FILE_H_
#define QUORIN_TOOLS_QUORIN_OUTPUT_FILE_H_

#include <fstream>
#include <ostream>
#include <string>

#include "bytes.h"

namespace quorin_tool {

// An output given on the command line: a path, or "-" for standard output (written at once).
class Output {
 public:
  explicit Output(std::string path);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file unless Commit() ran.
  ~Output();

  bool IsStandardOutput() const { return path_ == "-"; }
  const std::string& path() const { return path_; }
  std::ostream& stream();
  // Flushes and moves the file into place. Throws ToolError when that fails.
  void Commit();

 private:
  std::string path_;
  std::string temporaryPath_;
  std::ofstream file_;
  bool committed_ = false;
};

// WriteOutput writes bytes to path ("-" for standard output) through an Output.
void WriteOutput(const std::string& path, ByteView bytes);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_OUTPUT_FILE_H_
