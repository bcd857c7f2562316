// The ONC RPC face of the service: the listeners, their connections and the loop that serves
// them, each connection non-blocking so that no peer can hold up another.
#ifndef QUORIND_RPC_SERVER_H_
#define QUORIND_RPC_SERVER_H_

#include <signal.h>

#include <memory>
#include <string>

#include "options.h"
#include "service.h"

namespace quorind {

// SIGINT, SIGTERM and SIGHUP: each stops the server cleanly. They must be blocked in the
// calling thread before Start.
sigset_t StopSignals();

// Opens the listeners, serves until a stop signal, then removes its sockets and its rpcbind
// registration.
class RpcServer {
 public:
  RpcServer(const Options& options, Service& service);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  ~RpcServer();

  // Listens on every address, printing one "quorind: listening on ..." line each. An error text,
  // or empty.
  std::string Start();
  // Serves until a stop signal; the exit status.
  int Run();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorind

#endif  // QUORIND_RPC_SERVER_H_
