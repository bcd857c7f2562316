// Service transcripts that many cases expect, in the form of PlatformDouble::ServiceEvents().
#ifndef QUORIN_TESTS_SUPPORT_SERVICE_EVENTS_H_
#define QUORIN_TESTS_SUPPORT_SERVICE_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin::test {

// What the service sees of one exchange with a request below 1024 bytes: one transfer, the
// call, and then either the response fetched in one transfer and released before the request,
// or only the request released.
std::vector<std::string> Exchange(size_t requestSize, uint32_t code, size_t responseSize,
                                  bool readsResponse);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SERVICE_EVENTS_H_
