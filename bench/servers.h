// The servers that the benchmarks call: one libtirpc server (the tests' own) and the raw peer,
// each on AF_UNIX and loopback TCP, and where a run finds them.
#ifndef QUORIN_BENCH_SERVERS_H_
#define QUORIN_BENCH_SERVERS_H_

#include <memory>
#include <optional>
#include <string>

#include "raw_peer.h"
#include "tirpc_server.h"

namespace quorin_bench {

// The addresses of the servers, in the form of QUORIN_SERVICE.
struct Services {
  std::string tirpcUnix, tirpcTcp, rawUnix, rawTcp;
  std::string quorindUnix, quorindTcp;  // empty when no quorind serves
};

// The servers of one run, with their sockets in a folder of the caller's.
class Servers {
 public:
  bool Start(const std::string& dir);
  ~Servers();
  const Services& services() const { return services_; }

 private:
  std::unique_ptr<quorin::test::TirpcServer> tirpc_;
  RawPeer raw_;
  Services services_;
};

// DIR/services names the servers for another process: bench/run-transport-bench adds the quorind
// lines that it starts.
bool WriteServices(const std::string& dir, const Services& services);
std::optional<Services> ReadServices(const std::string& dir);

// Runs the servers until standard input closes (--serve=DIR).
int Serve(const std::string& dir);

}  // namespace quorin_bench

#endif  // QUORIN_BENCH_SERVERS_H_
