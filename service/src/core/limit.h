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
  kUidBytes,           // the uid's share of the buffer budget
  kUidBuffers,         // the uid's share of the buffer count
  kUidSessions,        // the sessions one uid may hold open
  kSessions,           // the session table
  kSessionKeys,        // the keys of one session
  kUidSessionMemory,   // the uid's share of the memory of sessions
  kSessionMemory,      // the memory of all sessions
  kRandom,             // the random generator failed
};

}  // namespace quorind

#endif  // QUORIND_LIMIT_H_
