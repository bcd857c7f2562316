// Where the service is: the value of QUORIN_SERVICE (unix:PATH, tcp:HOST:PORT, rpcbind,
// rpcbind:HOST) turned into socket addresses.
#ifndef QUORIN_PLATFORM_ONCRPC_SERVICE_ADDRESS_H_
#define QUORIN_PLATFORM_ONCRPC_SERVICE_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "oncrpc_host.h"

namespace quorin::oncrpc {

struct ServiceAddress {
  std::vector<Endpoint> endpoints;  // tried in order
  std::vector<Endpoint> rpcbind;    // where rpcbind was asked (rpcbind forms only)
};

enum class ServiceForm { kUnix, kTcp, kRpcbind };

// A value of QUORIN_SERVICE taken apart, before anything is looked up.
struct ServiceSpecParts {
  ServiceForm form = ServiceForm::kUnix;
  Endpoint unixEndpoint;  // kUnix
  std::string host;       // kTcp, kRpcbind (an IPv6 address without its brackets)
  std::string port;       // kTcp
};

// The parts of spec; none when it has none of the four forms (an empty or too long PATH, an
// empty HOST, a PORT outside 1 to 65535).
std::optional<ServiceSpecParts> ParseServiceSpec(std::string_view spec);

// Where the host name of a tcp or rpcbind form leads (rpcbind at its port 111); empty when the
// name does not resolve.
std::vector<Endpoint> TcpEndpoints(const ServiceSpecParts& parts);
std::vector<Endpoint> RpcbindEndpoints(const ServiceSpecParts& parts);

// The value of the environment variable name; null when it is unset or empty.
const char* NonEmptyEnv(const char* name);

// A value of QUORIN_SERVICE_ALLOW_REMOTE that lets calls reach a TCP service on another host.
bool AllowsRemote(const char* value);
// The rule for connections to the service, as the environment sets it now.
PeerRule ServicePeerRule();

// What the address is made of: QUORIN_SERVICE, and, when that is unset, XDG_RUNTIME_DIR when it
// is absolute (null otherwise).
struct ServiceEnvironment {
  const char* service;
  const char* runtimeDir;
};
ServiceEnvironment ReadServiceEnvironment();
// The same from the values of the two variables (null when unset or empty).
ServiceEnvironment ServiceEnvironmentOf(const char* service, const char* runtimeDir);

// The address to use: service (the value of QUORIN_SERVICE) when given, else the AF_UNIX socket
// quorind.sock in runtimeDir or, without one, in /tmp/quorind-UID.
std::string ServiceSpec(const ServiceEnvironment& environment);

// What a look-up found: the endpoints, or, in the verdicts of oncrpc_host.h, why there are none:
// ONCRPC_HOST_MALFORMED, UNKNOWN_HOST, NO_RPCBIND (error: why rpcbind was not reached) or
// NOT_REGISTERED.
struct Resolution {
  std::optional<ServiceAddress> address;
  int verdict = ONCRPC_HOST_REACHABLE;
  int error = 0;
};

// The endpoints of spec for program and version; none when spec is malformed, a host name
// cannot be resolved, or rpcbind does not answer or does not know the program.
Resolution ResolveService(std::string_view spec, uint32_t program, uint32_t version,
                          Milliseconds timeout);

// Asks rpcbind (RFC 1833, version 3 GETADDR) for the TCP endpoint of program and version. In the
// resolution's terms: the endpoint, NO_RPCBIND or NOT_REGISTERED.
Resolution AskRpcbind(std::span<const Endpoint> rpcbind, uint32_t program, uint32_t version,
                      Milliseconds timeout);

// An endpoint in the forms of QUORIN_SERVICE: unix:PATH, tcp:ADDRESS:PORT, tcp:[ADDRESS]:PORT.
std::string EndpointText(const Endpoint& endpoint);

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_SERVICE_ADDRESS_H_
