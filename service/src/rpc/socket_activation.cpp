#include "rpc/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorind {

namespace {

constexpr int kFirstPassedDescriptor = 3;  // SD_LISTEN_FDS_START

// The whole text must be a number: "12" passes, while "", "12x" and " 12" fail because nothing is
// parsed or the parse stops before the end.
bool ParseNumber(const char* text, long& number) {
  if (text == nullptr) {
    return false;
  }
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, number);
  return *text != '\0' && error == std::errc() && stop == end;
}

}  // namespace

std::vector<int> TakeActivatedSockets() {
  long pid = 0, count = 0;
  const bool forUs = ParseNumber(std::getenv("LISTEN_PID"), pid) && pid == ::getpid() &&
                     ParseNumber(std::getenv("LISTEN_FDS"), count) && count > 0 && count < 1024;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  std::vector<int> sockets;
  // With LISTEN_FDS=2 this yields descriptors 3 and 4; if the checks above failed, the loop never
  // runs.
  for (int fd = kFirstPassedDescriptor; forUs && fd < kFirstPassedDescriptor + count; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockets.push_back(fd);
  }
  return sockets;
}

void NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) {
    return;
  }
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') {
    address.sun_path[0] = '\0';  // an abstract socket
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  // The length covers the name's bytes alone, since trailing zeros would count as part of an
  // abstract name.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           size);
  ::close(fd);
}

}  // namespace quorind
