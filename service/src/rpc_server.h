// The ONC RPC face of the service: listeners, the program's dispatcher and the serving loop.
#ifndef QUORIND_RPC_SERVER_H_
#define QUORIND_RPC_SERVER_H_

#include <memory>
#include <string>

#include "options.h"
#include "service.h"

namespace quorind {

inline constexpr uint32_t kProgram = 0x40000101;
inline constexpr uint32_t kVersion = 0x10001;

// Opens the listeners, serves until SIGINT or SIGTERM, then removes its sockets and its rpcbind
// registration. Both signals must be blocked in the calling thread before Start.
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

  struct State;  // defined beside the dispatcher, which reaches it

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorind

#endif  // QUORIND_RPC_SERVER_H_
