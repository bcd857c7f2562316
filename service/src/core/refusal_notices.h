// Tells each refused party at most once an interval, so that a client that keeps trying cannot
// flood quorind's output, and remembers a bounded number of parties, letting the stale go first.
// Not thread-safe: its owner guards it.
#ifndef QUORIND_REFUSAL_NOTICES_H_
#define QUORIND_REFUSAL_NOTICES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "core/limit.h"

namespace quorind {

template <typename Key = uint32_t>
class RefusalNotices {
 public:
  using Clock = quorind::Clock;
  static constexpr Clock::duration kInterval = std::chrono::minutes(1);
  // Parties told within the interval that are remembered; past this the stale ones are let go,
  // and a party that finds no room is told every time.
  static constexpr size_t kKept = 256;

  bool ShouldTell(const Key& party, Clock::time_point now) {
    if (lastTold_.size() >= kKept) {
      std::erase_if(lastTold_, [&](const auto& entry) { return now - entry.second >= kInterval; });
    }
    const auto told = lastTold_.find(party);
    if (told == lastTold_.end()) {
      if (lastTold_.size() < kKept) {
        lastTold_.emplace(party, now);
      }
      return true;
    }
    if (now - told->second < kInterval) {
      return false;
    }
    told->second = now;
    return true;
  }

 private:
  std::map<Key, Clock::time_point> lastTold_;
};

}  // namespace quorind

#endif  // QUORIND_REFUSAL_NOTICES_H_
