// Sessions: the keys and algorithm choices of one client between command 8 and command 9.
#ifndef QUORIND_SESSIONS_H_
#define QUORIND_SESSIONS_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "bytes.h"
#include "client.h"
#include "crypto.h"
#include "limit.h"
#include "mutex.h"
#include "share_ledger.h"
#include "thread_annotations.h"

namespace quorind {

struct AesKey {
  SecretBytes bytes;  // 16, 24 or 32
};
struct RsaKey {
  crypto::PKey key;
};
using SessionKey = std::variant<AesKey, RsaKey>;

struct StarfishKey {
  SecretBytes key;
  Bytes keyId;
  uint32_t generation = 0;
  Bytes label;
};

inline constexpr size_t kStarfishSlots = 17;

// The longest key name, starfish key id and label that a session keeps: far past any that a
// caller uses, and small enough that 64 keys of a session stay small.
inline constexpr size_t kMaxKeyName = 256;
// The longest encoding parameter (the OAEP label): longer labels are hashed like short ones and
// no scheme needs one.
inline constexpr size_t kMaxEncodingParameter = 4096;

// Orders key names so that a name in a request can be looked up without a copy.
struct NameOrder {
  using is_transparent = void;
  bool operator()(ByteView left, ByteView right) const {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
  }
};

// A session's state, used by one command at a time: everything but owner, openValue and
// lastUsed is read and changed only by the holder of a SessionLease on it, which holds mutex.
// (The lock is a std::mutex, not a Mutex: a lease moves from the look-up into the command's
// context, a hand-over that clang's analysis cannot follow.)
struct Session {
  Session(const Client& owner, uint32_t openValue, ShareLedger& memory)
      : owner(owner), openValue(openValue), memory(memory) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { memory.Give(owner.uid, heldBytes); }

  // Counts the session's memory changing from before to after bytes against its owner; a
  // growth that the owner's share or the total refuses changes nothing, and account tells how
  // the owner stood.
  ShareLedger::Refusal Resize(size_t before, size_t after, ShareLedger::Account& account);

  // The user whose connection opened it; a client of unknown uid owns it by its connection.
  const Client owner;
  const uint32_t openValue;
  std::map<Bytes, SessionKey, NameOrder> keys;  // by name; "device" is never among them
  uint32_t signScheme = 0;                      // crypto::SignScheme
  uint32_t encryptionScheme = 0;                // crypto::RsaPadding
  Bytes encodingParameter;                      // the OAEP label
  std::array<std::optional<StarfishKey>, kStarfishSlots> starfish;

 private:
  friend class SessionTable;
  friend class SessionLease;
  ShareLedger& memory;
  uint64_t heldBytes = 0;
  std::mutex mutex;
  std::atomic<Clock::time_point> lastUsed{};  // of its last look-up, for the idle lifetime
};

// A session found for a command, locked for it until the lease is dropped: commands on one
// session run one after the other, commands on different sessions side by side.
//
// The order of the members carries meaning: lock_ is declared after session_, so that it is
// destroyed first and the lease unlocks the session's mutex while session_ still keeps the
// session alive (a session ended meanwhile is destroyed only when session_ lets go of it).
class SessionLease {
 public:
  SessionLease() = default;
  explicit SessionLease(std::shared_ptr<Session> session)
      : session_(std::move(session)), lock_(session_->mutex) {}
  Session* get() const { return session_.get(); }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  std::shared_ptr<Session> session_;
  std::unique_lock<std::mutex> lock_;
};

struct SessionLimits {
  size_t maxSessions = 256;
  size_t maxSessionsPerUid = 64;
  size_t maxKeysPerSession = 64;
  // What keys, names and parameters of all sessions may take, and one user's part of it.
  uint64_t memoryBudget = 64ull << 20;
  uint64_t memoryPerUid = 16ull << 20;
  // Counted from the session's last use, whether or not a connection of its owner is left: what
  // bounds the sessions of users who left is the user's share of sessions.
  Clock::duration idleLifetime = std::chrono::minutes(10);
};

class SessionTable {
 public:
  explicit SessionTable(const SessionLimits& limits)
      : limits_(limits),
        count_(limits.maxSessions, limits.maxSessionsPerUid),
        memory_(limits.memoryBudget, limits.memoryPerUid) {}

  struct Opened {
    uint32_t id = 0;  // 0 when refused
    Limit refused = Limit::kNone;
    ShareLedger::Account account;  // for a refusal by the uid's share or the table
  };

  // A new session of the client with a random non-zero identifier, unless the table or the
  // user's share of it (by the rule of share_ledger.h) is full. All clients of unknown uid count
  // as one user here.
  Opened Open(uint32_t openValue, const Client& owner, Clock::time_point now) EXCLUDES(mutex_);
  // The session, marked as used and locked for the caller, when the caller may use it: a client
  // of the owner's uid, or for an owner of unknown uid its own connection. To anyone else it
  // does not exist, as an identifier never issued.
  SessionLease Find(uint32_t id, const Client& caller, Clock::time_point now) EXCLUDES(mutex_);
  // Ends a session that Find would give the caller.
  bool Close(uint32_t id, const Client& caller) EXCLUDES(mutex_);
  // Ends the sessions that only this connection could reach (those of a client of unknown uid);
  // how many.
  size_t EndConnection(uint64_t connection) EXCLUDES(mutex_);
  // Ends every session unused for the idle lifetime; how many.
  size_t Reclaim(Clock::time_point now) EXCLUDES(mutex_);

  const SessionLimits& limits() const { return limits_; }
  const ShareLedger& counts() const { return count_; }
  const ShareLedger& memory() const { return memory_; }
  size_t count() const EXCLUDES(mutex_);

 private:
  using Sessions = std::map<uint32_t, std::shared_ptr<Session>>;

  static bool MayUse(const Session& session, const Client& caller);
  template <typename Predicate>
  size_t EraseIf(Predicate drop) REQUIRES(mutex_);
  void Erase(Sessions::iterator session) REQUIRES(mutex_);

  const SessionLimits limits_;
  // Sessions by uid, charged under mutex_; memory, charged by a lease holder (Session::Resize)
  // or by a session's end, with or without mutex_.
  ShareLedger count_;
  ShareLedger memory_;
  mutable Mutex mutex_;
  Sessions sessions_ GUARDED_BY(mutex_);
};

}  // namespace quorind

#endif  // QUORIND_SESSIONS_H_
