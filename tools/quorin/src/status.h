// Names for the statuses that libquorin's operations return. The library's own failures (-1, -2,
// -3) and the service's status words (positive, passed through by the library) come from
// different layers and are shown apart, so that a reader knows whom to blame.
#ifndef QUORIN_TOOLS_QUORIN_STATUS_H_
#define QUORIN_TOOLS_QUORIN_STATUS_H_

#include <cstdint>
#include <string>

namespace quorin_tool {

enum class StatusOrigin { kNone, kLibrary, kService };

struct StatusDescription {
  StatusOrigin origin;
  std::string name;     // "unknown-session", "bad-argument"
  std::string message;  // a sentence for people
};

StatusDescription DescribeStatus(int32_t status);

// "library", "service" or "none" (for 0).
const char* OriginName(StatusOrigin origin);

// One line for people: "service failure 3 (unknown-session: unknown session)".
std::string StatusSummary(int32_t status);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_STATUS_H_
