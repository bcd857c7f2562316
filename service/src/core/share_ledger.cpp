/*
 * Checks and changes a user's share and the total in one step under one mutex.
 */
#include "share_ledger.h"

namespace quorind {

ShareLedger::Refusal ShareLedger::Take(uint32_t uid, uint64_t amount) {
  const std::lock_guard lock(mutex_);
  uint64_t& own = byUid_[uid];
  // Written as a subtraction because own + amount could overflow. own never passes perUid_, so the
  // difference can't wrap: with 80 of 100 held, 20 fits and 21 is refused.
  if (amount > perUid_ - own) {
    // Removes the entry that the lookup above has just made.
    if (own == 0) {
      byUid_.erase(uid);
    }
    return Refusal::kUidShare;
  }
  if (amount > total_ - held_) {
    if (own == 0) {
      byUid_.erase(uid);
    }
    return Refusal::kTotal;
  }
  own += amount;
  held_ += amount;
  return Refusal::kNone;
}

void ShareLedger::Give(uint32_t uid, uint64_t amount) {
  const std::lock_guard lock(mutex_);
  const auto own = byUid_.find(uid);
  if (own == byUid_.end()) {
    return;
  }
  const uint64_t given = amount < own->second ? amount : own->second;
  own->second -= given;
  held_ -= given;
  if (own->second == 0) {
    byUid_.erase(own);
  }
}

uint64_t ShareLedger::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

uint64_t ShareLedger::heldBy(uint32_t uid) const {
  const std::lock_guard lock(mutex_);
  const auto own = byUid_.find(uid);
  return own != byUid_.end() ? own->second : 0;
}

}  // namespace quorind
