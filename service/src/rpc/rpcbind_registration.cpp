#include "rpc/rpcbind_registration.h"

#include <netconfig.h>
#include <rpc/rpc.h>
#include <rpc/rpcb_clnt.h>

#include <cstring>

#include "quorin_protocol.h"

namespace quorind {

namespace {

const char* NetId(const Listener& listener) {
  if (listener.address.kind == ListenAddress::Kind::kUnix) {
    return "local";
  }
  return listener.socketAddress.ss_family == AF_INET6 ? "tcp6" : "tcp";
}

// What libtirpc left in rpc_createerr, as clnt_spcreateerror puts it.
std::string RpcbindFailure() {
  // A failed rpcb_set can leave this status clear when the call itself went through but rpcbind
  // answered no.
  if (rpc_createerr.cf_stat == RPC_SUCCESS) {
    return "rpcbind refused the entry";
  }
  std::string reason = clnt_sperrno(rpc_createerr.cf_stat);
  if (rpc_createerr.cf_error.re_errno != 0) {
    reason += std::string(": ") + std::strerror(rpc_createerr.cf_error.re_errno);
  }
  return reason;
}

std::string SetEntry(const Listener& listener, bool set) {
  netconfig* config = getnetconfigent(NetId(listener));
  if (config == nullptr) {
    return std::string("no netconfig entry ") + NetId(listener);
  }
  netbuf address{listener.socketAddressLength, listener.socketAddressLength,
                 const_cast<sockaddr_storage*>(&listener.socketAddress)};
  // Cleared so that a refusal isn't explained by an older call's error.
  rpc_createerr.cf_stat = RPC_SUCCESS;
  rpc_createerr.cf_error.re_errno = 0;
  // rpcb_set won't overwrite an existing entry with another address, so this goes first; its
  // result is ignored, as there may be nothing to remove.
  rpcb_unset(QUORIN_RPC_PROG, QUORIN_RPC_VERS, config);
  const bool done = !set || rpcb_set(QUORIN_RPC_PROG, QUORIN_RPC_VERS, config, &address);
  freenetconfigent(config);
  return done ? std::string() : RpcbindFailure();
}

}  // namespace

std::string RegisterWithRpcbind(const Listener& listener) { return SetEntry(listener, true); }

void UnregisterFromRpcbind(const Listener& listener) { SetEntry(listener, false); }

}  // namespace quorind
