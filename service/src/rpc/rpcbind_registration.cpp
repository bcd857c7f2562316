#include "rpcbind_registration.h"

#include <netconfig.h>
#include <rpc/rpc.h>
#include <rpc/rpcb_clnt.h>

#include "quorin_protocol.h"

namespace quorind {

namespace {

const char* NetId(const Listener& listener) {
  return listener.address.kind == ListenAddress::Kind::kUnix ? "local" : "tcp";
}

bool SetEntry(const Listener& listener, bool set) {
  netconfig* config = getnetconfigent(NetId(listener));
  if (config == nullptr) {
    return false;
  }
  netbuf address{listener.socketAddressLength, listener.socketAddressLength,
                 const_cast<sockaddr_storage*>(&listener.socketAddress)};
  rpcb_unset(QUORIN_RPC_PROG, QUORIN_RPC_VERS, config);
  const bool done = !set || rpcb_set(QUORIN_RPC_PROG, QUORIN_RPC_VERS, config, &address);
  freenetconfigent(config);
  return done;
}

}  // namespace

bool RegisterWithRpcbind(const Listener& listener) { return SetEntry(listener, true); }

void UnregisterFromRpcbind(const Listener& listener) { SetEntry(listener, false); }

}  // namespace quorind
