/*
 * Turns the text naming a service into socket addresses. ResolveService drives the work:
 * ParseServiceSpec takes the text apart without any look-up, then a socket path is used as it
 * stands, a host name goes through getaddrinfo, and the rpcbind forms first resolve rpcbind's host
 * and then ask it for the port over an RpcStream. ServiceSpec supplies the text when it comes from
 * the environment, and EndpointText turns an endpoint back into text. Failures come back as
 * verdicts or empty results, and nothing is cached between calls.
 */
#include "service_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "environment.h"
#include "rpc_stream.h"

namespace quorin::oncrpc {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kRpcbind = "rpcbind";
constexpr char kLocalRpcbindHost[] = "127.0.0.1";
constexpr char kRpcbindPort[] = "111";
constexpr char kSocketName[] = "quorind.sock";

constexpr uint32_t kRpcbindProgram = 100000;
constexpr uint32_t kRpcbindVersion = 3;
constexpr uint32_t kRpcbindGetAddress = 3;
constexpr std::string_view kTcpNetid = "tcp";
// Bounds the reply buffer in AskRpcbind; a longer address counts as not registered.
constexpr uint32_t kMaxUniversalAddress = 64;
constexpr size_t kRpcbindReceiveCapacity = 4096;

// The whole text must be digits: from_chars takes no sign or space for an unsigned value, "80a"
// stops before the end, and a number beyond 32 bits sets error. Leading zeros pass, so "080" is
// 80.
std::optional<uint32_t> ParseDecimal(std::string_view text, uint32_t max) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<Endpoint> UnixEndpoint(std::string_view path) {
  Endpoint endpoint;
  auto& address = reinterpret_cast<sockaddr_un&>(endpoint.address);
  // The >= keeps one byte of sun_path for the terminating zero. A path with a zero byte inside is
  // refused because it would be cut short there.
  if (path.empty() || path.size() >= sizeof address.sun_path ||
      path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  endpoint.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return endpoint;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// An empty result stands for any getaddrinfo failure. The order of getaddrinfo is kept, and it is
// the order in which the endpoints are tried. The SOCK_STREAM hint avoids one entry per socket
// type for the same address.
std::vector<Endpoint> ResolveHost(const std::string& host, const char* port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<Endpoint> endpoints;
  if (getaddrinfo(host.c_str(), port, &hints, &found) != 0) {
    return endpoints;
  }
  // Owns the list from here on, so it is freed even when push_back throws.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // A longer address would overrun endpoint.address in the memcpy.
    if (entry->ai_addrlen <= sizeof(sockaddr_storage)) {
      Endpoint endpoint;
      std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
      endpoint.length = entry->ai_addrlen;
      endpoints.push_back(endpoint);
    }
  }
  return endpoints;
}

// HOST:PORT, where an IPv6 HOST is written in brackets.
bool ParseHostAndPort(std::string_view hostAndPort, ServiceSpecParts& parts) {
  // The last colon separates the port, so the colons of an IPv6 host stay with the host:
  // "[::1]:80" gives "[::1]" and "80".
  const size_t colon = hostAndPort.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view host = hostAndPort.substr(0, colon);
  const std::string_view port = hostAndPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<uint32_t> number = ParseDecimal(port, 65535);
  // ParseDecimal checks only the upper bound, so port 0 is refused here; "[]" has become an empty
  // host by now. parts is written only once both halves are valid.
  if (host.empty() || !number || *number == 0) {
    return false;
  }
  parts.host = host;
  parts.port = port;
  return true;
}

// An IPv4 universal address (RFC 5665): h1.h2.h3.h4.p1.p2. A wildcard host means the host that
// rpcbind runs on.
std::optional<Endpoint> ParseUniversalAddress(std::string_view text, const Endpoint& rpcbind) {
  uint8_t parts[6];
  for (uint8_t& part : parts) {
    const size_t dot = text.find('.');
    const std::optional<uint32_t> value = ParseDecimal(text.substr(0, dot), 255);
    // Each of the first five parts must be followed by a dot and the sixth must not, so
    // "1.2.3.4.5" and "1.2.3.4.5.6.7" both fail.
    if (!value || (&part != &parts[5]) == (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    part = static_cast<uint8_t>(*value);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  Endpoint endpoint = rpcbind;
  auto& address = reinterpret_cast<sockaddr_in&>(endpoint.address);
  if (address.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (parts[0] != 0 || parts[1] != 0 || parts[2] != 0 || parts[3] != 0) {
    std::memcpy(&address.sin_addr, parts, 4);
  }
  // p1 is the high byte, so the two parts already lie in network byte order and need no htons.
  std::memcpy(&address.sin_port, parts + 4, 2);
  return address.sin_port != 0 ? std::optional(endpoint) : std::nullopt;
}

// An XDR string is its length as a word, then the padded bytes. The encoder may refer to long runs
// instead of copying them, so text must stay valid until the call is sent.
bool PutString(RpcStream& stream, std::string_view text) {
  return stream.PutUint32(static_cast<uint32_t>(text.size())) &&
         stream.PutOpaque(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

// The pointer leads into the environment itself, so a later change of the variable can invalidate
// it.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Only the exact value "1" allows it; "true", "01" and null do not.
bool AllowsRemote(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

PeerRule ServicePeerRule() {
  return PeerRule{true, AllowsRemote(NonEmptyEnv(VariableName(Variable::kAllowRemote)))};
}

// The result keeps the pointers, not copies, so both strings must outlive it.
ServiceEnvironment ServiceEnvironmentOf(const char* service, const char* runtimeDir) {
  // XDG_RUNTIME_DIR counts only while QUORIN_SERVICE is unset, and only when it is absolute.
  const bool useRuntimeDir = service == nullptr && runtimeDir != nullptr && runtimeDir[0] == '/';
  return {service, useRuntimeDir ? runtimeDir : nullptr};
}

ServiceEnvironment ReadServiceEnvironment() {
  return ServiceEnvironmentOf(NonEmptyEnv(VariableName(Variable::kService)),
                              NonEmptyEnv(VariableName(Variable::kRuntimeDir)));
}

// A given service is returned unchecked; ParseServiceSpec finds out later whether it is well
// formed. With neither value set, user 1000 gets "unix:/tmp/quorind-1000/quorind.sock".
std::string ServiceSpec(const ServiceEnvironment& environment) {
  if (environment.service != nullptr) {
    return environment.service;
  }
  if (environment.runtimeDir != nullptr) {
    return std::string(kUnixPrefix) + environment.runtimeDir + "/" + kSocketName;
  }
  char uid[16];
  std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(getuid()));
  return std::string(kUnixPrefix) + "/tmp/quorind-" + uid + "/" + kSocketName;
}

// Failing to get an answer is NO_RPCBIND; an answer without a usable address, a rejected call
// included, is NOT_REGISTERED.
Resolution AskRpcbind(std::span<const Endpoint> rpcbind, uint32_t program, uint32_t version,
                      Milliseconds timeout) {
  const auto stream = std::make_unique<RpcStream>(kRpcbindReceiveCapacity);
  stream->SetTimeout(timeout);
  // rpcbind only says where the service is, which is then checked itself: it is asked whoever
  // runs it.
  stream->SetPeerRule(PeerRule{false, true});
  const OncRpcAuth none{};
  RpcReplyHeader reply{};
  // The order of the Put calls is the wire order of the argument. Nothing has been sent yet, so an
  // empty endpoint list or a failed encoding is reported as EINVAL.
  if (rpcbind.empty() ||
      !stream->StartCall(kRpcbindProgram, kRpcbindVersion, kRpcbindGetAddress, none, none) ||
      !stream->PutUint32(program) || !stream->PutUint32(version) ||
      !PutString(*stream, kTcpNetid) || !PutString(*stream, "") || !PutString(*stream, "")) {
    return {std::nullopt, ONCRPC_HOST_NO_RPCBIND, EINVAL};
  }
  // The deadline is one point in time, so connecting, sending and waiting for the header share a
  // single timeout. Only connect and broken failures pass on their own error; the others become
  // ETIMEDOUT.
  if (stream->Call(rpcbind, Clock::now() + timeout, &reply) != RpcStream::CallOutcome::kAnswered) {
    const Failure& failure = stream->lastFailure();
    return {std::nullopt, ONCRPC_HOST_NO_RPCBIND,
            failure.kind == Failure::Kind::kConnect || failure.kind == Failure::Kind::kBroken
                ? failure.error
                : ETIMEDOUT};
  }
  uint32_t length = 0;
  char text[kMaxUniversalAddress];
  std::optional<Endpoint> endpoint;
  // The length must be checked before GetOpaque writes into text. The bytes carry no terminator,
  // hence the view with an explicit length.
  if (reply.replyStatus == ONCRPC_MSG_ACCEPTED && reply.acceptStatus == ONCRPC_SUCCESS &&
      stream->GetUint32(&length) && length <= sizeof text && stream->GetOpaque(text, length)) {
    // An empty address is rpcbind's way of saying that the program is not registered.
    endpoint = ParseUniversalAddress(std::string_view(text, length), rpcbind.front());
  }
  stream->FinishReply();
  if (!endpoint) {
    return {std::nullopt, ONCRPC_HOST_NOT_REGISTERED, 0};
  }
  // Only endpoints is filled; ResolveService keeps the rpcbind list itself.
  ServiceAddress found;
  found.endpoints.push_back(*endpoint);
  return {std::move(found)};
}

std::optional<ServiceSpecParts> ParseServiceSpec(std::string_view spec) {
  ServiceSpecParts parts;
  if (spec.starts_with(kUnixPrefix)) {
    const std::optional<Endpoint> endpoint = UnixEndpoint(spec.substr(kUnixPrefix.size()));
    if (!endpoint) {
      return std::nullopt;
    }
    parts.form = ServiceForm::kUnix;
    parts.unixEndpoint = *endpoint;
    return parts;
  }
  if (spec.starts_with(kTcpPrefix)) {
    parts.form = ServiceForm::kTcp;
    return ParseHostAndPort(spec.substr(kTcpPrefix.size()), parts) ? std::optional(parts)
                                                                   : std::nullopt;
  }
  // The equality test comes first, so the index is in range for the second. "rpcbind:" alone fails
  // the size test; after the colon the rest is the host, with no port split off.
  if (spec == kRpcbind || (spec.starts_with(kRpcbind) && spec[kRpcbind.size()] == ':' &&
                           spec.size() > kRpcbind.size() + 1)) {
    parts.form = ServiceForm::kRpcbind;
    parts.host =
        spec == kRpcbind ? kLocalRpcbindHost : std::string(spec.substr(kRpcbind.size() + 1));
    return parts;
  }
  return std::nullopt;
}

std::vector<Endpoint> RpcbindEndpoints(const ServiceSpecParts& parts) {
  // rpcbind's "tcp" addresses are IPv4 ones.
  return ResolveHost(parts.host, kRpcbindPort, AF_INET);
}

std::vector<Endpoint> TcpEndpoints(const ServiceSpecParts& parts) {
  return ResolveHost(parts.host, parts.port.c_str(), AF_UNSPEC);
}

// The timeout bounds only the rpcbind exchange, not the name look-ups.
Resolution ResolveService(std::string_view spec, uint32_t program, uint32_t version,
                          Milliseconds timeout) {
  const std::optional<ServiceSpecParts> parts = ParseServiceSpec(spec);
  if (!parts) {
    return {std::nullopt, ONCRPC_HOST_MALFORMED};
  }
  ServiceAddress service;
  switch (parts->form) {
    case ServiceForm::kUnix:
      service.endpoints.push_back(parts->unixEndpoint);
      break;
    case ServiceForm::kTcp:
      service.endpoints = TcpEndpoints(*parts);
      break;
    case ServiceForm::kRpcbind: {
      service.rpcbind = RpcbindEndpoints(*parts);
      // Leaving endpoints empty leads to the UNKNOWN_HOST verdict below, as for a tcp host that
      // does not resolve.
      if (service.rpcbind.empty()) {
        break;
      }
      Resolution asked = AskRpcbind(service.rpcbind, program, version, timeout);
      // Passed on whole, so that the caller sees rpcbind's verdict and error.
      if (!asked.address) {
        return asked;
      }
      service.endpoints = std::move(asked.address->endpoints);
      break;
    }
  }
  if (service.endpoints.empty()) {
    return {std::nullopt, ONCRPC_HOST_UNKNOWN_HOST};
  }
  return {std::move(service)};
}

std::string EndpointText(const Endpoint& endpoint) {
  const sockaddr_storage& address = endpoint.address;
  if (address.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(address);
    // Only the path bytes that the length covers are read, and strnlen stops there when no
    // terminator comes first. A socket without a name gives just "unix:".
    const size_t length = endpoint.length > offsetof(sockaddr_un, sun_path)
                              ? endpoint.length - offsetof(sockaddr_un, sun_path)
                              : 0;
    return std::string(kUnixPrefix) + std::string(un.sun_path, strnlen(un.sun_path, length));
  }
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    return std::string(kTcpPrefix) + host + ":" + std::to_string(port);
  }
  // Any family other than AF_UNIX and AF_INET is read as IPv6, so callers must pass one of these
  // three. The brackets let ParseHostAndPort read the text back.
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  port = ntohs(in6.sin6_port);
  return std::string(kTcpPrefix) + "[" + host + "]:" + std::to_string(port);
}

}  // namespace quorin::oncrpc
