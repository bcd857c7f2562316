// What each user makes the service hold of one resource, against a total and a per-user share,
// so that no user can take what another needs. Thread-safe; all clients whose user cannot be
// known count as one user.
#ifndef QUORIND_SHARE_LEDGER_H_
#define QUORIND_SHARE_LEDGER_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace quorind {

class ShareLedger {
 public:
  ShareLedger(uint64_t total, uint64_t perUid) : total_(total), perUid_(perUid) {}

  enum class Refusal { kNone, kUidShare, kTotal };
  // Counts amount against the user, unless that passes the user's share or the total.
  Refusal Take(uint32_t uid, uint64_t amount);
  // Gives back what Take counted.
  void Give(uint32_t uid, uint64_t amount);

  uint64_t total() const { return total_; }
  uint64_t perUid() const { return perUid_; }
  uint64_t held() const;
  uint64_t heldBy(uint32_t uid) const;

 private:
  const uint64_t total_;
  const uint64_t perUid_;
  mutable std::mutex mutex_;
  uint64_t held_ = 0;
  std::unordered_map<uint32_t, uint64_t> byUid_;
};

}  // namespace quorind

#endif  // QUORIND_SHARE_LEDGER_H_
