// Why the service cannot be reached, in the words of the system: the transport itself only
// retries and fails, which is what its callers need, while a person at a command line needs the
// address and the reason.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection.h"
#include "oncrpc_host.h"
#include "service_address.h"

#define ONCRPC_EXPORT __attribute__((visibility("default")))

namespace quorin::oncrpc {

namespace {

OncRpcHostDiagnosis Verdict(int verdict, int error = 0) {
  return OncRpcHostDiagnosis{verdict, error, 0};
}

OncRpcHostDiagnosis Reach(std::span<const Endpoint> endpoints, Milliseconds timeout) {
  Connection connection;
  if (connection.Open(endpoints, timeout, Clock::now() + timeout)) {
    return Verdict(ONCRPC_HOST_REACHABLE);
  }
  const Connection::Failure& failure = connection.lastFailure();
  if (!failure.refusedPeer) {
    return Verdict(ONCRPC_HOST_CONNECT_FAILED, failure.error);
  }
  OncRpcHostDiagnosis diagnosis = Verdict(ONCRPC_HOST_PEER_REFUSED);
  diagnosis.peerUid = *failure.refusedPeer;
  return diagnosis;
}

OncRpcHostDiagnosis Diagnose(const char* address, uint32_t program, uint32_t version,
                             Milliseconds timeout, bool connect) {
  const std::optional<ServiceSpecParts> parts =
      address != nullptr ? ParseServiceSpec(address) : std::nullopt;
  if (!parts) {
    return Verdict(ONCRPC_HOST_MALFORMED);
  }
  std::vector<Endpoint> endpoints;
  switch (parts->form) {
    case ServiceForm::kUnix:
      endpoints.push_back(parts->unixEndpoint);
      break;
    case ServiceForm::kTcp:
      endpoints = TcpEndpoints(*parts);
      break;
    case ServiceForm::kRpcbind: {
      const std::vector<Endpoint> rpcbind = RpcbindEndpoints(*parts);
      if (rpcbind.empty()) {
        return Verdict(ONCRPC_HOST_UNKNOWN_HOST);
      }
      const std::optional<Endpoint> found = AskRpcbind(rpcbind, program, version, timeout);
      if (!found) {
        const OncRpcHostDiagnosis toRpcbind = Reach(rpcbind, timeout);
        return toRpcbind.verdict == ONCRPC_HOST_REACHABLE
                   ? Verdict(ONCRPC_HOST_NOT_REGISTERED)
                   : Verdict(ONCRPC_HOST_NO_RPCBIND, toRpcbind.error);
      }
      endpoints.push_back(*found);
      break;
    }
  }
  if (endpoints.empty()) {
    return Verdict(ONCRPC_HOST_UNKNOWN_HOST);
  }
  return connect ? Reach(endpoints, timeout) : Verdict(ONCRPC_HOST_REACHABLE);
}

}  // namespace

}  // namespace quorin::oncrpc

extern "C" {

ONCRPC_EXPORT size_t oncrpc_host_service_address(char* buffer, size_t size) {
  const std::string address = quorin::oncrpc::ServiceSpec(quorin::oncrpc::ReadServiceEnvironment());
  if (buffer != nullptr && size > 0) {
    const size_t copied = std::min(address.size(), size - 1);
    std::memcpy(buffer, address.data(), copied);
    buffer[copied] = '\0';
  }
  return address.size();
}

ONCRPC_EXPORT int oncrpc_host_address_is_valid(const char* address) {
  return address != nullptr && quorin::oncrpc::ParseServiceSpec(address).has_value() ? 1 : 0;
}

ONCRPC_EXPORT int oncrpc_host_diagnose(const char* address, uint32_t program, uint32_t version,
                                       uint32_t timeoutMs, int connect,
                                       OncRpcHostDiagnosis* diagnosis) {
  const quorin::oncrpc::Milliseconds timeout{std::max<uint32_t>(timeoutMs, 1)};
  const OncRpcHostDiagnosis found =
      quorin::oncrpc::Diagnose(address, program, version, timeout, connect != 0);
  if (diagnosis != nullptr) {
    *diagnosis = found;
  }
  return found.verdict;
}

}  // extern "C"
