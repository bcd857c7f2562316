#include "serving_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "record_marking.h"

namespace quorind {

namespace {

using Clock = std::chrono::steady_clock;

// Room for the call header around the largest buffer write.
constexpr uint32_t kRecordOverhead = 64 * 1024;
constexpr uint32_t kLongestRecord = 0x7FFFFFFF;  // what a record mark can announce
// What a connection keeps between records, for requests and for replies alike: the library's
// calls and replies (1 KiB chunks) fit many times over.
constexpr size_t kBaseCapacity = 64 * 1024;
// Replies waiting for a peer that does not read them: past this no further record of the peer
// is answered until it has taken them. A single reply of any size is always queued whole.
constexpr size_t kReplyQueueCap = 256 * 1024;
// Records answered on one connection before the others get their turn.
constexpr int kRecordsPerTurn = 8;
constexpr int kEventsPerWait = 64;
constexpr auto kTimeoutCheckInterval = std::chrono::seconds(1);

// Tags of the epoll entries: the wake-up descriptor and the connections (by their number, which
// the accepting thread counts for all loops).
constexpr uint64_t kWakeTag = 0;

uint32_t MaxRecord(const Options& options) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{options.maxBuffer} + kRecordOverhead, kLongestRecord));
}

}  // namespace

struct Connection {
  Connection(int fd, const Client& client, uint32_t maxRecord, Clock::time_point now)
      : fd(fd),
        client(client),
        requests(kBaseCapacity, maxRecord),
        replies(kBaseCapacity),
        lastActivity(now),
        lastProgress(now) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd); }

  int fd;
  Client client;
  RecordReader requests;
  ByteQueue replies;
  uint32_t watched = 0;  // the events epoll watches for it; 0 when it is not in the set
  bool waiting = false;  // has records left over from its last turn
  bool paused = false;   // records wait for its replies to drain below the cap
  bool commandRunning = false;
  bool closing = false;
  size_t chargedRecords = 0;  // what partialRecords counts for it
  Clock::time_point lastActivity;
  Clock::time_point lastProgress;  // of its replies' sending
  Clock::time_point recordSince;   // when the unfinished record's first bytes came
};

LoopShared::LoopShared(const Options& options, Service& service, CommandWorkers& workers,
                       uint64_t partialBudget, uint64_t partialPerUid)
    : options(options),
      service(service),
      dispatcher(options, service),
      workers(workers),
      maxRecord(MaxRecord(options)),
      connections(options.maxConnections, options.maxConnectionsPerUid),
      partialRecords(partialBudget, partialPerUid) {}

ServingLoop::ServingLoop(LoopShared& shared) : shared_(shared) {}

ServingLoop::~ServingLoop() {
  for (auto& [fd, client] : adopted_) {
    ::close(fd);
  }
  for (int* fd : {&epollFd_, &wakeFd_}) {
    if (*fd >= 0) {
      ::close(*fd);
    }
  }
}

namespace {

bool EpollControl(int epollFd, int operation, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epollFd, operation, fd, &event) == 0;
}

}  // namespace

std::string ServingLoop::Open() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0 ||
      !EpollControl(epollFd_, EPOLL_CTL_ADD, wakeFd_, EPOLLIN, kWakeTag)) {
    return std::string("cannot start a serving loop: ") + std::strerror(errno);
  }
  nextTimeoutCheck_ = Clock::now() + kTimeoutCheckInterval;
  return {};
}

void ServingLoop::Run() {
  while (!stopping_) {
    const auto untilCheck =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextTimeoutCheck_ - Clock::now());
    fastCandidate_ = 0;
    handed_ = false;
    Wait(waiting_.empty() ? std::max(untilCheck, std::chrono::milliseconds(0))
                          : std::chrono::milliseconds(0));
    TakeAdopted();
    FinishCommands();
    AnswerWaiting();
    ForgetClosed();
    if (Connection* connection = fastCandidate_ != 0 ? Find(fastCandidate_) : nullptr) {
      Guarded(*connection, [&] { ServeFast(*connection); });
      ForgetClosed();
    }
    if (Clock::now() >= nextTimeoutCheck_) {
      CheckTimeouts();
      ForgetClosed();
      nextTimeoutCheck_ = Clock::now() + kTimeoutCheckInterval;
    }
  }
  for (auto& [tag, connection] : connections_) {
    shared_.partialRecords.Give(connection->client.uid, connection->chargedRecords);
    shared_.connections.Give(connection->client.uid, 1);
    shared_.service.Disconnect(connection->client);
  }
  connections_.clear();
}

void ServingLoop::Stop() {
  stopping_ = true;
  handed_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void ServingLoop::Adopt(int fd, const Client& client) {
  {
    const std::lock_guard lock(handedMutex_);
    adopted_.emplace_back(fd, client);
  }
  ++load_;
  handed_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void ServingLoop::Complete(std::list<Completion>& slot) {
  {
    const std::lock_guard lock(handedMutex_);
    completed_.splice(completed_.end(), slot);
  }
  handed_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

int ServingLoop::Wait(std::chrono::milliseconds timeout) {
  epoll_event events[kEventsPerWait];
  const int ready =
      ::epoll_wait(epollFd_, events, kEventsPerWait, static_cast<int>(timeout.count()));
  for (int i = 0; i < ready; ++i) {
    OnEvent(events[i].data.u64, events[i].events, static_cast<size_t>(ready));
  }
  return ready;
}

void ServingLoop::OnEvent(uint64_t tag, uint32_t events, size_t ready) {
  if (tag == kWakeTag) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    return;
  }
  Connection* connection = Find(tag);
  if (connection == nullptr) {
    return;
  }
  if ((events & EPOLLOUT) != 0) {
    Flush(*connection);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !connection->closing) {
    Guarded(*connection, [&] { Receive(*connection); });
    fastCandidate_ = ready == 1 ? tag : 0;
  }
}

// Room for a record or a reply that the heap cannot give ends that connection, never the process.
template <typename Work>
void ServingLoop::Guarded(Connection& connection, Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    Close(connection, "out of memory for its requests or replies");
  }
}

void ServingLoop::TakeAdopted() {
  std::vector<std::pair<int, Client>> adopted;
  {
    const std::lock_guard lock(handedMutex_);
    adopted.swap(adopted_);
  }
  for (const auto& [fd, client] : adopted) {
    std::unique_ptr<Connection> connection;
    try {
      connection = std::make_unique<Connection>(fd, client, shared_.maxRecord, Clock::now());
    } catch (const std::bad_alloc&) {
      ::close(fd);
      shared_.connections.Give(client.uid, 1);
      --load_;
      continue;
    }
    shared_.service.Connect(client);
    Connection& taken = *connection;
    connections_.emplace(client.connection, std::move(connection));
    Watch(taken);
  }
}

Connection* ServingLoop::Find(uint64_t tag) {
  const auto found = connections_.find(tag);
  return found != connections_.end() && !found->second->closing ? found->second.get() : nullptr;
}

// One read per turn, into all the room there is: a record that has fully arrived comes in whole.
void ServingLoop::Receive(Connection& connection) {
  const std::span<uint8_t> room = connection.requests.ReadRoom();
  const ssize_t count = ::recv(connection.fd, room.data(), room.size(), MSG_DONTWAIT);
  if (count > 0) {
    if (!connection.requests.partial()) {
      connection.recordSince = Clock::now();
    }
    connection.requests.Received(static_cast<size_t>(count));
    connection.lastActivity = Clock::now();
    AnswerRecords(connection);
  } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
    Close(connection, nullptr);
  }
}

// While one connection is all the loop has, it waits for its next call in the receive itself,
// bounded by kFastPathWait, instead of in epoll: a busy client then costs one receive and one
// send per call. Anything handed to the loop meanwhile (a new connection, the stop) ends it at
// the next call or within kFastPathWait.
void ServingLoop::ServeFast(Connection& connection) {
  while (connections_.size() == 1 && !connection.closing && !connection.commandRunning &&
         waiting_.empty() && connection.replies.empty() && !handed_ && !stopping_) {
    const std::span<uint8_t> room = connection.requests.ReadRoom();
    const ssize_t count = ::recv(connection.fd, room.data(), room.size(), 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;  // quiet for a while: back to epoll
    }
    if (count <= 0) {
      return Close(connection, nullptr);
    }
    if (!connection.requests.partial()) {
      connection.recordSince = Clock::now();
    }
    connection.requests.Received(static_cast<size_t>(count));
    connection.lastActivity = Clock::now();
    AnswerRecords(connection);
  }
}

void ServingLoop::AnswerRecords(Connection& connection) {
  int answered = 0;
  while (!connection.closing && !connection.commandRunning) {
    if (connection.replies.size() >= kReplyQueueCap) {
      connection.paused = true;
      break;
    }
    if (!TakeRecord(connection)) {
      break;
    }
    if (++answered == kRecordsPerTurn) {
      if (!connection.waiting) {
        connection.waiting = true;
        waiting_.push_back(connection.client.connection);
      }
      break;
    }
  }
  ChargeRecords(connection);
  Flush(connection);
}

// Answers or starts the next whole record; false when there is none (or the stream broke).
bool ServingLoop::TakeRecord(Connection& connection) {
  ByteView record;
  switch (connection.requests.Take(record)) {
    case RecordReader::Next::kIncomplete:
      return false;
    case RecordReader::Next::kTooLong:
      Close(connection, "a record longer than the largest request");
      return false;
    case RecordReader::Next::kRecord:
      break;
  }
  PendingCommand pending;
  switch (shared_.dispatcher.Answer(connection.client, record, connection.replies, pending)) {
    case Dispatcher::Outcome::kNotACall:
      Close(connection, nullptr);
      return false;
    case Dispatcher::Outcome::kCommand:
      connection.requests.Done();
      StartCommand(connection, pending);
      return false;
    case Dispatcher::Outcome::kAnswered:
      break;
  }
  connection.requests.Done();
  if (connection.requests.partial()) {
    connection.recordSince = Clock::now();
  }
  return true;
}

// The connection's further records wait until the command has run, so that it sees them in the
// order it sent them; meanwhile nothing of it is read. The place of its completion is made here,
// where an allocation that fails closes this connection before anything ran (see Guarded): the
// worker reports into it without allocating, so that no connection waits on a command that has
// run.
void ServingLoop::StartCommand(Connection& connection, const PendingCommand& pending) {
  std::list<Completion> slot(1);
  slot.front().tag = connection.client.connection;
  slot.front().xid = pending.xid;
  const Client client = connection.client;
  shared_.workers.Submit(client.uid, [this, client, pending, slot = std::move(slot)]() mutable {
    slot.front().result = shared_.dispatcher.Run(client, pending);
    Complete(slot);
  });
  connection.commandRunning = true;
}

void ServingLoop::FinishCommands() {
  {
    const std::lock_guard lock(handedMutex_);
    finishing_.splice(finishing_.end(), completed_);
  }
  for (const Completion& completion : finishing_) {
    const auto found = connections_.find(completion.tag);
    if (found == connections_.end()) {
      continue;
    }
    Connection& connection = *found->second;
    connection.commandRunning = false;
    connection.lastActivity = Clock::now();
    if (connection.closing) {
      continue;  // ForgetClosed lets it go now
    }
    Guarded(connection, [&] {
      Dispatcher::ReplyCall(connection.replies, completion.xid, completion.result);
      if (completion.result.closeConnection) {
        Flush(connection);
        Close(connection, nullptr);  // the service told why
      } else {
        AnswerRecords(connection);
      }
    });
  }
  finishing_.clear();
}

void ServingLoop::AnswerWaiting() {
  serving_.swap(waiting_);
  for (const uint64_t tag : serving_) {
    if (Connection* connection = Find(tag)) {
      connection->waiting = false;
      Guarded(*connection, [&] { AnswerRecords(*connection); });
    }
  }
  serving_.clear();
}

// Writes what the peer takes now; the rest waits for the socket to become writable.
void ServingLoop::Flush(Connection& connection) {
  while (!connection.replies.empty()) {
    const std::span<uint8_t> bytes = connection.replies.bytes();
    const ssize_t sent =
        ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && errno != EAGAIN) {
      return Close(connection, nullptr);
    }
    if (sent > 0) {
      connection.replies.Consume(static_cast<size_t>(sent));
      connection.lastProgress = Clock::now();
    }
    if (sent < 0 || static_cast<size_t>(sent) < bytes.size()) {
      break;
    }
  }
  Watch(connection);
  // Replies that drained below the cap let the records behind them be answered.
  if (connection.paused && connection.replies.size() < kReplyQueueCap && !connection.waiting) {
    connection.paused = false;
    connection.waiting = true;
    waiting_.push_back(connection.client.connection);
  }
}

// Reads are watched while the connection may take records, writes while replies wait; a
// connection that is watched for nothing is out of the set, so that a peer's hang-up cannot
// wake the loop again and again while its command runs.
void ServingLoop::Watch(Connection& connection) {
  if (connection.closing) {
    return;
  }
  uint32_t events = 0;
  if (!connection.commandRunning && connection.replies.size() < kReplyQueueCap) {
    events |= EPOLLIN;
  }
  if (!connection.replies.empty()) {
    events |= EPOLLOUT;
  }
  if (events == connection.watched) {
    return;
  }
  const uint64_t tag = connection.client.connection;
  bool done = true;
  if (events == 0) {
    done = EpollControl(epollFd_, EPOLL_CTL_DEL, connection.fd, 0, tag);
  } else {
    done = EpollControl(epollFd_, connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                        connection.fd, events, tag);
  }
  connection.watched = events;
  if (!done) {
    Close(connection, nullptr);
  }
}

// Bytes of records not yet answered count against the peer's user; past its share (or the
// total) the connection that grew is closed.
void ServingLoop::ChargeRecords(Connection& connection) {
  const size_t held = connection.requests.held();
  const uint32_t uid = connection.client.uid;
  if (held <= connection.chargedRecords) {
    shared_.partialRecords.Give(uid, connection.chargedRecords - held);
    connection.chargedRecords = held;
    return;
  }
  switch (shared_.partialRecords.Take(uid, held - connection.chargedRecords)) {
    case ShareLedger::Refusal::kNone:
      connection.chargedRecords = held;
      return;
    case ShareLedger::Refusal::kUidShare:
      return Close(connection, "past the uid's share of bytes in unfinished records");
    case ShareLedger::Refusal::kTotal:
      return Close(connection, "past the bytes all unfinished records may hold");
  }
}

void ServingLoop::CheckTimeouts() {
  const Clock::time_point now = Clock::now();
  const auto recordTimeout = std::chrono::seconds(shared_.options.recordTimeoutSeconds);
  const auto idleTimeout = std::chrono::seconds(shared_.options.idleTimeoutSeconds);
  for (auto& [tag, connection] : connections_) {
    if (connection->closing || connection->commandRunning) {
      continue;
    }
    if (!connection->replies.empty() && now - connection->lastProgress >= recordTimeout) {
      Close(*connection, "replies left unread past the record timeout");
    } else if (connection->requests.partial() && now - connection->recordSince >= recordTimeout) {
      Close(*connection, "a record left unfinished past the record timeout");
    } else if (now - connection->lastActivity >= idleTimeout) {
      Close(*connection, "idle past the idle timeout");
    }
  }
}

// why, when given, is told with --verbose.
void ServingLoop::Close(Connection& connection, const char* why) {
  if (connection.closing) {
    return;
  }
  if (why != nullptr) {
    Tell(DescribeClient(connection.client) + " closed: " + why);
  }
  connection.closing = true;
  if (connection.watched != 0) {
    EpollControl(epollFd_, EPOLL_CTL_DEL, connection.fd, 0, connection.client.connection);
    connection.watched = 0;
  }
  closed_.push_back(connection.client.connection);
}

// Connections are dropped only between turns, so that none is destroyed while it is served, and
// one whose command still runs only once it has run, so that its response finds no buffers
// left behind.
void ServingLoop::ForgetClosed() {
  std::vector<uint64_t> later;
  for (const uint64_t tag : closed_) {
    const auto found = connections_.find(tag);
    if (found == connections_.end()) {
      continue;
    }
    Connection& connection = *found->second;
    if (connection.commandRunning) {
      later.push_back(tag);
      continue;
    }
    shared_.partialRecords.Give(connection.client.uid, connection.chargedRecords);
    shared_.connections.Give(connection.client.uid, 1);
    shared_.service.Disconnect(connection.client);
    connections_.erase(found);
    --load_;
  }
  closed_.swap(later);
}

void ServingLoop::Tell(const std::string& line) const {
  if (shared_.options.verbose) {
    std::fprintf(stderr, "quorind: %s\n", line.c_str());
  }
}

}  // namespace quorind
