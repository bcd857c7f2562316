#include "rpc/rpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "rpc/command_workers.h"
#include "rpc/listeners.h"
#include "rpc/peer_policy.h"
#include "rpc/rpcbind_registration.h"
#include "rpc/serving_loop.h"

namespace quorind {

namespace {

constexpr auto kReclaimInterval = std::chrono::seconds(5);
// Bounds one turn, so that a flood on one listener cannot keep the others, the stop signal or the
// reclaiming waiting.
constexpr int kAcceptsPerTurn = 64;

// hardware_concurrency may return 0 when the count is not known.
size_t CpuCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// A signalfd delivers only signals that are blocked, so this set must be blocked before any thread
// is started; threads inherit the mask of the one that makes them.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// One CPU gives 1 loop and 16 give 8.
size_t ServingThreads(const Options& options) {
  return options.threads != 0 ? options.threads : std::min<size_t>(CpuCount(), 8);
}

// One CPU still gives 2 threads, and 16 give 8.
size_t CommandThreads(const Options& options) {
  return options.workers != 0 ? options.workers : std::clamp<size_t>(CpuCount(), 2, 8);
}

struct RpcServer::State {
  State(const Options& options, Service& service, const ServiceLimits& limits)
      : options(options),
        service(service),
        limits(limits),
        workers(CommandThreads(options), {0, static_cast<uint32_t>(::geteuid())}) {}

  std::string OpenListeners(const std::vector<int>& activated);
  std::string Register(Listener& listener);
  std::string StartLoops();
  int Serve();
  void Accept(const Listener& listener);
  void RefuseForWantOfDescriptors(const Listener& listener);
  void Admit(int fd);
  Admission Judge(const Client& client);
  static bool ShouldTell(RefusalNotices<>& notices, uint32_t uid);
  void Shutdown();

  const Options& options;
  Service& service;
  const ServiceLimits limits;
  std::vector<Listener> listeners;
  std::unique_ptr<LoopShared> shared;
  std::vector<std::unique_ptr<ServingLoop>> loops;
  std::vector<std::thread> threads;
  int signalFd = -1;
  int spareFd = -1;  // given up to refuse a client when descriptors run out
  uint64_t lastConnection = 0;
  RefusalNotices<> refusedUsers;
  RefusalNotices<> usersPastCap;
  // Last, so that it goes first: a command that still runs reports to its loop.
  CommandWorkers workers;
};

std::string RpcServer::State::OpenListeners(const std::vector<int>& activated) {
  const sigset_t stopSignals = StopSignals();
  signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (signalFd < 0 || spareFd < 0) {
    return std::string("cannot watch for stop signals: ") + std::strerror(errno);
  }
  for (const int fd : activated) {
    // The entry joins the list before it is opened, so that Shutdown also reaches a listener that
    // failed halfway. The reference holds only until the next entry is added.
    Listener& listener = listeners.emplace_back();
    if (std::string error = AdoptListener(fd, listener); !error.empty()) {
      return error;
    }
    if (std::string error = Register(listener); !error.empty()) {
      return error;
    }
  }
  for (const ListenAddress& address : options.listen) {
    Listener& listener = listeners.emplace_back();
    listener.address = address;
    if (std::string error = OpenListener(options, listener); !error.empty()) {
      return error;
    }
    if (std::string error = Register(listener); !error.empty()) {
      return error;
    }
  }
  return {};
}

// With --register; a failure ends the start unless it was asked to be optional.
std::string RpcServer::State::Register(Listener& listener) {
  if (!options.registerWithRpcbind) {
    return {};
  }
  const std::string failure = RegisterWithRpcbind(listener);
  // Remembered for Shutdown, which takes back only registrations that succeeded.
  listener.registered = failure.empty();
  if (!listener.registered && !options.registerOptional) {
    return "rpcbind did not register " + listener.name + ": " + failure;
  }
  if (!listener.registered) {
    std::fprintf(stderr, "quorind: rpcbind did not register %s: %s\n", listener.name.c_str(),
                 failure.c_str());
  }
  return {};
}

// The loops share the listeners; unfinished records may hold as much as all buffers together,
// and one user as much of that as of the buffers.
std::string RpcServer::State::StartLoops() {
  // One user's part is multiplied before it is divided, to lose no more than the last fraction: 50
  // percent of 128 MiB is 64 MiB.
  const BufferLimits& buffers = limits.buffers;
  shared = std::make_unique<LoopShared>(options, service, workers, buffers.totalBudget,
                                        buffers.totalBudget * buffers.uidSharePercent / 100);
  for (size_t i = 0; i < ServingThreads(options); ++i) {
    auto& loop = loops.emplace_back(std::make_unique<ServingLoop>(*shared));
    if (std::string error = loop->Open(); !error.empty()) {
      return error;
    }
  }
  // Threads start only once all loops are open, so a failed Open leaves none running. Each thread
  // refers to its element of loops, which must not grow from here on.
  for (auto& loop : loops) {
    threads.emplace_back([&loop] { loop->Run(); });
  }
  return {};
}

// The loops serve; this thread accepts, hands each connection to the loop with the fewest,
// waits for a stop signal and reclaims what was left idle.
int RpcServer::State::Serve() {
  // The signal descriptor takes place 0, so the listener of entry i is listeners[i - 1].
  std::vector<pollfd> watched{{signalFd, POLLIN, 0}};
  for (const Listener& listener : listeners) {
    watched.push_back({listener.fd, POLLIN, 0});
  }
  auto nextReclaim = std::chrono::steady_clock::now() + kReclaimInterval;
  for (;;) {
    const auto untilReclaim = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextReclaim - std::chrono::steady_clock::now());
    // An overdue reclaim gives a negative time, which poll would take as waiting without end; it
    // is raised to 0.
    const int ready = ::poll(watched.data(), watched.size(),
                             static_cast<int>(std::max<int64_t>(untilReclaim.count(), 0)));
    if (ready < 0 && errno != EINTR) {
      std::perror("quorind: poll");
      return 1;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      return 0;
    }
    // After an interrupted poll ready is -1 and the listeners' revents do not count.
    for (size_t i = 1; ready > 0 && i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) != 0) {
        Accept(listeners[i - 1]);
      }
    }
    // The clock is asked on each turn, not just when poll times out, so that steady arrivals
    // cannot put the reclaiming off.
    if (std::chrono::steady_clock::now() >= nextReclaim) {
      service.Reclaim();
      nextReclaim = std::chrono::steady_clock::now() + kReclaimInterval;
    }
  }
}

void RpcServer::State::Accept(const Listener& listener) {
  // The loop relies on a non-blocking listener: an empty queue must end it with EAGAIN, or this
  // thread would hang in accept4. A client that gave up before it was accepted uses up one round
  // and the next is tried.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    // Blocking, for the bounded receive of a loop's fast path; the loops read and write with
    // MSG_DONTWAIT otherwise (ServingLoop::ServeFast).
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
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
  // Taken again at once, so that the next client can be refused in the same way.
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::fprintf(stderr, "quorind: out of descriptors: refused a client on %s\n",
               listener.name.c_str());
}

// Every connection goes to a serving loop, the refused ones too: their first call is answered
// with the refusal there, without holding up this thread. A refused one is held only while few
// are; past that it is closed at once.
void RpcServer::State::Admit(int fd) {
  const Peer peer = PeerOf(fd);
  const Client client{++lastConnection, peer.uid, peer.pid};
  const Admission admission = Judge(client);
  if (admission != Admission::kServed && ++shared->refusalsHeld > kRefusalsHeld) {
    --shared->refusalsHeld;
    ::close(fd);
    return;
  }
  const auto least = std::min_element(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
    return a->load() < b->load();
  });
  try {
    (*least)->Adopt(fd, client, admission);
  } catch (const std::bad_alloc&) {
    if (admission == Admission::kServed) {
      shared->connections.Give(client.uid, 1);
    } else {
      --shared->refusalsHeld;
    }
    ::close(fd);
  }
}

// Whether the client is served. A refused user is told in quorind's output at most once a
// minute, and so is a user past its connections (each such refusal with --verbose).
Admission RpcServer::State::Judge(const Client& client) {
  if (!PeerIsAllowed(client.uid, options.allowedUids, options.allowUnknownPeers)) {
    if (ShouldTell(refusedUsers, client.uid)) {
      std::fprintf(stderr, "quorind: %s\n", RefusalLine(client.uid).c_str());
    }
    return Admission::kNotAllowed;
  }
  ShareLedger::Account account;
  if (shared->connections.Take(client.uid, 1, account) == ShareLedger::Refusal::kNone) {
    return Admission::kServed;
  }
  if (ShouldTell(usersPastCap, client.uid) || options.verbose) {
    std::fprintf(stderr, "quorind: %s\n",
                 DescribeShareRefusal("connections", client.uid, account).c_str());
  }
  return Admission::kPastCap;
}

bool RpcServer::State::ShouldTell(RefusalNotices<>& notices, uint32_t uid) {
  try {
    return notices.ShouldTell(uid, std::chrono::steady_clock::now());
  } catch (const std::bad_alloc&) {
    return true;
  }
}

void RpcServer::State::Shutdown() {
  for (auto& loop : loops) {
    loop->Stop();
  }
  // All loops are told to stop before the first join, so that they wind down side by side. The
  // join must precede the destruction of the threads, since destroying a joinable std::thread ends
  // the process.
  for (std::thread& thread : threads) {
    thread.join();
  }
  threads.clear();
  for (Listener& listener : listeners) {
    if (listener.registered) {
      // Done while the listener is still open, so that rpcbind does not point clients at a closed
      // one.
      UnregisterFromRpcbind(listener);
    }
    CloseListener(listener);
  }
  for (int* fd : {&signalFd, &spareFd}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

RpcServer::RpcServer(const Options& options, Service& service, const ServiceLimits& limits)
    : state_(std::make_unique<State>(options, service, limits)) {}

RpcServer::~RpcServer() { state_->Shutdown(); }

std::string RpcServer::Start(const std::vector<int>& activated) {
  // What was opened before an error stays in the state until the destructor releases it.
  if (std::string error = state_->OpenListeners(activated); !error.empty()) {
    return error;
  }
  if (std::string error = state_->StartLoops(); !error.empty()) {
    return error;
  }
  for (const Listener& listener : state_->listeners) {
    std::printf("quorind: listening on %s\n", listener.name.c_str());
  }
  // Output to a pipe or file is buffered in full, and a program waiting for these lines would not
  // see them without the flush.
  std::fflush(stdout);
  return {};
}

// Needs a Start that succeeded. Gives 0 after a stop signal and 1 when poll fails.
int RpcServer::Run() { return state_->Serve(); }

}  // namespace quorind
