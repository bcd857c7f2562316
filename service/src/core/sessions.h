// Sessions: the keys and algorithm choices of one client between command 8 and command 9.
#ifndef QUORIND_SESSIONS_H_
#define QUORIND_SESSIONS_H_

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "bytes.h"
#include "crypto.h"
#include "limit.h"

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

// Orders key names so that a name in a request can be looked up without a copy.
struct NameOrder {
  using is_transparent = void;
  bool operator()(ByteView left, ByteView right) const {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
  }
};

struct Session {
  uint32_t openValue = 0;
  uint32_t uid = 0;  // of the client that opened it, whose cap it counts against
  std::map<Bytes, SessionKey, NameOrder> keys;  // by name; "device" is never among them
  uint32_t signScheme = 0;                      // crypto::SignScheme
  uint32_t encryptionScheme = 0;                // crypto::RsaPadding
  Bytes encodingParameter;                      // the OAEP label
  std::array<std::optional<StarfishKey>, kStarfishSlots> starfish;
  Clock::time_point lastUsed;
};

struct SessionLimits {
  size_t maxSessions = 256;
  size_t maxSessionsPerUid = 64;
  size_t maxKeysPerSession = 64;
  Clock::duration idleLifetime = std::chrono::minutes(10);
};

class SessionTable {
 public:
  explicit SessionTable(const SessionLimits& limits) : limits_(limits) {}

  struct Opened {
    uint32_t id = 0;  // 0 when refused
    Limit refused = Limit::kNone;
  };

  // A new session of the uid with a random non-zero identifier, unless the table or the uid's
  // share of it is full. Any client that knows the identifier may use the session.
  Opened Open(uint32_t openValue, uint32_t uid, Clock::time_point now);
  bool Close(uint32_t id);
  // The session, marked as used, or null.
  Session* Find(uint32_t id, Clock::time_point now);
  // Ends every session idle for the idle lifetime; how many.
  size_t Reclaim(Clock::time_point now);

  const SessionLimits& limits() const { return limits_; }
  size_t count() const { return sessions_.size(); }

 private:
  using Sessions = std::map<uint32_t, Session>;

  void Erase(Sessions::iterator session);

  SessionLimits limits_;
  Sessions sessions_;
  std::map<uint32_t, size_t> openByUid_;
};

}  // namespace quorind

#endif  // QUORIND_SESSIONS_H_
