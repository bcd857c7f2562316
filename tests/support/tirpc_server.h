// A libtirpc server of the key-control program in a child process: the independent decoder that
// the host transport is checked against. It serves a small model of the service (buffers by
// handle; command 1 answers the request reversed, others status 1) and an echo procedure that
// decodes every item kind with libtirpc and answers a trace of what it saw.
#ifndef QUORIN_TESTS_SUPPORT_TIRPC_SERVER_H_
#define QUORIN_TESTS_SUPPORT_TIRPC_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quorin_protocol.h"

namespace quorin::test {

constexpr uint32_t kProgram = QUORIN_RPC_PROG;
constexpr uint32_t kVersion = QUORIN_RPC_VERS;

// Echo: arguments are tagged items up to tag 0; the reply is the trace string, then the same
// items encoded by libtirpc. Trace: one word per item, "u8:7", "u32:01020304",
// "bytes:3:616263" (runs above 64 bytes: "bytes:N:~XXXXXXXX", the FNV-1a hash of the bytes).
// A byte run whose padding is not zero is refused with GARBAGE_ARGS.
constexpr uint32_t kEchoProcedure = 100;
enum EchoTag : uint32_t { kEnd = 0, kUint8 = 1, kUint32 = 2, kBytes = 3 };

// Answers which of the server's connections the call came on (its descriptor there).
constexpr uint32_t kConnectionProcedure = 101;

// The command that the model service answers: status 0, the request bytes reversed.
constexpr uint32_t kReverseCommand = 1;
// What procedure 0xFFFFFFFF answers: the list and the value after the presence word.
constexpr uint32_t kVersionList[] = {1, QUORIN_RPC_VERS};
constexpr uint32_t kVersionValue = 7;

struct ServerOptions {
  enum class Transport { kUnix, kTcp };
  Transport transport = Transport::kUnix;
  std::string unixPath;  // for kUnix
  uint16_t tcpPort = 0;  // for kTcp: 0 picks a free one
  bool alsoTcp = false;  // kUnix also listens on loopback TCP (one server on both sockets)
  uint32_t program = kProgram;
  // libtirpc cuts replies into fragments of its send size.
  unsigned sendSize = 1u << 20;
  uid_t runAs = 0;  // non-zero: the child switches to this user before it listens
  bool registerWithRpcbind = false;
  // The child ends itself after this long, so that no test can leave a server behind.
  unsigned lifetimeSeconds = 120;
};

class TirpcServer {
 public:
  // Starts the server and waits until it listens; null when it did not come up.
  static std::unique_ptr<TirpcServer> Start(const ServerOptions& options);
  ~TirpcServer();

  // The QUORIN_SERVICE value that reaches it.
  std::string Address() const;
  // Its loopback TCP address (kTcp, or kUnix with alsoTcp).
  std::string TcpAddress() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  void Stop();

 private:
  TirpcServer(ServerOptions options, pid_t pid, uint16_t port)
      : options_(std::move(options)), pid_(pid), port_(port) {}

  ServerOptions options_;
  pid_t pid_;
  uint16_t port_;
};

// FNV-1a, as the echo trace shows long runs.
uint32_t TraceHash(const uint8_t* bytes, size_t count);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_TIRPC_SERVER_H_
