// What each user makes the service hold of one resource (buffers by count and by bytes, bytes of
// unfinished records, sessions, session memory, connections, workers), so that no set of users
// can take what another needs. The rule, for a resource of total T:
//
//   T is shared among its parties: root and quorind's own user together (the privileged), each
//   other user that holds some of it, and one place kept for a user yet to come. A party's fair
//   share is the smaller of the configured per-user share and T divided by the number of
//   parties. The privileged are bounded by T alone. Any other user may hold what is left of T
//   once the privileged are counted at the larger of what they hold and their fair share, the
//   place of a user yet to come at a fair share, and each other user at what it holds, up to its
//   own fair share; past its fair share, up to its configured share, counting each other user at
//   the larger of what it holds and its fair share.
//
// So whatever the others hold, a fair share stays free for the privileged and one for a user yet
// to come: each user who comes finds a part. While the users holding the resource stay the same,
// each one below its fair share can reach it. Nothing held is taken back: a user who comes after
// others took the larger shares of a time when fewer shared finds less than its fair share until
// they give some back.
// All clients whose user cannot be known count as one user. Thread-safe.
#ifndef QUORIND_SHARE_LEDGER_H_
#define QUORIND_SHARE_LEDGER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mutex.h"
#include "thread_annotations.h"

namespace quorind {

class ShareLedger {
 public:
  // Root and the uid this process runs as are the privileged.
  ShareLedger(uint64_t total, uint64_t perUid);
  // Root and ownUid are the privileged.
  ShareLedger(uint64_t total, uint64_t perUid, uint32_t ownUid);

  enum class Refusal { kNone, kUidShare, kTotal };
  // How the user stood when Take answered: what a refusal is told with.
  struct Account {
    uint64_t asked = 0;
    uint64_t held = 0;       // by the user
    uint64_t cap = 0;        // what the user may hold now
    uint64_t share = 0;      // the configured per-user share
    uint64_t fairShare = 0;  // 0 for the privileged, whom only the total bounds
    size_t users = 0;        // unprivileged users counted for the fair share, the user among them
    uint64_t heldByAll = 0;
    uint64_t total = 0;
  };

  // Counts amount against the user, unless that passes the user's cap (kUidShare) or the total.
  Refusal Take(uint32_t uid, uint64_t amount) EXCLUDES(mutex_);
  Refusal Take(uint32_t uid, uint64_t amount, Account& account) EXCLUDES(mutex_);
  // Gives back what Take counted.
  void Give(uint32_t uid, uint64_t amount) EXCLUDES(mutex_);

  bool IsPrivileged(uint32_t uid) const { return uid == 0 || uid == ownUid_; }
  uint64_t total() const { return total_; }
  uint64_t perUid() const { return perUid_; }
  uint64_t held() const EXCLUDES(mutex_);
  uint64_t heldBy(uint32_t uid) const EXCLUDES(mutex_);
  // What the user could hold now, all it holds included.
  uint64_t capOf(uint32_t uid) const EXCLUDES(mutex_);

 private:
  Account AccountOf(uint32_t uid, uint64_t amount) const REQUIRES(mutex_);
  uint64_t HeldBy(uint32_t uid) const REQUIRES(mutex_);

  const uint64_t total_;
  const uint64_t perUid_;
  const uint32_t ownUid_;
  mutable Mutex mutex_;
  uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint32_t, uint64_t> byUid_ GUARDED_BY(mutex_);  // none held 0
};

// "holds H, may hold C (share S, fair share F among K users); A of T held in all": the numbers
// of a refusal by a share or the total.
std::string DescribeStanding(const ShareLedger::Account& account);
// "uid U: RESOURCE: N more refused: " and the standing, the line that tells a refusal by a
// share or the total. Carries no key material.
std::string DescribeShareRefusal(std::string_view resource, uint32_t uid,
                                 const ShareLedger::Account& account);

}  // namespace quorind

#endif  // QUORIND_SHARE_LEDGER_H_
