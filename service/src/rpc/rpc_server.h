// The ONC RPC face of the service: the listeners, the serving loops that share their
// connections, and the workers that run the commands.
#ifndef QUORIND_RPC_SERVER_H_
#define QUORIND_RPC_SERVER_H_

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "service.h"

namespace quorind {

// SIGINT, SIGTERM and SIGHUP: each stops the server cleanly. They must be blocked in the
// calling thread before Start.
sigset_t StopSignals();

// Refused connections held at once, each for a second at most, waiting for the first call that
// their refusal answers; past this a refused connection is closed at once.
inline constexpr uint32_t kRefusalsHeld = 32;

// How many serving loops and command workers the options ask for.
size_t ServingThreads(const Options& options);
size_t CommandThreads(const Options& options);

// Opens the listeners, serves until a stop signal, then removes its sockets and its rpcbind
// registration.
class RpcServer {
 public:
  RpcServer(const Options& options, Service& service, const ServiceLimits& limits);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  ~RpcServer();

  // Listens on the sockets a service manager handed over and on every address, printing one
  // "quorind: listening on ..." line each. An error text, or empty.
  std::string Start(const std::vector<int>& activated = {});
  // Serves until a stop signal; the exit status. Unless stopped, quorind is then done.
  int Run();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorind

#endif  // QUORIND_RPC_SERVER_H_
