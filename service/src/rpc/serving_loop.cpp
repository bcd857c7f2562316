#include "serving_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
constexpr uint32_t kRecordOverhead = uint32_t{64} * 1024;
constexpr uint32_t kLongestRecord = 0x7FFFFFFF;  // what a record mark can announce
// Records answered on one connection before the others get their turn.
constexpr int kRecordsPerTurn = 8;
constexpr auto kTimeoutCheckInterval = std::chrono::seconds(1);
// How long a refused peer may take to send the first call that its refusal answers.
constexpr auto kRefusalWait = std::chrono::seconds(1);

uint32_t MaxRecord(const Options& options) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{options.maxBuffer} + kRecordOverhead, kLongestRecord));
}

}  // namespace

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
  const MutexLock lock(handedMutex_);
  for (const Handed& handed : adopted_) {
    ::close(handed.fd);
    GiveBack(handed.client, handed.admission, 0);
  }
  if (epollFd_ >= 0) {
    ::close(epollFd_);
  }
}

std::string ServingLoop::Open() {
  if (std::string error = wake_.Open(); !error.empty()) {
    return error;
  }
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0 || !EpollControl(epollFd_, EPOLL_CTL_ADD, wake_.fd(), EPOLLIN, kWakeTag)) {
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
    wake_.Reset();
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
    Release(*connection);
  }
  connections_.clear();
}

void ServingLoop::Stop() {
  stopping_ = true;
  wake_.Wake(LoopWake::Reach::kInterrupt);
}

void ServingLoop::Adopt(int fd, const Client& client, Admission admission) {
  {
    const MutexLock lock(handedMutex_);
    adopted_.push_back({fd, client, admission});
  }
  ++load_;
  wake_.Wake(LoopWake::Reach::kInterrupt);
}

void ServingLoop::Complete(uint64_t tag, uint32_t xid, const CallResult& result) {
  {
    const MutexLock lock(handedMutex_);
    completed_.push_back({tag, xid, result});
  }
  wake_.Wake(LoopWake::Reach::kEpoll);
}

void ServingLoop::TakeAdopted() {
  std::vector<Handed> adopted;
  {
    const MutexLock lock(handedMutex_);
    adopted.swap(adopted_);
  }
  for (const Handed& handed : adopted) {
    Take(handed);
  }
}

// A connection that cannot be given its state is let go as if it had closed at once.
void ServingLoop::Take(const Handed& handed) {
  std::unique_ptr<Connection> connection;
  try {
    connection = std::make_unique<Connection>(handed.fd, handed.client, handed.admission,
                                              shared_.maxRecord, Clock::now());
    connections_.emplace(handed.client.connection, std::move(connection));
  } catch (const std::bad_alloc&) {
    if (connection == nullptr) {
      ::close(handed.fd);  // otherwise the connection closes it as it goes
    }
    GiveBack(handed.client, handed.admission, 0);
    --load_;
    return;
  }
  Connection& taken = *connections_.at(handed.client.connection);
  const int noDelay = 1;  // a reply leaves in one write; Nagle would only hold it back
  ::setsockopt(taken.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  if (taken.admission == Admission::kServed) {
    shared_.service.Connect(taken.client);
  }
  Watch(taken);
}

Connection* ServingLoop::Find(uint64_t tag) {
  const auto found = connections_.find(tag);
  return found != connections_.end() && !found->second->closing ? found->second.get() : nullptr;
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
  if (connection.admission != Admission::kServed) {
    Refuse(connection, record);
    return false;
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

// The refusal answers the first call, and the connection ends as soon as it is sent.
void ServingLoop::Refuse(Connection& connection, ByteView record) {
  const bool answered = Dispatcher::ReplyRefused(record, connection.admission, connection.replies);
  connection.requests.Done();
  if (answered) {
    Flush(connection);
  }
  Close(connection, nullptr);
}

// The connection's further records wait until the command has run, so that it sees them in the
// order it sent them; meanwhile nothing of it is read. Room for every running command's
// completion is made here, so that a worker can always report one (Complete never allocates);
// what cannot be had throws before anything runs, and the connection closes.
void ServingLoop::StartCommand(Connection& connection, const PendingCommand& pending) {
  {
    const MutexLock lock(handedMutex_);
    completed_.reserve(commandsRunning_ + 1);
  }
  finishing_.reserve(commandsRunning_ + 1);
  const Client client = connection.client;
  shared_.workers.Submit(client.uid, [this, client, pending] {
    Complete(client.connection, pending.xid, shared_.dispatcher.Run(client, pending));
  });
  connection.commandRunning = true;
  ++commandsRunning_;
}

void ServingLoop::FinishCommands() {
  {
    const MutexLock lock(handedMutex_);
    finishing_.swap(completed_);
  }
  for (const Completion& completion : finishing_) {
    const auto found = connections_.find(completion.tag);
    if (found == connections_.end()) {
      continue;
    }
    Connection& connection = *found->second;
    connection.commandRunning = false;
    --commandsRunning_;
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

// Bytes of records not yet answered count against the peer's user; past its share (or the
// total) the connection that grew is closed. A refused peer's one record is bounded by itself.
void ServingLoop::ChargeRecords(Connection& connection) {
  if (connection.admission != Admission::kServed) {
    return;
  }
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
    if (connection->admission != Admission::kServed) {
      if (now - connection->accepted >= kRefusalWait) {
        Close(*connection, "refused, and sent no call to answer with the refusal");
      }
    } else if (!connection->replies.empty() && now - connection->lastProgress >= recordTimeout) {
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
    Release(connection);
    connections_.erase(found);
    --load_;
  }
  closed_.swap(later);
}

void ServingLoop::Release(Connection& connection) {
  GiveBack(connection.client, connection.admission, connection.chargedRecords);
  if (connection.admission == Admission::kServed) {
    shared_.service.Disconnect(connection.client);
  }
}

// What a connection was counted for, given back.
void ServingLoop::GiveBack(const Client& client, Admission admission, size_t chargedRecords) {
  if (admission != Admission::kServed) {
    --shared_.refusalsHeld;
    return;
  }
  shared_.partialRecords.Give(client.uid, chargedRecords);
  shared_.connections.Give(client.uid, 1);
}

void ServingLoop::Tell(const std::string& line) const {
  if (shared_.options.verbose) {
    std::fprintf(stderr, "quorind: %s\n", line.c_str());
  }
}

}  // namespace quorind
