#include "service_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "errors.h"
#include "oncrpc_host.h"
#include "quorin_rpc.h"

namespace quorin_tool {

namespace {

constexpr const char* kAcceptedForms =
    "unix:PATH, tcp:HOST:PORT (PORT 1 to 65535), rpcbind or rpcbind:HOST";
constexpr const char* kRunningHint = "; is quorind running?";

std::string ProgramAndVersion() {
  char text[64];
  std::snprintf(text, sizeof text, "program 0x%08x version 0x%x", unsigned{QUORIN_RPC_PROG},
                unsigned{QUORIN_RPC_VERS});
  return text;
}

OncRpcHostDiagnosis Diagnose(const std::string& address, std::chrono::milliseconds timeout,
                             bool connect) {
  OncRpcHostDiagnosis diagnosis{};
  oncrpc_host_diagnose(address.c_str(), QUORIN_RPC_PROG, QUORIN_RPC_VERS,
                       static_cast<uint32_t>(timeout.count()), connect ? 1 : 0, &diagnosis);
  return diagnosis;
}

std::string Reason(const OncRpcHostDiagnosis& diagnosis) {
  switch (diagnosis.verdict) {
    case ONCRPC_HOST_UNKNOWN_HOST:
      return "the host name is not known";
    case ONCRPC_HOST_NO_RPCBIND:
      return std::string("rpcbind cannot be reached: ") + std::strerror(diagnosis.error);
    case ONCRPC_HOST_NOT_REGISTERED:
      return "rpcbind does not know " + ProgramAndVersion() +
             " (quorind registers only with --register)";
    case ONCRPC_HOST_PEER_REFUSED:
      return "the process there runs as uid " + std::to_string(diagnosis.peerUid) +
             ", neither root nor this user (uid " + std::to_string(geteuid()) +
             "), and is not trusted";
    default:
      return std::strerror(diagnosis.error);
  }
}

}  // namespace

std::string ServiceAddressOfRun(const std::string& option) {
  if (!option.empty()) {
    return option;
  }
  std::vector<char> address(oncrpc_host_service_address(nullptr, 0) + 1);
  oncrpc_host_service_address(address.data(), address.size());
  return address.data();
}

void CheckServiceAddress(const std::string& address, const std::string& option,
                         std::chrono::milliseconds timeout) {
  if (oncrpc_host_address_is_valid(address.c_str()) == 0) {
    throw UsageError(std::string(option.empty() ? "QUORIN_SERVICE" : "--service") + " '" + address +
                     "' is not a service address; give " + kAcceptedForms);
  }
  OncRpcHostDiagnosis diagnosis = Diagnose(address, timeout, false);
  if (diagnosis.verdict != ONCRPC_HOST_REACHABLE) {
    throw ToolError(
        "cannot find the service at " + address + ": " + Reason(diagnosis) +
        (diagnosis.verdict == ONCRPC_HOST_NO_RPCBIND ? "; is rpcbind running?" : kRunningHint));
  }
}

std::optional<std::string> WhyUnreachable(const std::string& address,
                                          std::chrono::milliseconds timeout) {
  OncRpcHostDiagnosis diagnosis = Diagnose(address, timeout, true);
  if (diagnosis.verdict == ONCRPC_HOST_REACHABLE) {
    return std::nullopt;
  }
  return "cannot reach the service at " + address + ": " + Reason(diagnosis) + kRunningHint;
}

}  // namespace quorin_tool
