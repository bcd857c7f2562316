// The service address of a run, checked before the library is called, and the reason when the
// service there cannot be reached: the library itself can only return a status, or end the
// process when an address cannot be looked up.
#ifndef QUORIN_TOOLS_QUORIN_SERVICE_CHECK_H_
#define QUORIN_TOOLS_QUORIN_SERVICE_CHECK_H_

#include <chrono>
#include <optional>
#include <string>

namespace quorin_tool {

// The address that the library will use: option (--service) when given, else the transport's
// own choice from QUORIN_SERVICE or the default socket.
std::string ServiceAddressOfRun(const std::string& option);

// CheckServiceAddress throws UsageError, naming where the address came from and the accepted
// forms, when address is malformed, and ToolError when it cannot be looked up (an unknown host,
// rpcbind absent or not knowing quorind): both would otherwise end the process inside the library.
void CheckServiceAddress(const std::string& address, const std::string& option,
                         std::chrono::milliseconds timeout);

// WhyUnreachable connects once to address; when that fails it gives the message to show, with the
// address and the system's reason.
std::optional<std::string> WhyUnreachable(const std::string& address,
                                          std::chrono::milliseconds timeout);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_SERVICE_CHECK_H_
