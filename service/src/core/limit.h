// The limits that refuse a client's request for room, named so that --verbose can say which.
#ifndef QUORIND_LIMIT_H_
#define QUORIND_LIMIT_H_

#include <chrono>

namespace quorind {

using Clock = std::chrono::steady_clock;

enum class Limit {
  kNone,
  kEmptyBuffer,        // a buffer of 0 bytes
  kBufferSize,         // larger than the largest buffer
  kConnectionBytes,    // the connection's share of the buffer budget
  kConnectionBuffers,  // the connection's share of the buffer count
  kTotalBytes,         // the buffer budget
  kTotalBuffers,       // the buffer count
  kUidSessions,        // the sessions one uid may hold open
  kSessions,           // the session table
  kSessionKeys,        // the keys of one session
  kRandom,             // the random generator failed
};

}  // namespace quorind

#endif  // QUORIND_LIMIT_H_
