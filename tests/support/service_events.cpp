/*
 * Builds the expected transcript for a service whose next handle is 1: the request takes handle 1
 * and the response handle 2, so Exchange(60, 20, 8, true) ends in "read 2 @0 8 -> 8", "free 2",
 * "free 1".
 */
#include "service_events.h"

namespace quorin::test {

std::vector<std::string> Exchange(size_t requestSize, uint32_t code, size_t responseSize,
                                  bool readsResponse) {
  const std::string request = std::to_string(requestSize);
  const std::string response = std::to_string(responseSize);
  std::vector<std::string> events = {
      "alloc " + request + " -> 1", "write 1 @0 " + request + " -> " + request,
      "call 1 code " + std::to_string(code) + " -> 0 (2, " + response + ")"};
  if (readsResponse) {
    events.push_back("read 2 @0 " + response + " -> " + response);
    events.push_back("free 2");
  }
  events.push_back("free 1");
  return events;
}

}  // namespace quorin::test
