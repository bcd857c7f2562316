/*
 * Starts and stops the servers of a run and passes their addresses on through a small text file,
 * one address per line. Serve() ties this together: it starts the servers, writes the file,
 * announces it, and waits for standard input to close. WriteServices and ReadServices must keep
 * the same order of lines.
 */
#include "servers.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorin_bench {

namespace {

constexpr unsigned kServerLifetimeSeconds = 3600;

}  // namespace

bool Servers::Start(const std::string& dir) {
  quorin::test::ServerOptions options;
  options.unixPath = dir + "/tirpc.sock";
  options.alsoTcp = true;
  options.lifetimeSeconds = kServerLifetimeSeconds;
  tirpc_ = quorin::test::TirpcServer::Start(options);
  if (tirpc_ == nullptr || !RawPeer::Start(dir + "/raw.sock", &raw_)) {
    return false;
  }
  services_ = {tirpc_->Address(),
               tirpc_->TcpAddress(),
               "unix:" + raw_.unixPath,
               "tcp:127.0.0.1:" + std::to_string(raw_.tcpPort),
               {},
               {}};
  return true;
}

// RawPeer has no destructor of its own, so its child process has to be stopped here.
Servers::~Servers() { raw_.Stop(); }

bool WriteServices(const std::string& dir, const Services& services) {
  std::ofstream out(dir + "/services");
  out << services.tirpcUnix << "\n"
      << services.tirpcTcp << "\n"
      << services.rawUnix << "\n"
      << services.rawTcp << "\n";
  return static_cast<bool>(out);
}

std::optional<Services> ReadServices(const std::string& dir) {
  std::ifstream in(dir + "/services");
  Services services;
  if (!std::getline(in, services.tirpcUnix) || !std::getline(in, services.tirpcTcp) ||
      !std::getline(in, services.rawUnix) || !std::getline(in, services.rawTcp)) {
    return std::nullopt;
  }
  // The quorind lines are optional. Missing ones leave the strings empty, and Cases() then adds
  // nothing for them.
  if (std::getline(in, services.quorindUnix)) {
    std::getline(in, services.quorindTcp);
  }
  return services;
}

int Serve(const std::string& dir) {
  Servers servers;
  if (!servers.Start(dir) || !WriteServices(dir, servers.services())) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  std::printf("serving: %s\n", (dir + "/services").c_str());
  // Standard output to a pipe is buffered in full, so without the flush a waiting reader would not
  // see the line while this process serves.
  std::fflush(stdout);
  char ignored;
  // Input is discarded; end of file or an error ends the loop, and leaving the function destroys
  // the servers.
  while (read(STDIN_FILENO, &ignored, 1) > 0) {
  }
  return 0;
}

}  // namespace quorin_bench
