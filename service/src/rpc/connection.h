// One accepted connection as its serving loop keeps it: the peer, its request and reply streams,
// and the state of its turn. Only its loop's thread touches it.
#ifndef QUORIND_CONNECTION_H_
#define QUORIND_CONNECTION_H_

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "client.h"
#include "record_marking.h"

namespace quorind {

// What the accepting thread decided: served, or refused, in which case only its first call is
// answered (with the refusal) before it is closed.
enum class Admission {
  kServed,
  kNotAllowed,  // its user is not one quorind serves
  kPastCap,     // past the connections its user, or all users, may have
};

// What a connection keeps between records, for requests and for replies alike: the library's
// calls and replies (1 KiB chunks) fit many times over.
inline constexpr size_t kBaseCapacity = size_t{64} * 1024;
// Replies waiting for a peer that does not read them: past this no further record of the peer
// is answered until it has taken them. A single reply of any size is always queued whole.
inline constexpr size_t kReplyQueueCap = size_t{256} * 1024;
// A refused peer's first call is read only this far: the library's and rpcinfo's fit.
inline constexpr uint32_t kRefusedRecordLimit = 8 * 1024;

struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(int fd, const Client& client, Admission admission, uint32_t maxRecord,
             Clock::time_point now)
      : fd(fd),
        client(client),
        admission(admission),
        requests(kBaseCapacity, admission == Admission::kServed ? maxRecord : kRefusedRecordLimit),
        replies(kBaseCapacity),
        accepted(now),
        lastActivity(now),
        lastProgress(now) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd); }

  const int fd;
  const Client client;
  const Admission admission;
  RecordReader requests;
  ByteQueue replies;
  uint32_t watched = 0;  // the events epoll watches for it; 0 when it is not in the set
  bool waiting = false;  // has records left over from its last turn
  bool paused = false;   // records wait for its replies to drain below the cap
  bool commandRunning = false;
  bool closing = false;
  bool fastPathReady = false;  // its receive timeout is set for the fast path
  size_t chargedRecords = 0;   // what partialRecords counts for it
  const Clock::time_point accepted;
  Clock::time_point lastActivity;
  Clock::time_point lastProgress;  // of its replies' sending
  Clock::time_point recordSince;   // when the unfinished record's first bytes came
};

}  // namespace quorind

#endif  // QUORIND_CONNECTION_H_
