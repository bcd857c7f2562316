// A loopback TCP listener run by a chosen user, in a child process: it accepts every connection
// and counts the bytes that reach it, so that a test can tell both whose listener a client met
// and whether the client sent it anything.
#ifndef QUORIN_TESTS_ONCRPC_USER_LISTENER_H_
#define QUORIN_TESTS_ONCRPC_USER_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "other_user.h"

namespace quorin::test {

class UserListener {
 public:
  // Listens on 127.0.0.1 (or [::1] with ipv6) as user; ok() tells whether it came up.
  UserListener(uid_t user, bool ipv6 = false) : ipv6_(ipv6) {
    int toParent[2];
    int fromParent[2];
    if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(toParent[0]);
      ::close(fromParent[1]);
      ::_exit(BecomeUser(user) ? Serve(toParent[1], fromParent[0]) : 125);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    report_ = toParent[0];
    stop_ = fromParent[1];
    if (child_ < 0 || ::read(report_, &port_, sizeof port_) != sizeof port_) {
      port_ = 0;
    }
  }
  ~UserListener() { Stop(); }
  UserListener(const UserListener&) = delete;
  UserListener& operator=(const UserListener&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string Address() const {
    return std::string(ipv6_ ? "tcp:[::1]:" : "tcp:127.0.0.1:") + std::to_string(port_);
  }

  // Ends the listener; the bytes that reached it in all, or -1 when it could not tell.
  long Stop() {
    if (child_ <= 0) {
      return received_;
    }
    ::close(stop_);
    long total = -1;
    if (::read(report_, &total, sizeof total) == sizeof total) {
      received_ = total;
    }
    ::close(report_);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    return received_;
  }

 private:
  int Serve(int report, int stop) const {
    const int listener = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6_) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof in;
    }
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 1;
    }
    const uint16_t port = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                      : reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (::write(report, &port, sizeof port) != sizeof port) {
      return 1;
    }
    long total = CountUntilStopped(listener, stop);
    return ::write(report, &total, sizeof total) == sizeof total ? 0 : 1;
  }

  // Accepts and reads until the parent closes stop (bounded, so that no test leaves it behind).
  static long CountUntilStopped(int listener, int stop) {
    long total = 0;
    pollfd fds[8] = {{stop, POLLIN, 0}, {listener, POLLIN, 0}};
    nfds_t count = 2;
    for (int rounds = 0; rounds < 600; ++rounds) {
      if (::poll(fds, count, 100) < 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        break;
      }
      if ((fds[1].revents & POLLIN) != 0 && count < 8) {
        fds[count++] = pollfd{::accept(listener, nullptr, nullptr), POLLIN, 0};
      }
      for (nfds_t i = 2; i < count; ++i) {
        char bytes[4096];
        if ((fds[i].revents & POLLIN) != 0) {
          const ssize_t received = ::recv(fds[i].fd, bytes, sizeof bytes, MSG_DONTWAIT);
          total += received > 0 ? received : 0;
          if (received == 0) {
            fds[i].events = 0;  // closed by the client
          }
        }
      }
    }
    return total;
  }

  bool ipv6_;
  pid_t child_ = -1;
  int report_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  long received_ = -1;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_ONCRPC_USER_LISTENER_H_
