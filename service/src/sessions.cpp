/*
 * Keeps the open sessions under random nonzero identifiers, with 0 as the sign that Open failed.
 * Each successful Find restarts a session's idle time, which Reclaim measures.
 */
#include "sessions.h"

namespace quorind {

uint32_t SessionTable::Open(uint32_t openValue, Clock::time_point now) {
  if (sessions_.size() >= limits_.maxSessions) {
    return 0;
  }
  uint32_t id = 0;
  // Identifiers are random so that one client cannot guess another's session.
  while (id == 0 || sessions_.contains(id)) {
    uint8_t random[4];
    if (!crypto::Random(random)) {
      return 0;
    }
    // Joined lowest byte first: 01 02 00 00 gives 0x00000201. A result of 0 or one in use draws
    // again.
    id = static_cast<uint32_t>(random[0]) | static_cast<uint32_t>(random[1]) << 8 |
         static_cast<uint32_t>(random[2]) << 16 | static_cast<uint32_t>(random[3]) << 24;
  }
  Session& session = sessions_[id];
  session.openValue = openValue;
  session.lastUsed = now;
  return id;
}

bool SessionTable::Close(uint32_t id) { return sessions_.erase(id) != 0; }

Session* SessionTable::Find(uint32_t id, Clock::time_point now) {
  auto session = sessions_.find(id);
  if (session == sessions_.end()) {
    return nullptr;
  }
  session->second.lastUsed = now;
  return &session->second;
}

size_t SessionTable::Reclaim(Clock::time_point now) {
  // A session idle for exactly idleLifetime is already removed.
  return std::erase_if(sessions_, [&](const auto& entry) {
    return now - entry.second.lastUsed >= limits_.idleLifetime;
  });
}

}  // namespace quorind
