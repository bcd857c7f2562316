#include "options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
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
    "                          listens on 127.0.0.1 unless an address is named (an IPv6\n"
    "                          one in brackets); default:\n"
    "                          unix:$XDG_RUNTIME_DIR/quorind.sock, else\n"
    "                          unix:/tmp/quorind-UID/quorind.sock\n"
    "  --state DIR             the device state (default $XDG_DATA_HOME/quorind, else\n"
    "                          ~/.local/share/quorind); an existing folder must belong to\n"
    "                          this user and be closed to others\n"
    "  --register              also register with rpcbind; quorind does not start when\n"
    "                          that fails\n"
    "  --register-optional     as --register, but a failure is only told\n"
    "  --allow-uid UID         also serve this user (repeatable), over AF_UNIX and TCP\n"
    "                          alike; root and quorind's own user are always served, and\n"
    "                          the other users' first call is refused (AUTH_TOOWEAK); over\n"
    "                          AF_UNIX it needs a --listen unix:PATH in a folder that the\n"
    "                          user can enter\n"
    "  --allow-unknown-peers   also serve TCP peers whose user cannot be known (those of\n"
    "                          other hosts), unchecked\n"
    "  --max-buffer BYTES      the largest buffer (default 16777216); all buffers together\n"
    "                          may hold 8 times as much, and at least 64 MiB\n"
    "  --connection-share PERCENT\n"
    "                          the part of those bytes, and of the 4096 buffers, that one\n"
    "                          connection may hold (1 to 100, default 25)\n"
    "  --uid-share PERCENT     the part of the buffer budget, and of the bytes held in\n"
    "                          unfinished records, that all connections of one user may\n"
    "                          hold (1 to 100, default 50)\n"
    "  --max-sessions-per-uid COUNT\n"
    "                          the open sessions that one user may hold, of 256 (default\n"
    "                          64); all clients whose user cannot be known count as one\n"
    "  --threads N             serving loops (1 to 64; default the CPU count, at most 8)\n"
    "  --workers N             threads that run commands (1 to 64; default the CPU count,\n"
    "                          at least 2, at most 8); the next job is the one of the user\n"
    "                          with the fewest running, and users other than root and\n"
    "                          quorind's own run at most three quarters of them together\n"
    "  --max-connections COUNT the connections served at once (default: the descriptor\n"
    "                          limit less 64)\n"
    "  --max-connections-per-uid COUNT\n"
    "                          the connections of one user (default a quarter of\n"
    "                          --max-connections, at most 256); all clients whose user\n"
    "                          cannot be known count as one\n"
    "  --idle-timeout SECONDS  close a connection idle this long (default 300)\n"
    "  --record-timeout SECONDS\n"
    "                          close a connection whose record stays unfinished, or whose\n"
    "                          replies stay unread, this long (default 30)\n"
    "  --config FILE           read options from FILE, in INI or TOML form with the\n"
    "                          options' names as keys (default, when it exists:\n"
    "                          $XDG_CONFIG_HOME/quorind/quorind.conf, else\n"
    "                          ~/.config/quorind/quorind.conf); the command line wins\n"
    "  --verbose               print a line for each command, and for each request that a\n"
    "                          limit refused or connection closed, to standard error\n"
    "  -h, --help              print this help and exit\n"
    "  --version               print the version and exit\n";

const char kTryHelp[] = "Try 'quorind --help' for more information.\n";

// The literals are joined at compile time, so QUORIND_VERSION must be defined as a string literal.
const char kVersionLine[] = "quorind " QUORIND_VERSION "\n";

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr char kLoopback[] = "127.0.0.1";

// The whole text must be one decimal number that fits the type. For a uint16_t, "70000" is out of
// range, "80x" stops before the end, and a sign or a leading space is no digit, so each is
// refused. After trailing text the number may already be set, so it counts only when the result is
// true.
template <typename Number>
bool ParseNumber(std::string_view text, Number& number) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc() && stop == end;
}

// [ADDRESS:]PORT, where an IPv6 address stands in brackets as clients write it.
std::optional<ListenAddress> ParseTcp(std::string_view rest) {
  ListenAddress address{ListenAddress::Kind::kTcp, {}, kLoopback, 0, false};
  const bool bracketed = rest.starts_with('[');
  if (bracketed) {
    // For "[::1]:5000" the search finds offset 4; the host is the 3 characters from offset 1,
    // "::1", and the port text starts at offset 6. Without "]:" there is no port, which is an
    // error.
    const size_t close = rest.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    address.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // An address without brackets is held to IPv4 below, so "::1:5000" is split into "::1" and
    // "5000" here and then refused.
    address.host = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  // Room for an address of either family. The result is dropped: inet_pton is called to check the
  // text, and since it takes numeric addresses only, a host name such as "localhost" is refused,
  // and so is the empty host of ":5000".
  in6_addr parsed{};
  const int family = bracketed ? AF_INET6 : AF_INET;
  if (!ParseNumber(rest, address.port) || inet_pton(family, address.host.c_str(), &parsed) != 1) {
    return std::nullopt;
  }
  return address;
}

std::optional<ListenAddress> ParseListen(std::string_view value) {
  // A bare "unix:" names no path; it matches neither form and ends as an error.
  if (value.starts_with(kUnixPrefix) && value.size() > kUnixPrefix.size()) {
    return ListenAddress{
        ListenAddress::Kind::kUnix, std::string(value.substr(kUnixPrefix.size())), {}, 0, false};
  }
  if (value.starts_with(kTcpPrefix)) {
    return ParseTcp(value.substr(kTcpPrefix.size()));
  }
  return std::nullopt;
}

// Complete calls this only when at least one of the two variables is set, so the path never starts
// from an empty home.
std::filesystem::path DefaultStateFolder(const Environment& environment) {
  if (!environment.xdgDataHome.empty()) {
    return std::filesystem::path(environment.xdgDataHome) / "quorind";
  }
  return std::filesystem::path(environment.home) / ".local" / "share" / "quorind";
}

// What the command line gives as text, turned into Options once it is all read.
struct Given {
  // Kept as text, so that a bad value is reported in this service's own words by Complete and not
  // by CLI11.
  std::vector<std::string> listen;
  // Unset and empty differ: without --state the default folder applies, while an empty one is an
  // error.
  std::optional<std::string> state;
};

// Every option by the name it has always had. A number out of its range, an unknown option and a
// stray word are errors that name them.
void AddOptions(CLI::App& app, Options& options, Given& given, bool& help, bool& version,
                const Environment& environment) {
  app.set_help_flag();  // the help is kHelp, in the form help2man reads
  // Keys are the long options' names; one that names no option is an error, as on the command
  // line. The default file is read only when it exists.
  app.set_config("--config", DefaultConfigPath(environment).string());
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_option("--listen", given.listen)->type_name("unix:PATH|tcp:[ADDRESS:]PORT");
  app.add_option("--state", given.state);
  app.add_flag("--register", options.registerWithRpcbind);
  app.add_flag("--register-optional", options.registerOptional);
  app.add_option("--allow-uid", options.allowedUids)->check(CLI::Range(uid_t{0}, uid_t{~0u - 1}));
  app.add_flag("--allow-unknown-peers", options.allowUnknownPeers);
  app.add_option("--max-buffer", options.maxBuffer)->check(CLI::Range(1u, UINT32_MAX));
  app.add_option("--connection-share", options.connectionSharePercent)->check(CLI::Range(1u, 100u));
  app.add_option("--uid-share", options.uidSharePercent)->check(CLI::Range(1u, 100u));
  app.add_option("--max-sessions-per-uid", options.maxSessionsPerUid)
      ->check(CLI::Range(1u, UINT32_MAX));
  app.add_option("--threads", options.threads)->check(CLI::Range(1u, 64u));
  app.add_option("--workers", options.workers)->check(CLI::Range(1u, 64u));
  app.add_option("--max-connections", options.maxConnections)->check(CLI::Range(1u, UINT32_MAX));
  app.add_option("--max-connections-per-uid", options.maxConnectionsPerUid)
      ->check(CLI::Range(1u, UINT32_MAX));
  app.add_option("--idle-timeout", options.idleTimeoutSeconds)->check(CLI::Range(1u, 86400u));
  app.add_option("--record-timeout", options.recordTimeoutSeconds)->check(CLI::Range(1u, 86400u));
  app.add_flag("--verbose", options.verbose);
}

// The listeners and the state folder, with their defaults; an error text, or empty.
std::string Complete(const Given& given, const Environment& environment, Options& options) {
  // The first bad value ends the start. Listeners already added stay in options then, which does
  // no harm because ParseOptions hands options out only without an error.
  for (const std::string& value : given.listen) {
    std::optional<ListenAddress> address = ParseListen(value);
    if (!address) {
      return "bad --listen " + value + " (unix:PATH or tcp:[ADDRESS:]PORT)";
    }
    options.listen.push_back(*address);
  }
  // --register-optional works alone: the server looks at registerWithRpcbind first and would not
  // try at all if only the other flag were set.
  options.registerWithRpcbind = options.registerWithRpcbind || options.registerOptional;
  if (given.state && given.state->empty()) {
    return "--state needs a folder";
  }
  // The default socket lies in a folder of this user's own (its runtime folder, or one that
  // quorind keeps 0700), which no other user can enter; their clients would not look for it
  // there either.
  const bool byDefault = options.listen.empty() && !environment.socketsHandedOver;
  if (!options.allowedUids.empty() && byDefault) {
    return "--allow-uid needs a --listen unix:PATH in a folder that the allowed users can enter: "
           "the default socket's folder is closed to them";
  }
  // This follows the --allow-uid check, which needs to know whether the list was empty. The last
  // field marks the path as the default one, whose folder may be created.
  if (byDefault) {
    options.listen.push_back(
        {ListenAddress::Kind::kUnix, DefaultSocketPath(environment), {}, 0, true});
  }
  if (given.state) {
    options.stateFolder = *given.state;
  } else if (environment.xdgDataHome.empty() && environment.home.empty()) {
    // With an empty home the default would become the relative path .local/share/quorind, and the
    // state would depend on the folder in which the service was started.
    return "no --state given and neither XDG_DATA_HOME nor HOME is set";
  } else {
    options.stateFolder = DefaultStateFolder(environment);
  }
  return {};
}

// The configuration file that the command line names (its last --config), else the default one
// when it exists; empty when none is read.
std::filesystem::path ConfigFileOf(const std::vector<std::string>& arguments,
                                   const Environment& environment) {
  std::filesystem::path named;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--config" && i + 1 < arguments.size()) {
      named = arguments[++i];
    } else if (arguments[i].starts_with("--config=")) {
      named = arguments[i].substr(std::strlen("--config="));
    }
  }
  if (!named.empty()) {
    return named;
  }
  std::error_code ignored;
  const std::filesystem::path fallback = DefaultConfigPath(environment);
  return std::filesystem::exists(fallback, ignored) ? fallback : std::filesystem::path();
}

// The option that a key of the configuration file names, or null: --config, --help and
// --version are for the command line only.
const CLI::Option* KeyOption(const CLI::App& app, const std::string& key) {
  if (key == "config" || key == "help" || key == "version") {
    return nullptr;
  }
  return app.get_option_no_throw("--" + key);
}

// A key that names no option, with the option it may have meant (written with '_' for '-').
std::string UnknownKey(const CLI::App& app, const std::string& key) {
  std::string hint = key;
  std::replace(hint.begin(), hint.end(), '_', '-');
  const bool meant = hint != key && KeyOption(app, hint) != nullptr;
  return "unknown key " + key + (meant ? " (the keys are the options' names: " + hint + ")" : "");
}

// One KEY = VALUE line of the configuration file, checked as the option it names would be on the
// command line; an error text, or empty.
std::string CheckConfigLine(const std::string& line, const Environment& environment) {
  const size_t equals = line.find('=');
  if (line.starts_with('[')) {
    return "sections are not used: write KEY = VALUE lines";
  }
  if (equals == std::string::npos) {
    return "expected KEY = VALUE, found \"" + line + "\"";
  }
  std::istringstream text(line);
  const std::vector<CLI::ConfigItem> items = CLI::ConfigTOML().from_config(text);
  Options options;
  Given given;
  bool help = false, version = false;
  CLI::App app{"", "quorind"};
  AddOptions(app, options, given, help, version, environment);
  app.set_config();  // the check reads no file of its own
  const std::string key = items.empty() ? line.substr(0, equals) : items.front().name;
  const CLI::Option* option = items.size() == 1 ? KeyOption(app, key) : nullptr;
  if (option == nullptr) {
    return UnknownKey(app, key);
  }
  std::vector<std::string> arguments;
  for (const std::string& input : items.front().inputs) {
    if (option->get_items_expected_max() == 0) {  // a flag
      arguments.push_back("--" + key + "=" + input);
    } else {
      arguments.insert(arguments.end(), {"--" + key, input});
    }
  }
  try {
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    return key + ": " + error.what();
  }
  return {};
}

// Each line of the configuration file, so that a mistake is told with the file, the line and the
// key; an error text, or empty.
std::string CheckConfigFile(const std::filesystem::path& file, const Environment& environment) {
  std::ifstream input(file);
  if (!input) {
    return "cannot read the configuration file " + file.string();
  }
  std::string line;
  for (int number = 1; std::getline(input, line); ++number) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') {
      continue;
    }
    const size_t last = line.find_last_not_of(" \t\r");
    if (std::string error = CheckConfigLine(line.substr(first, last - first + 1), environment);
        !error.empty()) {
      return file.string() + ":" + std::to_string(number) + ": " + error;
    }
  }
  return {};
}

}  // namespace

std::filesystem::path DefaultSocketPath(const Environment& environment) {
  if (!environment.xdgRuntimeDir.empty()) {
    return std::filesystem::path(environment.xdgRuntimeDir) / "quorind.sock";
  }
  // The uid in the folder's name keeps users apart under the shared /tmp: uid 1000 gets
  // /tmp/quorind-1000/quorind.sock.
  return std::filesystem::path("/tmp") / ("quorind-" + std::to_string(environment.uid)) /
         "quorind.sock";
}

std::filesystem::path DefaultConfigPath(const Environment& environment) {
  const std::filesystem::path base = !environment.xdgConfigHome.empty()
                                         ? std::filesystem::path(environment.xdgConfigHome)
                                         : std::filesystem::path(environment.home) / ".config";
  return base / "quorind" / "quorind.conf";
}

ParsedOptions ParseOptions(const std::vector<std::string>& arguments,
                           const Environment& environment) {
  ParsedOptions parsed;
  Options options;
  Given given;
  CLI::App app{"", "quorind"};
  AddOptions(app, options, given, parsed.help, parsed.version, environment);
  if (const std::filesystem::path file = ConfigFileOf(arguments, environment); !file.empty()) {
    parsed.error = CheckConfigFile(file, environment);
    if (!parsed.error.empty()) {
      return parsed;
    }
  }
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    parsed.error = "unknown option or stray word:";
    for (const std::string& extra : app.remaining()) {
      parsed.error += " " + extra;
    }
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.error = error.what();
    return parsed;
  }
  if (parsed.help || parsed.version) {
    return parsed;
  }
  parsed.error = Complete(given, environment, options);
  if (parsed.error.empty()) {
    parsed.options = std::move(options);
  }
  return parsed;
}

}  // namespace quorind
