// The sockets quorind listens on, and the folder of its per-user default socket.
#ifndef QUORIND_LISTENERS_H_
#define QUORIND_LISTENERS_H_

#include <sys/socket.h>

#include <string>

#include "rpc/options.h"

namespace quorind {

struct Listener {
  ListenAddress address;
  int fd = -1;                       // non-blocking
  std::string name;                  // unix:PATH or tcp:ADDRESS:PORT
  sockaddr_storage socketAddress{};  // as bound, with the port that was picked
  socklen_t socketAddressLength = 0;
  bool registered = false;  // with rpcbind
  bool activated = false;   // handed over by a service manager, whose socket file it is
};

// Binds and listens; an error text, or empty.
std::string OpenListener(const Options& options, Listener& listener);
// Takes over a listening stream socket that a service manager handed over (see
// socket_activation.h); an error text, or empty.
std::string AdoptListener(int fd, Listener& listener);
// Closes the socket and removes the file of a unix socket that quorind made.
void CloseListener(Listener& listener);

}  // namespace quorind

#endif  // QUORIND_LISTENERS_H_
