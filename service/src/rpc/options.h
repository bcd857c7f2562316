// The command line of quorind.
#ifndef QUORIND_OPTIONS_H_
#define QUORIND_OPTIONS_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorind {

struct ListenAddress {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::filesystem::path path;  // kUnix
  std::string host;            // kTcp: an IPv4 or IPv6 address
  uint16_t port = 0;           // kTcp: 0 picks a free port
  bool isDefaultPath = false;  // the per-user default, whose folder quorind may create
};

struct Options {
  std::vector<ListenAddress> listen;
  std::filesystem::path stateFolder;
  bool registerWithRpcbind = false;
  bool registerOptional = false;  // a failed registration is only told, not fatal
  std::vector<uid_t> allowedUids;
  // Also serve peers whose user cannot be known (of another host, over TCP).
  bool allowUnknownPeers = false;
  uint32_t maxBuffer = 16u << 20;
  uint32_t connectionSharePercent = 25;
  uint32_t uidSharePercent = 50;
  uint32_t maxSessionsPerUid = 64;
  // 0: from the CPU count (at most 8).
  uint32_t threads = 0;
  uint32_t workers = 0;
  // 0: from the descriptor limit (main.cpp says how).
  uint32_t maxConnections = 0;
  uint32_t maxConnectionsPerUid = 0;
  uint32_t idleTimeoutSeconds = 300;
  uint32_t recordTimeoutSeconds = 30;
  bool verbose = false;
};

// What the defaults depend on; empty strings count as unset.
struct Environment {
  std::string xdgRuntimeDir;
  std::string xdgDataHome;
  std::string home;
  uid_t uid = 0;
  std::string xdgConfigHome;
  // A service manager handed quorind its sockets: they take the default socket's place.
  bool socketsHandedOver = false;
};

struct ParsedOptions {
  std::optional<Options> options;  // unset on an error, for --help and for --version
  std::string error;
  bool help = false;
  bool version = false;
};

ParsedOptions ParseOptions(const std::vector<std::string>& arguments,
                           const Environment& environment);

// The AF_UNIX path used when no --listen is given.
std::filesystem::path DefaultSocketPath(const Environment& environment);
// The configuration file read, when it exists, unless --config names another:
// $XDG_CONFIG_HOME/quorind/quorind.conf, else ~/.config/quorind/quorind.conf.
std::filesystem::path DefaultConfigPath(const Environment& environment);

// The full help, and the line that follows an error on the command line.
extern const char kHelp[];
extern const char kTryHelp[];
// "quorind VERSION", with a newline.
extern const char kVersionLine[];

}  // namespace quorind

#endif  // QUORIND_OPTIONS_H_
