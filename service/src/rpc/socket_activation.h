// What a service manager hands quorind and wants to hear from it, by the protocols that
// sd_listen_fds(3) and sd_notify(3) describe (systemd, and systemd-socket-activate for a
// manual run): a few environment variables and one datagram, so no library is needed for them.
#ifndef QUORIND_SOCKET_ACTIVATION_H_
#define QUORIND_SOCKET_ACTIVATION_H_

#include <string_view>
#include <vector>

namespace quorind {

// The listening sockets passed to this process (LISTEN_PID is this process, LISTEN_FDS of them
// from descriptor 3 on), taken over: close-on-exec, and the variables unset so that no child
// takes them for its own.
std::vector<int> TakeActivatedSockets();

// Tells the service manager of NOTIFY_SOCKET, when one waits, a state such as "READY=1" or
// "STOPPING=1"; nothing otherwise.
void NotifyServiceManager(std::string_view state);

}  // namespace quorind

#endif  // QUORIND_SOCKET_ACTIVATION_H_
