#include "rpc_server.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "command_workers.h"
#include "listeners.h"
#include "rpcbind_registration.h"
#include "serving_loop.h"

namespace quorind {

namespace {

constexpr auto kReclaimInterval = std::chrono::seconds(5);

size_t CpuCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

size_t ServingThreads(const Options& options) {
  return options.threads != 0 ? options.threads : std::min<size_t>(CpuCount(), 8);
}

size_t CommandThreads(const Options& options) {
  return options.workers != 0 ? options.workers : std::clamp<size_t>(CpuCount(), 2, 8);
}

struct RpcServer::State {
  State(const Options& options, Service& service, const ServiceLimits& limits)
      : options(options), service(service), limits(limits), workers(CommandThreads(options)) {}

  std::string OpenListeners();
  std::string StartLoops();
  int Serve();
  void Shutdown();

  const Options& options;
  Service& service;
  const ServiceLimits limits;
  std::vector<Listener> listeners;
  std::unique_ptr<LoopShared> shared;
  std::vector<std::unique_ptr<ServingLoop>> loops;
  std::vector<std::thread> threads;
  int signalFd = -1;
  // Last, so that it goes first: a command that still runs reports to its loop.
  CommandWorkers workers;
};

std::string RpcServer::State::OpenListeners() {
  const sigset_t stopSignals = StopSignals();
  signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    return std::string("cannot watch for stop signals: ") + std::strerror(errno);
  }
  for (const ListenAddress& address : options.listen) {
    Listener& listener = listeners.emplace_back();
    listener.address = address;
    if (std::string error = OpenListener(options, listener); !error.empty()) {
      return error;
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
  return {};
}

// The loops share the listeners; unfinished records may hold as much as all buffers together,
// and one user as much of that as of the buffers.
std::string RpcServer::State::StartLoops() {
  const BufferLimits& buffers = limits.buffers;
  shared = std::make_unique<LoopShared>(options, service, workers, listeners, buffers.totalBudget,
                                        buffers.totalBudget * buffers.uidSharePercent / 100);
  for (size_t i = 0; i < ServingThreads(options); ++i) {
    auto& loop = loops.emplace_back(std::make_unique<ServingLoop>(*shared));
    if (std::string error = loop->Open(); !error.empty()) {
      return error;
    }
  }
  for (auto& loop : loops) {
    threads.emplace_back([&loop] { loop->Run(); });
  }
  return {};
}

// The loops serve; this thread waits for a stop signal and reclaims what was left idle.
int RpcServer::State::Serve() {
  for (;;) {
    pollfd entry{signalFd, POLLIN, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kReclaimInterval).count()));
    if (ready < 0 && errno != EINTR) {
      std::perror("quorind: poll");
      return 1;
    }
    if (ready > 0) {
      return 0;
    }
    service.Reclaim();
  }
}

void RpcServer::State::Shutdown() {
  for (auto& loop : loops) {
    loop->Stop();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  threads.clear();
  for (Listener& listener : listeners) {
    if (listener.registered) {
      UnregisterFromRpcbind(listener);
    }
    CloseListener(listener);
  }
  if (signalFd >= 0) {
    ::close(signalFd);
    signalFd = -1;
  }
}

RpcServer::RpcServer(const Options& options, Service& service, const ServiceLimits& limits)
    : state_(std::make_unique<State>(options, service, limits)) {}

RpcServer::~RpcServer() { state_->Shutdown(); }

std::string RpcServer::Start() {
  if (std::string error = state_->OpenListeners(); !error.empty()) {
    return error;
  }
  if (std::string error = state_->StartLoops(); !error.empty()) {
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
