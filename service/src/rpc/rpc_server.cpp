#include "rpc_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "dispatch.h"
#include "listeners.h"
#include "peer_policy.h"
#include "record_marking.h"
#include "rpcbind_registration.h"

namespace quorind {

namespace {

// Room for the call header around the largest buffer write.
constexpr uint32_t kRecordOverhead = 64 * 1024;
constexpr uint32_t kLongestRecord = 0x7FFFFFFF;  // what a record mark can announce
// What a connection keeps between records, for requests and for replies alike: the library's
// calls and replies (1 KiB chunks) fit many times over.
constexpr size_t kBaseCapacity = 64 * 1024;
// Replies waiting for a peer that does not read them: past this the peer is closed. A single
// reply of any size is always queued.
constexpr size_t kReplyQueueCap = 256 * 1024;
// Records answered on one connection before the others get their turn.
constexpr int kRecordsPerTurn = 8;
constexpr int kAcceptsPerTurn = 64;
constexpr int kEventsPerWait = 64;
constexpr auto kReclaimInterval = std::chrono::seconds(5);

// Tags of the epoll entries: the stop signals, the listeners (1 to n) and the connections (their
// ids, counted on from there).
constexpr uint64_t kSignalTag = 0;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Connection {
  Connection(int fd, const Client& client, uint32_t maxRecord)
      : fd(fd), client(client), requests(kBaseCapacity, maxRecord), replies(kBaseCapacity) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd); }

  int fd;
  Client client;
  RecordReader requests;
  ByteQueue replies;
  bool watchingWrites = false;
  bool waiting = false;  // has records left over from its last turn
  bool closing = false;
};

bool Watch(int epollFd, int operation, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epollFd, operation, fd, &event) == 0;
}

}  // namespace

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

struct RpcServer::State {
  State(const Options& options, Service& service)
      : options(options),
        service(service),
        dispatcher(options, service),
        maxRecord(static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{options.maxBuffer} + kRecordOverhead, kLongestRecord))) {}

  std::string Open();
  int Serve();
  void Accept(const Listener& listener);
  void RefuseForWantOfDescriptors(const Listener& listener);
  void Admit(int fd);
  Connection* Find(uint64_t tag);
  void OnEvents(Connection& connection, uint32_t events);
  void Receive(Connection& connection);
  void AnswerRecords(Connection& connection);
  void AnswerWaiting();
  void Flush(Connection& connection);
  void Close(Connection& connection);
  void ForgetClosed();
  void Shutdown();

  const Options& options;
  Service& service;
  Dispatcher dispatcher;
  uint32_t maxRecord;
  std::vector<Listener> listeners;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  uint64_t lastTag = 0;
  std::vector<uint64_t> waiting;  // connections with records left over, in turn
  std::vector<uint64_t> serving;  // the turn being served, swapped with waiting
  std::vector<uint64_t> closed;
  int epollFd = -1;
  int signalFd = -1;
  int spareFd = -1;  // given up to refuse a client when descriptors run out
};

std::string RpcServer::State::Open() {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  const sigset_t stopSignals = StopSignals();
  signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (epollFd < 0 || signalFd < 0 || spareFd < 0 ||
      !Watch(epollFd, EPOLL_CTL_ADD, signalFd, EPOLLIN, kSignalTag)) {
    return Errno("cannot watch for stop signals");
  }
  for (const ListenAddress& address : options.listen) {
    Listener& listener = listeners.emplace_back();
    listener.address = address;
    if (std::string error = OpenListener(options, listener); !error.empty()) {
      return error;
    }
    if (!Watch(epollFd, EPOLL_CTL_ADD, listener.fd, EPOLLIN, listeners.size())) {
      return Errno("cannot serve " + listener.name);
    }
    if (options.registerWithRpcbind) {
      const std::string failure = RegisterWithRpcbind(listener);
      listener.registered = failure.empty();
      if (!listener.registered && !options.registerOptional) {
        return "rpcbind did not register " + listener.name + ": " + failure;
      }
      if (!listener.registered) {
        std::fprintf(stderr, "quorind: rpcbind did not register %s: %s\n", listener.name.c_str(),
                     failure.c_str());
      }
    }
  }
  lastTag = listeners.size();
  return {};
}

int RpcServer::State::Serve() {
  epoll_event events[kEventsPerWait];
  auto nextReclaim = std::chrono::steady_clock::now() + kReclaimInterval;
  for (;;) {
    const auto untilReclaim = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextReclaim - std::chrono::steady_clock::now());
    const int timeout =
        waiting.empty() ? static_cast<int>(std::max<int64_t>(untilReclaim.count(), 0)) : 0;
    const int ready = ::epoll_wait(epollFd, events, kEventsPerWait, timeout);
    if (ready < 0 && errno != EINTR) {
      std::perror("quorind: epoll_wait");
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kSignalTag) {
        return 0;
      }
      if (tag <= listeners.size()) {
        Accept(listeners[tag - 1]);
      } else if (Connection* connection = Find(tag)) {
        OnEvents(*connection, events[i].events);
      }
    }
    AnswerWaiting();
    ForgetClosed();
    if (std::chrono::steady_clock::now() >= nextReclaim) {
      service.Reclaim();
      nextReclaim = std::chrono::steady_clock::now() + kReclaimInterval;
    }
  }
}

void RpcServer::State::Accept(const Listener& listener) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
    } else if (errno == EMFILE || errno == ENFILE) {
      return RefuseForWantOfDescriptors(listener);
    } else if (errno != ECONNABORTED && errno != EINTR) {
      return;  // none left to accept
    }
  }
}

// Without a descriptor the waiting client could be neither served nor refused, and the listener
// would stay ready for ever: the spare descriptor makes room to accept and close it.
void RpcServer::State::RefuseForWantOfDescriptors(const Listener& listener) {
  ::close(spareFd);
  const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::fprintf(stderr, "quorind: out of descriptors: refused a client on %s\n",
               listener.name.c_str());
}

void RpcServer::State::Admit(int fd) {
  const uint32_t uid = PeerUid(fd);
  if (!PeerIsAllowed(fd, uid, options.allowedUids)) {
    if (options.verbose) {
      std::fprintf(stderr, "quorind: refused a client whose user is not allowed\n");
    }
    ::close(fd);
    return;
  }
  const int noDelay = 1;  // a reply leaves in one write; Nagle would only hold it back
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const uint64_t tag = ++lastTag;
  auto connection = std::make_unique<Connection>(fd, Client{tag, uid}, maxRecord);
  if (Watch(epollFd, EPOLL_CTL_ADD, fd, EPOLLIN, tag)) {
    connections.emplace(tag, std::move(connection));
  }
}

Connection* RpcServer::State::Find(uint64_t tag) {
  const auto found = connections.find(tag);
  return found != connections.end() && !found->second->closing ? found->second.get() : nullptr;
}

void RpcServer::State::OnEvents(Connection& connection, uint32_t events) {
  if ((events & EPOLLOUT) != 0) {
    Flush(connection);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !connection.closing) {
    Receive(connection);
  }
}

// One read per turn, into all the room there is: a record that has fully arrived comes in whole.
void RpcServer::State::Receive(Connection& connection) {
  const std::span<uint8_t> room = connection.requests.ReadRoom();
  const ssize_t count = ::read(connection.fd, room.data(), room.size());
  if (count > 0) {
    connection.requests.Received(static_cast<size_t>(count));
    AnswerRecords(connection);
  } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
    Close(connection);
  }
}

void RpcServer::State::AnswerRecords(Connection& connection) {
  for (int answered = 0; answered < kRecordsPerTurn; ++answered) {
    if (connection.replies.size() >= kReplyQueueCap) {
      Flush(connection);
    }
    if (connection.replies.size() >= kReplyQueueCap && !connection.closing) {
      if (options.verbose) {
        std::fprintf(stderr, "quorind: closed a client that does not read its replies\n");
      }
      return Close(connection);
    }
    ByteView record;
    switch (connection.requests.Take(record)) {
      case RecordReader::Next::kIncomplete:
        return Flush(connection);
      case RecordReader::Next::kTooLong:
        return Close(connection);
      case RecordReader::Next::kRecord:
        if (!dispatcher.Answer(connection.client, record, connection.replies)) {
          return Close(connection);
        }
        connection.requests.Done();
    }
  }
  if (!connection.waiting) {
    connection.waiting = true;
    waiting.push_back(connection.client.connection);
  }
  Flush(connection);
}

void RpcServer::State::AnswerWaiting() {
  serving.swap(waiting);
  for (const uint64_t tag : serving) {
    if (Connection* connection = Find(tag)) {
      connection->waiting = false;
      AnswerRecords(*connection);
    }
  }
  serving.clear();
}

// Writes what the peer takes now; the rest waits for the socket to become writable.
void RpcServer::State::Flush(Connection& connection) {
  while (!connection.replies.empty()) {
    const std::span<uint8_t> bytes = connection.replies.bytes();
    const ssize_t sent =
        ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && errno != EAGAIN) {
      return Close(connection);
    }
    if (sent > 0) {
      connection.replies.Consume(static_cast<size_t>(sent));
    }
    if (sent < 0 || static_cast<size_t>(sent) < bytes.size()) {
      break;
    }
  }
  const bool pending = !connection.replies.empty();
  if (pending != connection.watchingWrites) {
    connection.watchingWrites = pending;
    if (!Watch(epollFd, EPOLL_CTL_MOD, connection.fd, EPOLLIN | (pending ? EPOLLOUT : 0u),
               connection.client.connection)) {
      Close(connection);
    }
  }
}

void RpcServer::State::Close(Connection& connection) {
  if (!connection.closing) {
    connection.closing = true;
    closed.push_back(connection.client.connection);
  }
}

// Connections are dropped only between turns, so that none is destroyed while it is served.
void RpcServer::State::ForgetClosed() {
  for (const uint64_t tag : closed) {
    connections.erase(tag);
    service.Disconnect(tag);
  }
  closed.clear();
}

void RpcServer::State::Shutdown() {
  for (auto& [tag, connection] : connections) {
    service.Disconnect(tag);
  }
  connections.clear();
  for (Listener& listener : listeners) {
    if (listener.registered) {
      UnregisterFromRpcbind(listener);
    }
    CloseListener(listener);
  }
  listeners.clear();
  for (int* fd : {&epollFd, &signalFd, &spareFd}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

RpcServer::RpcServer(const Options& options, Service& service)
    : state_(std::make_unique<State>(options, service)) {}

RpcServer::~RpcServer() { state_->Shutdown(); }

std::string RpcServer::Start() {
  if (std::string error = state_->Open(); !error.empty()) {
    return error;
  }
  for (const Listener& listener : state_->listeners) {
    std::printf("quorind: listening on %s\n", listener.name.c_str());
  }
  std::fflush(stdout);
  return {};
}

int RpcServer::Run() { return state_->Serve(); }

}  // namespace quorind
