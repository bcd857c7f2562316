// Where an output path leads, checked against other users' names on the way. In a folder that a
// user other than the caller or root may write (sticky or not), a symbolic link or a file of such
// a user can aim an output at a file of the caller's, or hand the output to that user; so any
// such name on the path is refused. The folder that the output lands in is then opened one
// component at a time without following links, so that a link that takes the place of one of its
// folders after the check cannot redirect the output.
#ifndef QUORIN_TOOLS_QUORIN_OUTPUT_PATH_H_
#define QUORIN_TOOLS_QUORIN_OUTPUT_PATH_H_

#include <sys/stat.h>

#include <optional>
#include <string>

namespace quorin_tool {

// What a path names once its links are followed.
struct OutputPlace {
  bool found = false;                 // false: a folder on the way is missing or cannot be read
  int error = 0;                      // then: its errno value
  std::string folder;                 // absolute, without links
  std::string name;                   // the last component, in folder
  std::optional<struct stat> status;  // what lstat says of it; none when nothing is there
};

// LocateOutput follows the links of given (the path that the user gave) and checks every name
// on the way. Throws ToolError("refusing to follow|replace GIVEN: ...") naming the entry and its
// owner, or ToolError when there are too many links.
OutputPlace LocateOutput(const std::string& given);

// OpenFolder opens place.folder (O_PATH) without following any link and checks place.name in it
// again. Throws ToolError naming given when the folder cannot be opened or changed since
// LocateOutput. The caller closes the descriptor.
int OpenFolder(const std::string& given, const OutputPlace& place);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_OUTPUT_PATH_H_
