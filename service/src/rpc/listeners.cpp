/*
 * Opens, adopts and closes listening sockets, on unix paths and on TCP over IPv4 or IPv6.
 * OpenListener goes by the kind of address: a unix path first has its folder and any old socket
 * file dealt with, then both kinds meet in ListenOn, which binds and records the bound address.
 * AdoptListener takes a descriptor that already listens and works the address out from it.
 * Failures come back as text, and an empty string means success. The fd, name and activated flag
 * left in the Listener decide what CloseListener closes and unlinks.
 */
#include "listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"

namespace quorind {

namespace {

// Reads errno, so it must come before any cleanup call that could change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder of the per-user default socket: created 0700 if missing, and refused when it is
// not the user's own private folder (someone else could then replace the socket). A folder of
// another user's at the default place is most likely made to keep this quorind out: the message
// says how to start anyway.
std::string PrepareDefaultFolder(const std::filesystem::path& folder) {
  const std::string whatToDo =
      ": set XDG_RUNTIME_DIR to a private folder of this user's, or name a socket with "
      "--listen unix:PATH";
  struct stat status {};
  // Looked at before anything is created, so that a folder of another user's gets the message that
  // explains it. A missing folder goes on to be made.
  if (::lstat(folder.c_str(), &status) == 0 && status.st_uid != ::geteuid()) {
    return folder.string() + " belongs to uid " + std::to_string(status.st_uid) +
           ", not to this user (another user may have made it first to keep quorind out)" +
           whatToDo;
  }
  if (std::string error = MakePrivateDirectories(folder); !error.empty()) {
    return error + whatToDo;
  }
  // Checked again on what is there now. lstat does not follow a link, so a symlink fails the
  // directory test; 0077 covers every group and other bit, so 0700 passes and 0750 is refused.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
    return folder.string() + " is not a private folder of this user" + whatToDo;
  }
  return {};
}

sockaddr_un UnixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte stays zero from the initialization, which ends the string. A longer path would
  // be cut short, so OpenUnixListener refuses it first.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket file left by a stopped server is removed; one that still answers is not.
std::string ClearOldSocket(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return {};
  }
  if (!S_ISSOCK(status.st_mode)) {
    return path.string() + " exists and is not a socket";
  }
  // Connecting tells the two apart: a socket file with no listener behind it refuses the
  // connection.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = UnixAddress(path);
  const bool answers =
      probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) {
    ::close(probe);
  }
  if (answers) {
    return "another server listens on " + path.string();
  }
  // bind fails on a path that exists, even when no server is behind it, so the file has to go
  // first.
  if (::unlink(path.c_str()) != 0) {
    return Errno("cannot remove " + path.string());
  }
  return {};
}

// Binds a new non-blocking stream socket to the address and listens; the bound address (with
// the port that was picked) is kept for rpcbind.
std::string ListenOn(const sockaddr* address, socklen_t length, Listener& listener) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // getsockname reads this as the room it has and overwrites it with the length of the address.
  listener.socketAddressLength = sizeof listener.socketAddress;
  auto* bound = reinterpret_cast<sockaddr*>(&listener.socketAddress);
  // The steps run left to right and stop at the first failure. The options must be set before
  // bind: SO_REUSEADDR lets a restarted server bind while old connections linger, and IPV6_V6ONLY
  // leaves the same port free for an IPv4 listener. getsockname comes last, when the port is
  // known.
  if (fd < 0 ||
      (address->sa_family != AF_UNIX &&
       ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) ||
      (address->sa_family == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &reuse, sizeof reuse) != 0) ||
      ::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, bound, &listener.socketAddressLength) != 0) {
    // The text is made before close, which may overwrite errno.
    std::string error = Errno("cannot listen");
    if (fd >= 0) {
      ::close(fd);
    }
    return error;
  }
  // Set only on success: after a failure the socket is already closed, and CloseListener finds no
  // descriptor to close again.
  listener.fd = fd;
  return {};
}

std::string OpenUnixListener(const Options& options, Listener& listener) {
  const std::filesystem::path& path = listener.address.path;
  // A path as long as the array is refused too, since the closing zero needs a byte: with 108
  // bytes, as on Linux, 107 is the longest.
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return "socket path too long: " + path.string();
  }
  if (listener.address.isDefaultPath) {
    if (std::string error = PrepareDefaultFolder(path.parent_path()); !error.empty()) {
      return error;
    }
  }
  if (std::string error = ClearOldSocket(path); !error.empty()) {
    return error;
  }
  // Named only now, after the old socket was dealt with: CloseListener unlinks only under a name,
  // so a start refused because another server listens leaves that server's file alone.
  listener.name = "unix:" + path.string();
  // The socket file is born owner-only; other users reach it only when allowed by uid.
  const sockaddr_un address = UnixAddress(path);
  // Takes 0777 down to 0600. The umask belongs to the whole process, so files that other threads
  // create before it is restored get it too.
  const mode_t previous = ::umask(0177);
  std::string error =
      ListenOn(reinterpret_cast<const sockaddr*>(&address), sizeof address, listener);
  ::umask(previous);
  if (!error.empty()) {
    return error + " on " + listener.name;
  }
  // Connecting needs write permission on the socket file. The descriptor and name are already set,
  // so after a failure here CloseListener still has both to clean up.
  if (!options.allowedUids.empty() && ::chmod(path.c_str(), 0666) != 0) {
    return Errno("cannot open " + path.string() + " to other users");
  }
  return {};
}

// Both address families, by the host as the command line named it.
sockaddr_storage TcpAddress(const ListenAddress& listen, socklen_t& length) {
  sockaddr_storage storage{};
  // Only an IPv6 address has a colon; the host is expected without brackets, which inet_pton does
  // not accept.
  if (listen.host.find(':') != std::string::npos) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(listen.port);
    inet_pton(AF_INET6, listen.host.c_str(), &address.sin6_addr);
    length = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(listen.port);
    // inet_pton takes numeric addresses and looks up no names.
    inet_pton(AF_INET, listen.host.c_str(), &address.sin_addr);
    length = sizeof address;
  }
  return storage;
}

bool IsLoopbackAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24 == 127;
}

uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string OpenTcpListener(const Options& options, Listener& listener) {
  const ListenAddress& listen = listener.address;
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host =
      listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
  socklen_t length = 0;
  const sockaddr_storage address = TcpAddress(listen, length);
  std::string error = ListenOn(reinterpret_cast<const sockaddr*>(&address), length, listener);
  if (!error.empty()) {
    return error + " on tcp:" + host + ":" + std::to_string(listen.port);
  }
  // The port comes from the bound socket: if port 0 was asked for, the name shows the one the
  // system picked.
  listener.name = "tcp:" + host + ":" + std::to_string(PortOf(listener.socketAddress));
  if (!IsLoopbackAddress(listener.socketAddress)) {
    std::fprintf(stderr,
                 options.allowUnknownPeers
                     ? "quorind: %s serves every host that reaches it, unchecked\n"
                     : "quorind: %s refuses the clients of other hosts, whose user cannot be "
                       "known (--allow-unknown-peers serves them)\n",
                 listener.name.c_str());
  }
  return {};
}

}  // namespace

std::string OpenListener(const Options& options, Listener& listener) {
  return listener.address.kind == ListenAddress::Kind::kUnix ? OpenUnixListener(options, listener)
                                                             : OpenTcpListener(options, listener);
}

std::string AdoptListener(int fd, Listener& listener) {
  int accepting = 0, type = 0;
  socklen_t length = sizeof accepting;
  listener.socketAddressLength = sizeof listener.socketAddress;
  auto* bound = reinterpret_cast<sockaddr*>(&listener.socketAddress);
  // SO_ACCEPTCONN is nonzero only once listen was called. length is set anew between the two
  // queries because getsockopt writes to it. A descriptor that fails a test is neither closed nor
  // stored, so it stays with the caller.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0 ||
      (length = sizeof type, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length)) != 0 ||
      type != SOCK_STREAM || ::getsockname(fd, bound, &listener.socketAddressLength) != 0) {
    return "descriptor " + std::to_string(fd) + " handed over is no listening stream socket";
  }
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Errno("cannot take over descriptor " + std::to_string(fd));
  }
  listener.fd = fd;
  // Keeps CloseListener from unlinking a socket file that quorind did not make.
  listener.activated = true;
  if (bound->sa_family == AF_UNIX) {
    listener.address.kind = ListenAddress::Kind::kUnix;
    listener.address.path = reinterpret_cast<const sockaddr_un*>(bound)->sun_path;
    listener.name = "unix:" + listener.address.path.string();
    return {};
  }
  char host[INET6_ADDRSTRLEN] = "";
  const void* raw =
      bound->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(bound)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(bound)->sin_addr);
  // The address is filled in from the socket itself, so that the Listener reads like one opened
  // from the command line.
  inet_ntop(bound->sa_family, raw, host, sizeof host);
  listener.address.kind = ListenAddress::Kind::kTcp;
  listener.address.host = host;
  listener.address.port = PortOf(listener.socketAddress);
  const std::string shown =
      bound->sa_family == AF_INET6 ? "[" + listener.address.host + "]" : listener.address.host;
  listener.name = "tcp:" + shown + ":" + std::to_string(listener.address.port);
  return {};
}

void CloseListener(Listener& listener) {
  if (listener.fd >= 0) {
    ::close(listener.fd);
    // A second call then closes nothing; the number may belong to another open file by that time.
    listener.fd = -1;
  }
  // A unix listener has its name once the socket file may exist.
  if (listener.address.kind == ListenAddress::Kind::kUnix && !listener.name.empty() &&
      !listener.activated) {
    ::unlink(listener.address.path.c_str());
  }
}

}  // namespace quorind
