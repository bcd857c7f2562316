#include "socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorin::socket_owner {

namespace {

// A connect() returns once its own side is established; the other side may need a moment more
// to leave SYN_RECV, during which the kernel names no owner for it.
constexpr int kHandshakeTries = 20;
constexpr long kHandshakePauseNs = 1000000;

// Both ends of one connection, addresses as the 32-bit words they are in memory (an IPv4 address
// in the first word), ports in host order.
struct Tuple {
  int family = AF_UNSPEC;
  std::array<uint32_t, 4> local{};
  std::array<uint32_t, 4> remote{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
};

enum class State { kEstablished, kHandshaking, kOther };

// What a source found for a tuple: nothing (no such socket), or its state and owner.
struct Row {
  State state = State::kOther;
  uid_t uid = 0;
};
struct Found {
  bool exists = false;
  Row row;
};

bool IsMapped(const sockaddr_in6& address) { return IN6_IS_ADDR_V4MAPPED(&address.sin6_addr); }

void SetEnd(const sockaddr_storage& end, bool mapped, std::array<uint32_t, 4>* words,
            uint16_t* port) {
  if (end.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(end);
    (*words)[0] = address.sin_addr.s_addr;
    *port = ntohs(address.sin_port);
    return;
  }
  const auto& address = reinterpret_cast<const sockaddr_in6&>(end);
  if (mapped) {
    std::memcpy(words->data(), address.sin6_addr.s6_addr + 12, 4);
  } else {
    std::memcpy(words->data(), address.sin6_addr.s6_addr, 16);
  }
  *port = ntohs(address.sin6_port);
}

std::optional<Tuple> MakeTuple(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const bool inet = local.ss_family == AF_INET && remote.ss_family == AF_INET;
  const bool inet6 = local.ss_family == AF_INET6 && remote.ss_family == AF_INET6;
  if (!inet && !inet6) {
    return std::nullopt;
  }
  bool mapped = false;
  if (inet6) {
    const bool localMapped = IsMapped(reinterpret_cast<const sockaddr_in6&>(local));
    if (localMapped != IsMapped(reinterpret_cast<const sockaddr_in6&>(remote))) {
      return std::nullopt;  // no connection joins an IPv4 end to an IPv6 one
    }
    mapped = localMapped;
  }
  Tuple tuple;
  tuple.family = inet || mapped ? AF_INET : AF_INET6;
  SetEnd(local, mapped, &tuple.local, &tuple.localPort);
  SetEnd(remote, mapped, &tuple.remote, &tuple.remotePort);
  return tuple;
}

State StateOf(unsigned tcpState) {
  switch (tcpState) {
    case TCP_ESTABLISHED:
      return State::kEstablished;
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
      return State::kHandshaking;
    default:
      return State::kOther;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- sock_diag ------------------------------------------------------------------------------

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest MakeDiagRequest(const Tuple& tuple) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact look-up, no dump of the table
  message.request.sdiag_family = static_cast<uint8_t>(tuple.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(tuple.localPort);
  id.idiag_dport = htons(tuple.remotePort);
  const size_t length = tuple.family == AF_INET ? 4 : 16;
  std::memcpy(id.idiag_src, tuple.local.data(), length);
  std::memcpy(id.idiag_dst, tuple.remote.data(), length);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

std::optional<Found> ParseDiagReply(const uint8_t* reply, size_t length) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, length)) {
    return std::nullopt;
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error)) {
      return std::nullopt;
    }
    // ENOENT is the kernel's "no such socket"; anything else means it cannot answer.
    return error->error == -ENOENT ? std::optional(Found{}) : std::nullopt;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return Found{true, Row{StateOf(message->idiag_state), message->idiag_uid}};
}

std::optional<Found> AskSockDiag(const Tuple& tuple) {
  const Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.get() < 0) {
    return std::nullopt;
  }
  // The kernel answers within the send; the bound only guards against a sandbox that does not.
  const timeval wait{1, 0};
  const DiagRequest message = MakeDiagRequest(tuple);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) uint8_t reply[4096];
  ssize_t received = 0;
  do {
    received = ::recv(socket.get(), reply, sizeof reply, 0);
  } while (received < 0 && errno == EINTR);
  return received > 0 ? ParseDiagReply(reply, static_cast<size_t>(received)) : std::nullopt;
}

// ---- /proc/net/tcp and tcp6 -----------------------------------------------------------------

// An address of a table line: 8 hex digits per 32-bit word, each the word as it lies in memory.
bool ParseWords(const char* hex, size_t words, std::array<uint32_t, 4>* out) {
  if (std::strlen(hex) != words * 8) {
    return false;
  }
  for (size_t i = 0; i < words; ++i) {
    char word[9] = {};
    std::memcpy(word, hex + i * 8, 8);
    char* end = nullptr;
    (*out)[i] = static_cast<uint32_t>(std::strtoul(word, &end, 16));
    if (*end != '\0') {
      return false;
    }
  }
  return true;
}

// The row of the table line for tuple, if the line is the tuple's socket.
std::optional<Row> MatchLine(const char* line, const Tuple& tuple, size_t words) {
  char local[33];
  char remote[33];
  unsigned localPort = 0;
  unsigned remotePort = 0;
  unsigned state = 0;
  unsigned long uid = 0;
  if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %lu",
                  local, &localPort, remote, &remotePort, &state, &uid) != 6) {
    return std::nullopt;
  }
  std::array<uint32_t, 4> localWords{};
  std::array<uint32_t, 4> remoteWords{};
  if (!ParseWords(local, words, &localWords) || !ParseWords(remote, words, &remoteWords) ||
      localWords != tuple.local || remoteWords != tuple.remote || localPort != tuple.localPort ||
      remotePort != tuple.remotePort) {
    return std::nullopt;
  }
  return Row{StateOf(state), static_cast<uid_t>(uid)};
}

std::optional<Found> SearchTable(const char* path, const Tuple& tuple, size_t words) {
  std::FILE* table = std::fopen(path, "re");
  if (table == nullptr) {
    return std::nullopt;
  }
  Found found;
  char line[512];
  while (!found.exists && std::fgets(line, sizeof line, table) != nullptr) {
    if (const std::optional<Row> row = MatchLine(line, tuple, words)) {
      found = Found{true, *row};
    }
  }
  std::fclose(table);
  return found;
}

// An IPv4 tuple in the form a dual-stack IPv6 socket shows it: ::ffff:a.b.c.d.
Tuple Mapped(const Tuple& tuple) {
  Tuple mapped = tuple;
  mapped.family = AF_INET6;
  mapped.local = {0, 0, htonl(0xFFFF), tuple.local[0]};
  mapped.remote = {0, 0, htonl(0xFFFF), tuple.remote[0]};
  return mapped;
}

std::optional<Found> AskProcTables(const Tuple& tuple) {
  if (tuple.family == AF_INET6) {
    return SearchTable("/proc/net/tcp6", tuple, 4);
  }
  const std::optional<Found> inet = SearchTable("/proc/net/tcp", tuple, 1);
  if (inet && inet->exists) {
    return inet;
  }
  // The IPv4 connection may belong to an IPv6 socket that takes IPv4 too.
  const std::optional<Found> inet6 = SearchTable("/proc/net/tcp6", Mapped(tuple), 4);
  return inet6 ? inet6 : inet;
}

std::optional<Found> Ask(Source source, const Tuple& tuple) {
  return source == Source::kSockDiag ? AskSockDiag(tuple) : AskProcTables(tuple);
}

std::optional<Found> AskAny(const Tuple& tuple) {
  const std::optional<Found> found = AskSockDiag(tuple);
  return found ? found : AskProcTables(tuple);
}

void PauseForHandshake() {
  timespec pause{0, kHandshakePauseNs};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::optional<uid_t> OwnerOf(const std::optional<Found>& found) {
  if (found && found->exists && found->row.state == State::kEstablished) {
    return found->row.uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Answer> AskSource(Source source, const sockaddr_storage& local,
                                const sockaddr_storage& remote) {
  const std::optional<Tuple> tuple = MakeTuple(local, remote);
  const std::optional<Found> found = tuple ? Ask(source, *tuple) : std::nullopt;
  if (!found) {
    return std::nullopt;
  }
  return Answer{OwnerOf(found)};
}

std::optional<uid_t> TcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const std::optional<Tuple> tuple = MakeTuple(local, remote);
  if (!tuple) {
    return std::nullopt;
  }
  std::optional<Found> found = AskAny(*tuple);
  for (int tries = 1;
       tries < kHandshakeTries && found && found->exists && found->row.state == State::kHandshaking;
       ++tries) {
    PauseForHandshake();
    found = AskAny(*tuple);
  }
  return OwnerOf(found);
}

std::optional<uid_t> TcpPeerOwner(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t ownLength = sizeof own;
  socklen_t peerLength = sizeof peer;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  // The other end's own address is this end's peer.
  return TcpSocketOwner(peer, own);
}

}  // namespace quorin::socket_owner
