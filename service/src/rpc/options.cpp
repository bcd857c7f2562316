#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

namespace quorind {

// Kept in the form help2man reads: a "Usage:" line, then options on lines of their own that
// start with two spaces and a dash.
const char kHelp[] =
    "Usage: quorind [OPTION]...\n"
    "The key-control service emulator: serves the ONC RPC program of libquorin (0x40000101,\n"
    "version 0x10001) with real cryptography, until SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  --listen unix:PATH|tcp:[ADDRESS:]PORT\n"
    "                          listen on an AF_UNIX socket or a TCP port (repeatable); TCP\n"
    "                          listens on 127.0.0.1 unless an address is named; default:\n"
    "                          unix:$XDG_RUNTIME_DIR/quorind.sock, else\n"
    "                          unix:/tmp/quorind-UID/quorind.sock\n"
    "  --state DIR             the device state (default $XDG_DATA_HOME/quorind, else\n"
    "                          ~/.local/share/quorind); an existing folder must belong to\n"
    "                          this user and be closed to others\n"
    "  --register              also register with rpcbind when one runs\n"
    "  --allow-uid UID         also serve this user over AF_UNIX (repeatable); needs a\n"
    "                          --listen unix:PATH in a folder that the user can enter\n"
    "  --max-buffer BYTES      the largest buffer (default 16777216); all buffers together\n"
    "                          may hold 8 times as much, and at least 64 MiB\n"
    "  --connection-share PERCENT\n"
    "                          the part of those bytes, and of the 4096 buffers, that one\n"
    "                          connection may hold (1 to 100, default 25)\n"
    "  --max-sessions-per-uid COUNT\n"
    "                          the open sessions that one user may hold, of 256 (default\n"
    "                          64); all clients whose user cannot be known count as one\n"
    "  --verbose               print a line for each command, and for each request that a\n"
    "                          limit refused, to standard error\n"
    "  -h, --help              print this help and exit\n"
    "  --version               print the version and exit\n";

const char kTryHelp[] = "Try 'quorind --help' for more information.\n";

const char kVersionLine[] = "quorind " QUORIND_VERSION "\n";

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr char kLoopback[] = "127.0.0.1";

template <typename Number>
bool ParseNumber(std::string_view text, Number& number) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc() && stop == end;
}

std::optional<ListenAddress> ParseTcp(std::string_view rest) {
  ListenAddress address{ListenAddress::Kind::kTcp, {}, kLoopback, 0, false};
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    address.host = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  in_addr parsed{};
  if (!ParseNumber(rest, address.port) || inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
    return std::nullopt;
  }
  return address;
}

std::optional<ListenAddress> ParseListen(std::string_view value) {
  if (value.starts_with(kUnixPrefix) && value.size() > kUnixPrefix.size()) {
    return ListenAddress{
        ListenAddress::Kind::kUnix, std::string(value.substr(kUnixPrefix.size())), {}, 0, false};
  }
  if (value.starts_with(kTcpPrefix)) {
    return ParseTcp(value.substr(kTcpPrefix.size()));
  }
  return std::nullopt;
}

std::filesystem::path DefaultStateFolder(const Environment& environment) {
  if (!environment.xdgDataHome.empty()) {
    return std::filesystem::path(environment.xdgDataHome) / "quorind";
  }
  return std::filesystem::path(environment.home) / ".local" / "share" / "quorind";
}

// Applies one option, taking its value from the next argument or after '='.
class OptionParser {
 public:
  OptionParser(const std::vector<std::string>& arguments, Options& options)
      : arguments_(arguments), options_(options) {}

  std::string Run(bool& help, bool& version) {
    for (index_ = 0; index_ < arguments_.size(); ++index_) {
      std::string_view argument = arguments_[index_];
      const size_t equals = argument.find('=');
      name_ = argument.substr(0, equals);
      inlineValue_ = equals == std::string_view::npos ? std::optional<std::string_view>()
                                                      : argument.substr(equals + 1);
      if (name_ == "--help" || name_ == "-h") {
        help = true;
        return {};
      }
      if (name_ == "--version") {
        version = true;
        return {};
      }
      std::string error = Apply();
      if (!error.empty()) {
        return error;
      }
    }
    return {};
  }

 private:
  std::string Apply() {
    if (name_ == "--register") {
      options_.registerWithRpcbind = true;
      return inlineValue_ ? "--register takes no value" : "";
    }
    if (name_ == "--verbose") {
      options_.verbose = true;
      return inlineValue_ ? "--verbose takes no value" : "";
    }
    std::optional<std::string_view> value = Value();
    if (!value) {
      return std::string(name_) + " needs a value";
    }
    if (name_ == "--listen") {
      std::optional<ListenAddress> address = ParseListen(*value);
      if (!address) {
        return "bad --listen " + std::string(*value) + " (unix:PATH or tcp:[ADDRESS:]PORT)";
      }
      options_.listen.push_back(*address);
    } else if (name_ == "--state") {
      if (value->empty()) {
        return "--state needs a folder";
      }
      options_.stateFolder = std::string(*value);
    } else if (name_ == "--allow-uid") {
      uid_t uid = 0;
      if (!ParseNumber(*value, uid)) {
        return "bad --allow-uid " + std::string(*value);
      }
      options_.allowedUids.push_back(uid);
    } else if (name_ == "--max-buffer") {
      if (!ParseNumber(*value, options_.maxBuffer) || options_.maxBuffer == 0) {
        return "bad --max-buffer " + std::string(*value) + " (1 to 4294967295 bytes)";
      }
    } else if (name_ == "--connection-share") {
      uint32_t& percent = options_.connectionSharePercent;
      if (!ParseNumber(*value, percent) || percent == 0 || percent > 100) {
        return "bad --connection-share " + std::string(*value) + " (1 to 100 percent)";
      }
    } else if (name_ == "--max-sessions-per-uid") {
      if (!ParseNumber(*value, options_.maxSessionsPerUid) || options_.maxSessionsPerUid == 0) {
        return "bad --max-sessions-per-uid " + std::string(*value) + " (1 or more)";
      }
    } else {
      return "unknown option " + std::string(name_);
    }
    return {};
  }

  std::optional<std::string_view> Value() {
    if (inlineValue_) {
      return inlineValue_;
    }
    if (index_ + 1 >= arguments_.size()) {
      return std::nullopt;
    }
    return std::string_view(arguments_[++index_]);
  }

  const std::vector<std::string>& arguments_;
  Options& options_;
  size_t index_ = 0;
  std::string_view name_;
  std::optional<std::string_view> inlineValue_;
};

}  // namespace

std::filesystem::path DefaultSocketPath(const Environment& environment) {
  if (!environment.xdgRuntimeDir.empty()) {
    return std::filesystem::path(environment.xdgRuntimeDir) / "quorind.sock";
  }
  return std::filesystem::path("/tmp") / ("quorind-" + std::to_string(environment.uid)) /
         "quorind.sock";
}

ParsedOptions ParseOptions(const std::vector<std::string>& arguments,
                           const Environment& environment) {
  ParsedOptions parsed;
  Options options;
  parsed.error = OptionParser(arguments, options).Run(parsed.help, parsed.version);
  if (!parsed.error.empty() || parsed.help || parsed.version) {
    return parsed;
  }
  // The default socket lies in a folder of this user's own (its runtime folder, or one that
  // quorind keeps 0700), which no other user can enter; their clients would not look for it
  // there either.
  if (!options.allowedUids.empty() && options.listen.empty()) {
    parsed.error =
        "--allow-uid needs a --listen unix:PATH in a folder that the allowed users can enter: "
        "the default socket's folder is closed to them";
    return parsed;
  }
  if (options.listen.empty()) {
    options.listen.push_back(
        {ListenAddress::Kind::kUnix, DefaultSocketPath(environment), {}, 0, true});
  }
  if (options.stateFolder.empty()) {
    if (environment.xdgDataHome.empty() && environment.home.empty()) {
      parsed.error = "no --state given and neither XDG_DATA_HOME nor HOME is set";
      return parsed;
    }
    options.stateFolder = DefaultStateFolder(environment);
  }
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace quorind
