#include "share_ledger.h"

#include <unistd.h>

#include <algorithm>

#include "client.h"

namespace quorind {

ShareLedger::ShareLedger(uint64_t total, uint64_t perUid)
    : ShareLedger(total, perUid, static_cast<uint32_t>(::geteuid())) {}

ShareLedger::ShareLedger(uint64_t total, uint64_t perUid, uint32_t ownUid)
    : total_(total), perUid_(perUid), ownUid_(ownUid) {}

ShareLedger::Refusal ShareLedger::Take(uint32_t uid, uint64_t amount) {
  Account account;
  return Take(uid, amount, account);
}

ShareLedger::Refusal ShareLedger::Take(uint32_t uid, uint64_t amount, Account& account) {
  const MutexLock lock(mutex_);
  account = AccountOf(uid, amount);
  if (amount > total_ - held_) {
    return Refusal::kTotal;
  }
  if (amount > account.cap - std::min(account.cap, account.held)) {
    return Refusal::kUidShare;
  }
  if (amount == 0) {
    return Refusal::kNone;  // a user that holds nothing is no holder
  }
  byUid_[uid] += amount;
  held_ += amount;
  account.held += amount;
  account.heldByAll += amount;
  return Refusal::kNone;
}

void ShareLedger::Give(uint32_t uid, uint64_t amount) {
  const MutexLock lock(mutex_);
  const auto own = byUid_.find(uid);
  if (own == byUid_.end()) {
    return;
  }
  const uint64_t given = std::min(amount, own->second);
  own->second -= given;
  held_ -= given;
  if (own->second == 0) {
    byUid_.erase(own);
  }
}

uint64_t ShareLedger::held() const {
  const MutexLock lock(mutex_);
  return held_;
}

uint64_t ShareLedger::heldBy(uint32_t uid) const {
  const MutexLock lock(mutex_);
  return HeldBy(uid);
}

uint64_t ShareLedger::capOf(uint32_t uid) const {
  const MutexLock lock(mutex_);
  return AccountOf(uid, 0).cap;
}

uint64_t ShareLedger::HeldBy(uint32_t uid) const {
  const auto own = byUid_.find(uid);
  return own != byUid_.end() ? own->second : 0;
}

// The privileged count as one party at the larger of what they hold and the fair share, and the
// place of a user yet to come at the fair share. Within its fair share a user then finds what
// the others hold left over; past it, each other user also counts at its fair share at least.
ShareLedger::Account ShareLedger::AccountOf(uint32_t uid, uint64_t amount) const {
  Account account{amount, HeldBy(uid), total_, perUid_, 0, 0, held_, total_};
  if (IsPrivileged(uid)) {
    return account;
  }
  uint64_t privileged = 0;
  account.users = account.held == 0 ? 1 : 0;
  for (const auto& [holder, held] : byUid_) {
    if (IsPrivileged(holder)) {
      privileged += held;
    } else {
      ++account.users;
    }
  }
  const uint64_t fair = std::min<uint64_t>(perUid_, total_ / (account.users + 2));
  account.fairShare = fair;
  uint64_t asHeld = std::max(privileged, fair) + fair;
  uint64_t atLeastFair = asHeld;
  for (const auto& [holder, held] : byUid_) {
    if (holder != uid && !IsPrivileged(holder)) {
      asHeld += held;
      atLeastFair += std::max(held, fair);
    }
  }
  const auto leftAfter = [this](uint64_t others) { return total_ - std::min(total_, others); };
  account.cap =
      std::max(std::min(fair, leftAfter(asHeld)), std::min(perUid_, leftAfter(atLeastFair)));
  return account;
}

std::string DescribeStanding(const ShareLedger::Account& account) {
  std::string line =
      "holds " + std::to_string(account.held) + ", may hold " + std::to_string(account.cap);
  if (account.fairShare != 0) {
    line += " (share " + std::to_string(account.share) + ", fair share " +
            std::to_string(account.fairShare) + " among " + std::to_string(account.users) +
            (account.users == 1 ? " user)" : " users)");
  }
  return line + "; " + std::to_string(account.heldByAll) + " of " + std::to_string(account.total) +
         " held in all";
}

std::string DescribeShareRefusal(std::string_view resource, uint32_t uid,
                                 const ShareLedger::Account& account) {
  const std::string user = uid == kUnknownUid ? "unknown" : std::to_string(uid);
  return "uid " + user + ": " + std::string(resource) + ": " + std::to_string(account.asked) +
         " more refused: " + DescribeStanding(account);
}

}  // namespace quorind
