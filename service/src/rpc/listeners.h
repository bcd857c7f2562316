// The sockets quorind listens on, and the folder of its per-user default socket.
#ifndef QUORIND_LISTENERS_H_
#define QUORIND_LISTENERS_H_

#include <sys/socket.h>

#include <string>

#include "options.h"

namespace quorind {

struct Listener {
  ListenAddress address;
  int fd = -1;                       // non-blocking
  std::string name;                  // unix:PATH or tcp:ADDRESS:PORT
  sockaddr_storage socketAddress{};  // as bound, with the port that was picked
  socklen_t socketAddressLength = 0;
  bool registered = false;  // with rpcbind
};

// Binds and listens; an error text, or empty.
std::string OpenListener(const Options& options, Listener& listener);
// Closes the socket and removes a unix socket's file.
void CloseListener(Listener& listener);

}  // namespace quorind

#endif  // QUORIND_LISTENERS_H_
