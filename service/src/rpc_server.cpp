/*
 * Serves the RPC program on unix and TCP stream sockets from a single loop. Start opens the
 * listeners and registers Dispatch; Run polls libtirpc's descriptors beside a signal descriptor
 * and hands ready ones to ServeReady. From there libtirpc reads a call and comes back through
 * Dispatch and the global g_server to State::Serve, whose helpers decode, call the Service under
 * the connection's Client and reply. The clients map is kept in step with the library by comparing
 * its descriptor set before and after each round of work. Start must succeed before Run, and the
 * destructor undoes even a partly finished Start.
 */
#include "rpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netconfig.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <rpc/rpcb_clnt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "commands.h"
#include "files.h"
#include "quorind_status.h"

namespace quorind {

namespace {

enum Procedure : uint32_t {
  kNull = 0,
  kBufferAlloc = 1,
  kBufferFree = 2,
  kBufferRead = 3,
  kBufferWrite = 4,
  kCall = 5,
  kGetVersions = 0xFFFFFFFF,
};

// Large enough that a chunk of any size the library sends, and its reply, is one fragment; the
// AF_UNIX defaults (about 9000 bytes) are not.
constexpr u_int kTransportBufferSize = 256 * 1024;
// Room for the call header around the largest buffer write.
constexpr uint32_t kRecordOverhead = 64 * 1024;
// Also bounds how long Run sleeps in poll, because reclaiming is driven by the same loop and not
// by a timer.
constexpr auto kReclaimInterval = std::chrono::seconds(5);

// Reads errno when called, so it has to come before any cleanup that could overwrite the value.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// --- XDR routines of the program's arguments and results -----------------------------------

bool_t XdrNothing(XDR*, void*) { return TRUE; }

bool_t XdrUint32(XDR* xdrs, uint32_t* value) { return xdr_u_int(xdrs, value); }

struct ReadArguments {
  uint32_t handle = 0;
  uint32_t length = 0;
  uint32_t offset = 0;
};

// The order of these calls is the wire format: handle, length, offset, four bytes each.
bool_t XdrReadArguments(XDR* xdrs, ReadArguments* arguments) {
  return xdr_u_int(xdrs, &arguments->handle) && xdr_u_int(xdrs, &arguments->length) &&
         xdr_u_int(xdrs, &arguments->offset);
}

// The count, then the bytes as fixed-length opaque data.
bool_t XdrReadResult(XDR* xdrs, ByteView* bytes) {
  // XDR pads opaque data to a multiple of four, so 5 bytes travel as a 4-byte count, the 5 bytes
  // and 3 zeros. An empty view sends the count alone. The const_cast is there because xdr_opaque
  // takes a mutable pointer for both directions; encoding only reads through it.
  u_int count = static_cast<u_int>(bytes->size());
  return xdr_u_int(xdrs, &count) &&
         (count == 0 ||
          xdr_opaque(xdrs, reinterpret_cast<char*>(const_cast<uint8_t*>(bytes->data())), count));
}

struct WriteArguments {
  uint32_t handle = 0;
  uint32_t length = 0;
  uint32_t offset = 0;
  Bytes* bytes = nullptr;  // decoded into; reused between calls
  uint32_t limit = 0;      // longest run accepted
};

bool_t XdrWriteArguments(XDR* xdrs, WriteArguments* arguments) {
  // Other operations have nothing to do: the decoded bytes live in a buffer that belongs to the
  // caller, so there is nothing here to free.
  if (xdrs->x_op != XDR_DECODE) {
    return TRUE;
  }
  // The length is compared with the limit before the resize below, so a huge number on the wire
  // fails the decoding instead of causing a huge allocation.
  if (!xdr_u_int(xdrs, &arguments->handle) || !xdr_u_int(xdrs, &arguments->length) ||
      !xdr_u_int(xdrs, &arguments->offset) || arguments->length > arguments->limit) {
    return FALSE;
  }
  arguments->bytes->resize(arguments->length);
  return arguments->length == 0 ||
         xdr_opaque(xdrs, reinterpret_cast<char*>(arguments->bytes->data()), arguments->length);
}

struct CallArguments {
  uint32_t requestHandle = 0;
  uint32_t command = 0;
};

bool_t XdrCallArguments(XDR* xdrs, CallArguments* arguments) {
  return xdr_u_int(xdrs, &arguments->requestHandle) && xdr_u_int(xdrs, &arguments->command);
}

// The session in CallResult is left out of the reply; it is there for LogCall.
bool_t XdrCallResult(XDR* xdrs, CallResult* result) {
  return xdr_u_int(xdrs, &result->status) && xdr_u_int(xdrs, &result->responseHandle) &&
         xdr_u_int(xdrs, &result->responseSize);
}

// The versions this service speaks, and the one in use when the caller asks for it.
struct VersionsResult {
  bool withValue = false;
};

// A list of one version, then an optional value. A zero flag from the caller gives the words 1,
// 0x10001, 0; any other flag gives 1, 0x10001, 1, 0x10001.
bool_t XdrVersionsResult(XDR* xdrs, VersionsResult* result) {
  u_int count = 1;
  u_int version = kVersion;
  u_int present = result->withValue ? 1 : 0;
  return xdr_u_int(xdrs, &count) && xdr_u_int(xdrs, &version) && xdr_u_int(xdrs, &present) &&
         (present == 0 || xdr_u_int(xdrs, &version));
}

// The cast drops the argument type, so the compiler no longer checks that a routine fits the
// object passed beside it; every call has to pair the two correctly.
template <typename Function>
xdrproc_t Xdr(Function* function) {
  return reinterpret_cast<xdrproc_t>(function);
}

// --- listeners -------------------------------------------------------------------------------

struct Listener {
  ListenAddress address;
  // Null until ServeOn succeeds. Shutdown checks for that, but IsListener does not, so serving
  // needs every listener to be complete.
  SVCXPRT* transport = nullptr;
  std::string name;  // unix:PATH or tcp:ADDRESS:PORT
  // Filled by getsockname after the bind, so it holds the real port even when port 0 was asked
  // for.
  sockaddr_storage socketAddress{};
  socklen_t socketAddressLength = 0;
  // Set only when rpcbind accepted the entry, so Shutdown withdraws nothing that was not
  // registered.
  bool registered = false;
};

const char* NetId(const Listener& listener) {
  return listener.address.kind == ListenAddress::Kind::kUnix ? "local" : "tcp";
}

// The folder of the per-user default socket: created 0700 if missing, and refused when it is
// not the user's own private folder (someone else could then replace the socket).
std::string PrepareDefaultFolder(const std::filesystem::path& folder) {
  if (std::string error = MakePrivateDirectories(folder); !error.empty()) {
    return error;
  }
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to a folder fails the directory test. The
  // mask finds any right of group or others: 0755 & 0077 is 0055 and is refused, 0700 gives 0.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
    return folder.string() + " is not a private folder of this user";
  }
  return {};
}

// The zeroed structure and the copy of at most size - 1 bytes keep the path terminated. A longer
// path would be cut silently, which is why OpenUnixListener checks the length first.
sockaddr_un UnixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket file left by a stopped server is removed; one that still answers is not.
std::string ClearOldSocket(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return {};
  }
  // A regular file or folder at this path is reported, never deleted, since a mistyped path could
  // name something valuable.
  if (!S_ISSOCK(status.st_mode)) {
    return path.string() + " exists and is not a socket";
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = UnixAddress(path);
  // A socket file outlives its process, so its presence proves nothing; a connection succeeds only
  // if something is listening behind it.
  const bool answers =
      probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) {
    ::close(probe);
  }
  if (answers) {
    return "another server listens on " + path.string();
  }
  if (::unlink(path.c_str()) != 0) {
    return Errno("cannot remove " + path.string());
  }
  return {};
}

// Binds a new stream socket to the address, listens and hands it to libtirpc; the bound address
// (with the port that was picked) is kept for rpcbind.
std::string ServeOn(const sockaddr* address, socklen_t length, Listener& listener) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // getsockname reads this as the room available and overwrites it with the length used, so it
  // must be set beforehand.
  listener.socketAddressLength = sizeof listener.socketAddress;
  auto* bound = reinterpret_cast<sockaddr*>(&listener.socketAddress);
  // The steps run in this order and stop at the first failure, leaving its errno for the message.
  // SO_REUSEADDR lets a restarted server bind its TCP port while old connections still linger in
  // TIME_WAIT.
  if (fd < 0 ||
      (address->sa_family == AF_INET &&
       ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) ||
      ::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, bound, &listener.socketAddressLength) != 0) {
    // Built before the close, which could change errno.
    std::string error = Errno("cannot listen");
    if (fd >= 0) {
      ::close(fd);
    }
    return error;
  }
  // On success the transport owns the descriptor and destroying the transport closes it; on
  // failure it is still ours to close.
  listener.transport = svc_vc_create(fd, kTransportBufferSize, kTransportBufferSize);
  if (listener.transport == nullptr) {
    ::close(fd);
    return "cannot serve";
  }
  return {};
}

std::string OpenUnixListener(const Options& options, Listener& listener) {
  const std::filesystem::path& path = listener.address.path;
  // The terminating zero needs a byte too: with the 108 bytes Linux gives sun_path, the longest
  // accepted path has 107.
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
  // Assigned only after ClearOldSocket agreed, because Shutdown unlinks the path of any named unix
  // listener. Set earlier, a start refused because of a running server would delete that server's
  // socket.
  listener.name = "unix:" + path.string();
  // The socket file is born owner-only; other users reach it only when allowed by uid.
  // (svcunix_create would bind it too, but leaks the address it allocates.)
  const sockaddr_un address = UnixAddress(path);
  // bind creates the file with 0777 less the mask, so 0177 gives 0600. The mask belongs to the
  // whole process and is therefore put back right after ServeOn, whether that succeeded or not.
  const mode_t previous = ::umask(0177);
  std::string error =
      ServeOn(reinterpret_cast<const sockaddr*>(&address), sizeof address, listener);
  ::umask(previous);
  if (!error.empty()) {
    return error + " on " + listener.name;
  }
  // Connecting needs write permission on the file, so listed users can get in only if it is opened
  // to everybody; PeerIsAllowed then sorts them by uid after the accept.
  if (!options.allowedUids.empty() && ::chmod(path.c_str(), 0666) != 0) {
    return Errno("cannot open " + path.string() + " to other users");
  }
  return {};
}

std::string OpenTcpListener(Listener& listener) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.address.port);
  inet_pton(AF_INET, listener.address.host.c_str(), &address.sin_addr);
  std::string error =
      ServeOn(reinterpret_cast<const sockaddr*>(&address), sizeof address, listener);
  if (!error.empty()) {
    // The requested port is shown here, as listener.name is not set until the bound address is
    // known.
    return error + " on tcp:" + listener.address.host + ":" + std::to_string(listener.address.port);
  }
  // A requested port of 0 makes the kernel pick one, so the name takes the port from the bound
  // address.
  const auto* bound = reinterpret_cast<const sockaddr_in*>(&listener.socketAddress);
  listener.name = "tcp:" + listener.address.host + ":" + std::to_string(ntohs(bound->sin_port));
  if (ntohl(bound->sin_addr.s_addr) >> 24 != 127) {
    std::fprintf(stderr, "quorind: %s serves every host that reaches it, unchecked\n",
                 listener.name.c_str());
  }
  return {};
}

bool SetRpcbindEntry(const Listener& listener, bool set) {
  netconfig* config = getnetconfigent(NetId(listener));
  if (config == nullptr) {
    return false;
  }
  netbuf address{listener.socketAddressLength, listener.socketAddressLength,
                 const_cast<sockaddr_storage*>(&listener.socketAddress)};
  // Done for both directions: it is the whole job when removing, and when setting it clears an
  // entry left by an earlier run, which would otherwise make rpcb_set fail. Its own result is
  // ignored because there may be nothing to remove.
  rpcb_unset(kProgram, kVersion, config);
  const bool done = !set || rpcb_set(kProgram, kVersion, config, &address);
  freenetconfigent(config);
  return done;
}

bool IsUnixSocket(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
         local.ss_family == AF_UNIX;
}

// The peer's user over AF_UNIX; kUnknownUid over TCP, or when the kernel does not say.
uint32_t PeerUid(int fd) {
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  // The family is tested first because only a unix socket has peer credentials to report. They are
  // those recorded when the connection was made.
  if (!IsUnixSocket(fd) || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
    return kUnknownUid;
  }
  return peer.uid;
}

bool PeerIsAllowed(int fd, const std::vector<uid_t>& allowed) {
  // TCP tells nothing about the user, so the uid list does not apply to it.
  if (!IsUnixSocket(fd)) {
    return true;
  }
  const uint32_t uid = PeerUid(fd);
  // Root and the server's own user pass without being listed. With 1000 listed and the server
  // running as 990, uids 0, 990 and 1000 pass and 1001 does not.
  return uid != kUnknownUid && (uid == 0 || uid == ::geteuid() ||
                                std::find(allowed.begin(), allowed.end(), uid) != allowed.end());
}

// Cuts a connection off before any of its bytes are read: the descriptor now reads as an empty
// file, so the transport sees end of stream on its next poll and destroys itself.
void CutOff(int fd) {
  // Replacing the file behind the descriptor keeps the number in use. Closing it here would leave
  // libtirpc with a number that the next accept could hand to another connection.
  const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (empty >= 0) {
    ::dup2(empty, fd);
    ::close(empty);
  }
}

// A copy of the descriptors libtirpc polls now, listeners included; a negative fd marks a free
// slot. Being a copy, it can be compared with the set after the library has added or dropped
// transports.
std::set<int> TransportDescriptors() {
  std::set<int> fds;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd >= 0) {
      fds.insert(svc_pollfd[i].fd);
    }
  }
  return fds;
}

void Dispatch(svc_req* request, SVCXPRT* transport);

}  // namespace

// Everything that must survive between calls of the loop. The options and the service are held by
// reference and must outlive the server.
struct RpcServer::State {
  State(const Options& options, Service& service) : options(options), service(service) {}

  void Serve(svc_req* request, SVCXPRT* transport);
  void ServeBufferAlloc(SVCXPRT* transport);
  void ServeBufferFree(SVCXPRT* transport);
  void ServeBufferRead(SVCXPRT* transport);
  void ServeBufferWrite(SVCXPRT* transport);
  void ServeCall(SVCXPRT* transport);
  void ServeVersions(SVCXPRT* transport);
  void ServeReady(const std::vector<pollfd>& polled);
  void CheckNewConnections(const std::set<int>& before);
  void ForgetClosedConnections(const std::set<int>& before);
  const Client& ClientOf(int fd);
  void LogCall(const CallArguments& arguments, const CallResult& result,
               std::chrono::steady_clock::duration took) const;
  bool IsListener(int fd) const;
  void Shutdown();

  const Options& options;
  Service& service;
  std::vector<Listener> listeners;
  // One buffer for all writes, overwritten by the next one; this works because requests are served
  // one after another.
  Bytes writeBytes;
  int signalFd = -1;
  std::map<int, Client> clients;  // by descriptor
  // Descriptor numbers are reused but this counter only grows, so two connections never share an
  // identity. It is incremented before use, so the first connection is 1.
  uint64_t lastConnection = 0;
};

namespace {

RpcServer::State* g_server = nullptr;  // the dispatcher takes no context of its own

void Dispatch(svc_req* request, SVCXPRT* transport) { g_server->Serve(request, transport); }

// On failure the caller has already been sent a decoding error, so a method that gets false must
// return without a second reply.
template <typename Arguments>
bool GetArguments(SVCXPRT* transport, xdrproc_t decode, Arguments* arguments) {
  if (!svc_getargs(transport, decode, reinterpret_cast<caddr_t>(arguments))) {
    svcerr_decode(transport);
    return false;
  }
  return true;
}

template <typename Result>
void Reply(SVCXPRT* transport, xdrproc_t encode, Result* result) {
  svc_sendreply(transport, encode, reinterpret_cast<caddr_t>(result));
}

}  // namespace

void RpcServer::State::Serve(svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case kNull:
      svc_sendreply(transport, Xdr(XdrNothing), nullptr);
      return;
    case kBufferAlloc:
      return ServeBufferAlloc(transport);
    case kBufferFree:
      return ServeBufferFree(transport);
    case kBufferRead:
      return ServeBufferRead(transport);
    case kBufferWrite:
      return ServeBufferWrite(transport);
    case kCall:
      return ServeCall(transport);
    case kGetVersions:
      return ServeVersions(transport);
    // A procedure number not listed above still gets an answer, so the client does not wait for a
    // timeout.
    default:
      svcerr_noproc(transport);
  }
}

void RpcServer::State::ServeBufferAlloc(SVCXPRT* transport) {
  uint32_t size = 0;
  if (GetArguments(transport, Xdr(XdrUint32), &size)) {
    uint32_t handle = service.BufferAlloc(ClientOf(transport->xp_fd), size);
    Reply(transport, Xdr(XdrUint32), &handle);
  }
}

void RpcServer::State::ServeBufferFree(SVCXPRT* transport) {
  uint32_t handle = 0;
  if (GetArguments(transport, Xdr(XdrUint32), &handle)) {
    service.BufferFree(ClientOf(transport->xp_fd), handle);
    // The reply is empty whatever the handle was, so the client is not told whether a buffer was
    // freed.
    svc_sendreply(transport, Xdr(XdrNothing), nullptr);
  }
}

void RpcServer::State::ServeBufferRead(SVCXPRT* transport) {
  ReadArguments arguments;
  if (GetArguments(transport, Xdr(XdrReadArguments), &arguments)) {
    ByteView bytes = service.BufferRead(ClientOf(transport->xp_fd), arguments.handle,
                                        arguments.length, arguments.offset);
    // Encoded at once, before another request can change the buffers the view may point into.
    Reply(transport, Xdr(XdrReadResult), &bytes);
  }
}

void RpcServer::State::ServeBufferWrite(SVCXPRT* transport) {
  WriteArguments arguments;
  // Both fields must be set before decoding, because XdrWriteArguments checks the limit and writes
  // through the pointer while it runs.
  arguments.bytes = &writeBytes;
  arguments.limit = options.maxBuffer;
  if (GetArguments(transport, Xdr(XdrWriteArguments), &arguments)) {
    uint32_t stored = service.BufferWrite(ClientOf(transport->xp_fd), arguments.handle,
                                          arguments.offset, writeBytes);
    Reply(transport, Xdr(XdrUint32), &stored);
  }
}

void RpcServer::State::ServeCall(SVCXPRT* transport) {
  CallArguments arguments;
  if (!GetArguments(transport, Xdr(XdrCallArguments), &arguments)) {
    return;
  }
  // Started after decoding and read before the reply, so the logged time covers the command and
  // not the transfer.
  const auto started = std::chrono::steady_clock::now();
  CallResult result =
      service.Call(ClientOf(transport->xp_fd), arguments.requestHandle, arguments.command);
  if (options.verbose) {
    LogCall(arguments, result, std::chrono::steady_clock::now() - started);
  }
  Reply(transport, Xdr(XdrCallResult), &result);
}

void RpcServer::State::ServeVersions(SVCXPRT* transport) {
  uint32_t flag = 0;
  if (GetArguments(transport, Xdr(XdrUint32), &flag)) {
    VersionsResult result{flag != 0};
    Reply(transport, Xdr(XdrVersionsResult), &result);
  }
}

// Names the command, the session and the outcome; never the request or response bytes.
void RpcServer::State::LogCall(const CallArguments& arguments, const CallResult& result,
                               std::chrono::steady_clock::duration took) const {
  // Null for a number that is not in the command table; the call is still logged, as "unknown".
  const Command* command = FindCommand(arguments.command);
  const char* statusName = quorind_status_name(static_cast<int>(result.status));
  std::fprintf(
      stderr, "quorind: command %u (%s) session 0x%08x status %u (%s) %lld us\n", arguments.command,
      command != nullptr ? command->name : "unknown", result.session, result.status,
      statusName != nullptr ? statusName : "?",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

bool RpcServer::State::IsListener(int fd) const {
  return std::any_of(listeners.begin(), listeners.end(),
                     [fd](const Listener& listener) { return listener.transport->xp_fd == fd; });
}

// Serves the connections that are ready first and accepts new ones after, so that a descriptor
// freed by a closing connection and reused by an accept is still seen as new.
void RpcServer::State::ServeReady(const std::vector<pollfd>& polled) {
  std::vector<pollfd> connections;
  std::vector<pollfd> accepting;
  for (const pollfd& entry : polled) {
    // Only entries with events are passed on, so the size of each list is also the number of ready
    // descriptors that svc_getreq_poll expects. The signal descriptor is unknown to libtirpc and
    // stays out.
    if (entry.revents != 0 && entry.fd != signalFd) {
      (IsListener(entry.fd) ? accepting : connections).push_back(entry);
    }
  }
  if (!connections.empty()) {
    const std::set<int> before = TransportDescriptors();
    svc_getreq_poll(connections.data(), static_cast<int>(connections.size()));
    ForgetClosedConnections(before);
  }
  if (!accepting.empty()) {
    // A fresh snapshot, taken after the closed connections were forgotten. If descriptor 9 closed
    // above and an accept now reuses 9, this set lacks it, so CheckNewConnections checks the new
    // peer and gives it a new identity.
    const std::set<int> before = TransportDescriptors();
    svc_getreq_poll(accepting.data(), static_cast<int>(accepting.size()));
    CheckNewConnections(before);
  }
}

void RpcServer::State::CheckNewConnections(const std::set<int>& before) {
  for (int fd : TransportDescriptors()) {
    // A refused connection gets no entry in clients, so its end is not reported to the service
    // either.
    if (!before.contains(fd) && !PeerIsAllowed(fd, options.allowedUids)) {
      if (options.verbose) {
        std::fprintf(stderr, "quorind: refused a client whose user is not allowed\n");
      }
      CutOff(fd);
    } else if (!before.contains(fd)) {
      clients[fd] = Client{++lastConnection, PeerUid(fd)};
    }
  }
}

// libtirpc destroys a transport that reached end of stream while it was served: its descriptor
// is gone from the poll set.
void RpcServer::State::ForgetClosedConnections(const std::set<int>& before) {
  const std::set<int> after = TransportDescriptors();
  for (int fd : before) {
    auto client = clients.find(fd);
    // Listeners and refused connections have no entry in clients and are passed over. The service
    // is told before the erase, which would invalidate the iterator.
    if (!after.contains(fd) && client != clients.end()) {
      service.Disconnect(client->second.connection);
      clients.erase(client);
    }
  }
}

// A connection the accept check did not see still gets an identity of its own.
const Client& RpcServer::State::ClientOf(int fd) {
  auto client = clients.find(fd);
  if (client == clients.end()) {
    // The reference returned stays valid while other clients come and go, since map elements do
    // not move; it ends when this one is erased.
    client = clients.emplace(fd, Client{++lastConnection, PeerUid(fd)}).first;
  }
  return client->second;
}

// Copes with a Start that stopped halfway, as each resource is released only if it was obtained.
// Fields are reset on the way, so a second call finds nothing left to do.
void RpcServer::State::Shutdown() {
  for (Listener& listener : listeners) {
    // The rpcbind entry goes first, so that callers are no longer sent to an address about to
    // close.
    if (listener.registered) {
      SetRpcbindEntry(listener, false);
    }
    if (listener.transport != nullptr) {
      // The dispatcher stays registered: unregistering would also ask rpcbind, which may not run.
      SVC_DESTROY(listener.transport);
      listener.transport = nullptr;
    }
    // A unix listener has its name once the socket file may exist.
    if (listener.address.kind == ListenAddress::Kind::kUnix && !listener.name.empty()) {
      ::unlink(listener.address.path.c_str());
    }
  }
  listeners.clear();
  if (signalFd >= 0) {
    ::close(signalFd);
    signalFd = -1;
  }
}

RpcServer::RpcServer(const Options& options, Service& service)
    : state_(std::make_unique<State>(options, service)) {}

RpcServer::~RpcServer() {
  // Must run while state_ is alive; the global is cleared after it, since Dispatch would use it
  // for any call.
  state_->Shutdown();
  g_server = nullptr;
}

std::string RpcServer::Start() {
  // Set before any listener is registered, because Dispatch follows this pointer without a check.
  g_server = state_.get();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Turns the signals into a readable descriptor that Run can poll with the sockets. A signal that
  // is not blocked takes its normal action instead of arriving here.
  state_->signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (state_->signalFd < 0) {
    return Errno("cannot watch for stop signals");
  }
  // Connections become non-blocking, so a client that sends half a record stalls nobody else.
  int maxRecord = static_cast<int>(
      std::min<uint64_t>(uint64_t{state_->options.maxBuffer} + kRecordOverhead, INT_MAX));
  // Set before the listeners exist, so that their connections take it over. The sum is made in 64
  // bits so it cannot wrap, then capped because the option is an int: a maxBuffer of 1048576 gives
  // 1114112.
  if (!rpc_control(RPC_SVC_CONNMAXREC_SET, &maxRecord)) {
    return "cannot make connections non-blocking";
  }
  for (const ListenAddress& address : state_->options.listen) {
    // Put in the list before it is opened, so Shutdown also cleans up one that fails midway. The
    // reference holds only until the next emplace_back may move the elements.
    Listener& listener = state_->listeners.emplace_back();
    listener.address = address;
    std::string error = address.kind == ListenAddress::Kind::kUnix
                            ? OpenUnixListener(state_->options, listener)
                            : OpenTcpListener(listener);
    if (!error.empty()) {
      return error;
    }
    // Protocol 0 keeps svc_register from contacting rpcbind; that is left to the optional step
    // below.
    if (!svc_register(listener.transport, kProgram, kVersion, Dispatch, 0)) {
      return "cannot register the program on " + listener.name;
    }
    if (state_->options.registerWithRpcbind) {
      listener.registered = SetRpcbindEntry(listener, true);
      // Not fatal: clients that know the address can still connect without rpcbind.
      if (!listener.registered) {
        std::fprintf(stderr, "quorind: rpcbind did not register %s\n", listener.name.c_str());
      }
    }
  }
  // Printed only once all listeners are open, so a failed start announces none of them. The flush
  // below gets the lines out at once when stdout is a pipe.
  for (const Listener& listener : state_->listeners) {
    std::printf("quorind: listening on %s\n", listener.name.c_str());
  }
  std::fflush(stdout);
  return {};
}

int RpcServer::Run() {
  auto nextReclaim = std::chrono::steady_clock::now() + kReclaimInterval;
  for (;;) {
    // Rebuilt on each pass because accepts and closes change libtirpc's set. The signal descriptor
    // stays first, where front() finds it below.
    std::vector<pollfd> polled{{state_->signalFd, POLLIN, 0}};
    for (int i = 0; i < svc_max_pollfd; ++i) {
      if (svc_pollfd[i].fd >= 0) {
        polled.push_back({svc_pollfd[i].fd, svc_pollfd[i].events, 0});
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextReclaim - std::chrono::steady_clock::now());
    // A deadline already passed gives a negative wait, which poll would take as no time limit at
    // all, so it is raised to 0.
    const int ready =
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    // An interrupted poll is not an error: the events are still zero, so the pass falls through to
    // the reclaim check and polls again.
    if (ready < 0 && errno != EINTR) {
      std::perror("quorind: poll");
      return 1;
    }
    // Looked at before the connections, so a stop signal wins over requests that became ready in
    // the same poll.
    if (polled.front().revents != 0) {
      return 0;
    }
    // Checked on each pass and not just after a timeout, so a steady stream of requests cannot put
    // reclaiming off.
    if (std::chrono::steady_clock::now() >= nextReclaim) {
      state_->service.Reclaim();
      nextReclaim = std::chrono::steady_clock::now() + kReclaimInterval;
    }
    if (ready > 0) {
      state_->ServeReady(polled);
    }
  }
}

}  // namespace quorind
