// The program's entries with rpcbind, so that clients can find a listener by program number.
#ifndef QUORIND_RPCBIND_REGISTRATION_H_
#define QUORIND_RPCBIND_REGISTRATION_H_

#include "rpc/listeners.h"

namespace quorind {

#include <string>

// Replaces the program's entry for the listener's transport: empty, or why rpcbind did not take
// it.
std::string RegisterWithRpcbind(const Listener& listener);
void UnregisterFromRpcbind(const Listener& listener);

}  // namespace quorind

#endif  // QUORIND_RPCBIND_REGISTRATION_H_
