// The service address of a run, checked before the library is called, and what the host
// transport knows of a call that failed: the library itself can only return a status, or end the
// process when an address cannot be looked up.
#ifndef QUORIN_TOOLS_QUORIN_SERVICE_CHECK_H_
#define QUORIN_TOOLS_QUORIN_SERVICE_CHECK_H_

#include <chrono>
#include <optional>
#include <string>

#include "errors.h"
#include "oncrpc_host.h"

namespace quorin_tool {

// The address that the library will use: option (--service) when given, else the transport's
// own choice from QUORIN_SERVICE or the default socket.
std::string ServiceAddressOfRun(const std::string& option);

// CheckServiceAddress throws UsageError, naming where the address came from and the accepted
// forms, when address is malformed, and ToolError when it cannot be looked up (a host name that
// does not resolve, rpcbind absent or not knowing quorind, a remote service not allowed): all
// would otherwise end the process inside the library.
void CheckServiceAddress(const std::string& address, const std::string& option,
                         std::chrono::milliseconds timeout);

// ForgetTransportFailure clears what the transport remembers, before the calls of a subcommand.
void ForgetTransportFailure();

// TransportFailure tells, with the address, why the latest call of this thread that failed did
// so in the transport: nothing listening, a refused peer, no answer in time, a broken connection,
// a reply that is none. Nothing when the transport saw no failure since it was last forgotten.
std::optional<std::string> TransportFailure(const std::string& address);

// DescribeTransportFailure words diagnosis, a failure of the transport on the way to address.
std::string DescribeTransportFailure(const OncRpcHostDiagnosis& diagnosis,
                                     const std::string& address);

// ExplainStatus words the status of failure, an operation of the service at address, for people
// when the transport has nothing to tell: a request buffer that the service refused (-2), buffers
// that it no longer knew (11), or the status word with where it came from.
std::string ExplainStatus(const StatusError& failure, const std::string& address);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_SERVICE_CHECK_H_
