/*
 * Keeps the open sessions by identifier, with a count for each uid, and charges their memory to
 * the owner's uid in one ledger. The table's mutex_ guards the map and the counts, while a
 * session's own mutex, held through its lease, guards its state. Close and Reclaim only take a
 * session out of the table.
 */
#include "sessions.h"

namespace quorind {

ShareLedger::Refusal Session::Resize(size_t before, size_t after) {
  if (after <= before) {
    // Capped at what this session holds, so that it can't give back bytes counted for the same
    // user's other sessions. Shrinking from 100 to 40 gives 60, or 50 if only 50 are held.
    const uint64_t given = std::min<uint64_t>(before - after, heldBytes);
    memory.Give(owner.uid, given);
    heldBytes -= given;
    return ShareLedger::Refusal::kNone;
  }
  const ShareLedger::Refusal refused = memory.Take(owner.uid, after - before);
  if (refused == ShareLedger::Refusal::kNone) {
    heldBytes += after - before;
  }
  return refused;
}

SessionTable::Opened SessionTable::Open(uint32_t openValue, const Client& owner,
                                        Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (sessions_.size() >= limits_.maxSessions) {
    return {0, Limit::kSessions};
  }
  auto held = openByUid_.find(owner.uid);
  if (held != openByUid_.end() && held->second >= limits_.maxSessionsPerUid) {
    return {0, Limit::kUidSessions};
  }
  const uint32_t id = crypto::UnusedRandomId(sessions_);
  if (id == 0) {
    return {0, Limit::kRandom};
  }
  // The session refers to memory_ and gives its bytes back there when destroyed, so no lease may
  // outlive the table.
  auto session = std::make_shared<Session>(owner, openValue, memory_);
  session->lastUsed = now;
  sessions_.emplace(id, std::move(session));
  ++openByUid_[owner.uid];
  return {id, Limit::kNone};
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
    const std::lock_guard lock(mutex_);
    auto session = sessions_.find(id);
    if (session == sessions_.end() || !MayUse(*session->second, caller)) {
      return {};
    }
    // Only the pointer is taken under the table's mutex. The lease waits for the session's mutex
    // after the block, so a long command holds up its own session and not the whole table.
    found = session->second;
    found->lastUsed = now;
  }
  return SessionLease(std::move(found));
}

bool SessionTable::Close(uint32_t id, const Client& caller) {
  const std::lock_guard lock(mutex_);
  auto session = sessions_.find(id);
  if (session == sessions_.end() || !MayUse(*session->second, caller)) {
    return false;
  }
  Erase(session);
  return true;
}

size_t SessionTable::Reclaim(Clock::time_point now,
                             const std::function<bool(const Client&)>& ownerConnected) {
  const std::lock_guard lock(mutex_);
  size_t reclaimed = 0;
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    auto next = std::next(session);
    // Negative when a command used the session after now was read; it then stays.
    const Clock::duration idle = now - session->second->lastUsed.load();
    if (idle >= limits_.idleLifetime ||
        (idle >= limits_.orphanLifetime && !ownerConnected(session->second->owner))) {
      Erase(session);
      ++reclaimed;
    }
    session = next;
  }
  return reclaimed;
}

size_t SessionTable::count() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

// A command may still hold the session: it lives on until that lease is dropped.
void SessionTable::Erase(Sessions::iterator session) {
  // Needs mutex_ held. Open counted this session, so the entry exists.
  auto held = openByUid_.find(session->second->owner.uid);
  if (--held->second == 0) {
    openByUid_.erase(held);
  }
  sessions_.erase(session);
}

}  // namespace quorind
