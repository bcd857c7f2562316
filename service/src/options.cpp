/*
 * Turns the command line into ParsedOptions. OptionParser walks the arguments and fills an
 * Options, and ParseOptions then adds the default socket and state folder from the environment.
 * Errors travel up as text, where an empty string means none. The options are handed over only
 * when there is neither an error nor a request for help.
 */
#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

namespace quorind {

const char kUsage[] =
    "usage: quorind [--listen unix:PATH|tcp:[ADDRESS:]PORT]... [--state DIR] [--register]\n"
    "               [--allow-uid UID]... [--max-buffer BYTES] [--verbose]\n";

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";
// The host when tcp: is given a port alone, which keeps that listener reachable from this machine
// only.
constexpr char kLoopback[] = "127.0.0.1";

template <typename Number>
bool ParseNumber(std::string_view text, Number& number) {
  // from_chars stops at the first character that doesn't fit, so "80x" yields 80 with stop short
  // of end and is refused. The number may have been written even then, so callers use it only on
  // true.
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
  // Would be a relative path if home were empty, which ParseOptions rules out before calling.
  return std::filesystem::path(environment.home) / ".local" / "share" / "quorind";
}

// Applies one option, taking its value from the next argument or after '='.
class OptionParser {
 public:
  OptionParser(const std::vector<std::string>& arguments, Options& options)
      : arguments_(arguments), options_(options) {}

  std::string Run(bool& help) {
    for (index_ = 0; index_ < arguments_.size(); ++index_) {
      std::string_view argument = arguments_[index_];
      // Splits at the first '=', so a value may contain more of them: "--state=/a=b" gives the
      // folder "/a=b".
      const size_t equals = argument.find('=');
      name_ = argument.substr(0, equals);
      inlineValue_ = equals == std::string_view::npos ? std::optional<std::string_view>()
                                                      : argument.substr(equals + 1);
      // Ends the walk at once: later arguments are not looked at, but an error in an earlier one
      // has already been returned.
      if (name_ == "--help" || name_ == "-h") {
        help = true;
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
      // "--verbose=no" is an error and not a way to switch it off. The flag set above does no
      // harm, since ParseOptions drops the options on an error.
      return inlineValue_ ? "--register takes no value" : "";
    }
    if (name_ == "--verbose") {
      options_.verbose = true;
      return inlineValue_ ? "--verbose takes no value" : "";
    }
    // Comes after the options without a value, because Value would consume the argument that
    // follows them.
    std::optional<std::string_view> value = Value();
    if (!value) {
      return std::string(name_) + " needs a value";
    }
    if (name_ == "--listen") {
      std::optional<ListenAddress> address = ParseListen(*value);
      if (!address) {
        return "bad --listen " + std::string(*value) + " (unix:PATH or tcp:[ADDRESS:]PORT)";
      }
      // Repeated --listen and --allow-uid options add up, while a repeated --state or --max-buffer
      // replaces the earlier value.
      options_.listen.push_back(*address);
    } else if (name_ == "--state") {
      // "--state=" gives an empty value, which ParseOptions would otherwise take for an option not
      // given.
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
    // Moves index_ on to the value, so that the loop in Run doesn't read it as an option.
    return std::string_view(arguments_[++index_]);
  }

  const std::vector<std::string>& arguments_;
  Options& options_;
  size_t index_ = 0;
  // Views into arguments_, as is the inline value, so the arguments must stay unchanged while the
  // parser runs.
  std::string_view name_;
  std::optional<std::string_view> inlineValue_;
};

}  // namespace

std::filesystem::path DefaultSocketPath(const Environment& environment) {
  if (!environment.xdgRuntimeDir.empty()) {
    return std::filesystem::path(environment.xdgRuntimeDir) / "quorind.sock";
  }
  // The uid in the folder's name keeps the default sockets of different users apart in the shared
  // /tmp.
  return std::filesystem::path("/tmp") / ("quorind-" + std::to_string(environment.uid)) /
         "quorind.sock";
}

ParsedOptions ParseOptions(const std::vector<std::string>& arguments,
                           const Environment& environment) {
  ParsedOptions parsed;
  Options options;
  parsed.error = OptionParser(arguments, options).Run(parsed.help);
  if (!parsed.error.empty() || parsed.help) {
    return parsed;
  }
  if (options.listen.empty()) {
    // The last field is true only for this default address; those from --listen carry false.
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
