#include "sessions.h"

namespace quorind {

SessionTable::Opened SessionTable::Open(uint32_t openValue, uint32_t uid, Clock::time_point now) {
  if (sessions_.size() >= limits_.maxSessions) {
    return {0, Limit::kSessions};
  }
  auto held = openByUid_.find(uid);
  if (held != openByUid_.end() && held->second >= limits_.maxSessionsPerUid) {
    return {0, Limit::kUidSessions};
  }
  const uint32_t id = crypto::UnusedRandomId(sessions_);
  if (id == 0) {
    return {0, Limit::kRandom};
  }
  Session& session = sessions_[id];
  session.openValue = openValue;
  session.uid = uid;
  session.lastUsed = now;
  ++openByUid_[uid];
  return {id, Limit::kNone};
}

bool SessionTable::Close(uint32_t id) {
  auto session = sessions_.find(id);
  if (session == sessions_.end()) {
    return false;
  }
  Erase(session);
  return true;
}

Session* SessionTable::Find(uint32_t id, Clock::time_point now) {
  auto session = sessions_.find(id);
  if (session == sessions_.end()) {
    return nullptr;
  }
  session->second.lastUsed = now;
  return &session->second;
}

size_t SessionTable::Reclaim(Clock::time_point now) {
  size_t reclaimed = 0;
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    auto next = std::next(session);
    if (now - session->second.lastUsed >= limits_.idleLifetime) {
      Erase(session);
      ++reclaimed;
    }
    session = next;
  }
  return reclaimed;
}

void SessionTable::Erase(Sessions::iterator session) {
  auto held = openByUid_.find(session->second.uid);
  if (--held->second == 0) {
    openByUid_.erase(held);
  }
  sessions_.erase(session);
}

}  // namespace quorind
