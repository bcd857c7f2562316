#include "sessions.h"

namespace quorind {

ShareLedger::Refusal Session::Resize(size_t before, size_t after, ShareLedger::Account& account) {
  if (after <= before) {
    const uint64_t given = std::min<uint64_t>(before - after, heldBytes);
    memory.Give(owner.uid, given);
    heldBytes -= given;
    return ShareLedger::Refusal::kNone;
  }
  const ShareLedger::Refusal refused = memory.Take(owner.uid, after - before, account);
  if (refused == ShareLedger::Refusal::kNone) {
    heldBytes += after - before;
  }
  return refused;
}

SessionTable::Opened SessionTable::Open(uint32_t openValue, const Client& owner,
                                        Clock::time_point now) {
  const MutexLock lock(mutex_);
  Opened refused;
  switch (count_.Take(owner.uid, 1, refused.account)) {
    case ShareLedger::Refusal::kNone:
      break;
    case ShareLedger::Refusal::kUidShare:
      refused.refused = Limit::kUidSessions;
      return refused;
    case ShareLedger::Refusal::kTotal:
      refused.refused = Limit::kSessions;
      return refused;
  }
  const uint32_t id = crypto::UnusedRandomId(sessions_);
  if (id == 0) {
    count_.Give(owner.uid, 1);
    return {0, Limit::kRandom, {}};
  }
  auto session = std::make_shared<Session>(owner, openValue, memory_);
  session->lastUsed = now;
  sessions_.emplace(id, std::move(session));
  return {id, Limit::kNone, {}};
}

bool SessionTable::MayUse(const Session& session, const Client& caller) {
  if (session.owner.uid == kUnknownUid) {
    return caller.uid == kUnknownUid && caller.connection == session.owner.connection;
  }
  return caller.uid == session.owner.uid;
}

SessionLease SessionTable::Find(uint32_t id, const Client& caller, Clock::time_point now) {
  std::shared_ptr<Session> found;
  {
    const MutexLock lock(mutex_);
    auto session = sessions_.find(id);
    if (session == sessions_.end() || !MayUse(*session->second, caller)) {
      return {};
    }
    found = session->second;
    found->lastUsed = now;
  }
  return SessionLease(std::move(found));
}

bool SessionTable::Close(uint32_t id, const Client& caller) {
  const MutexLock lock(mutex_);
  auto session = sessions_.find(id);
  if (session == sessions_.end() || !MayUse(*session->second, caller)) {
    return false;
  }
  Erase(session);
  return true;
}

size_t SessionTable::EndConnection(uint64_t connection) {
  const MutexLock lock(mutex_);
  return EraseIf([connection](const Session& session) {
    return session.owner.uid == kUnknownUid && session.owner.connection == connection;
  });
}

size_t SessionTable::Reclaim(Clock::time_point now) {
  const MutexLock lock(mutex_);
  return EraseIf([&](const Session& session) {
    return now - session.lastUsed.load() >= limits_.idleLifetime;
  });
}

size_t SessionTable::count() const {
  const MutexLock lock(mutex_);
  return sessions_.size();
}

template <typename Predicate>
size_t SessionTable::EraseIf(Predicate drop) {
  size_t erased = 0;
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    auto next = std::next(session);
    if (drop(*session->second)) {
      Erase(session);
      ++erased;
    }
    session = next;
  }
  return erased;
}

// A command may still hold the session: it lives on until that lease is dropped.
void SessionTable::Erase(Sessions::iterator session) {
  count_.Give(session->second->owner.uid, 1);
  sessions_.erase(session);
}

}  // namespace quorind
