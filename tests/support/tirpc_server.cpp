/*
 * Runs a small in-memory model of the service on libtirpc in a forked child, so that a test can
 * talk to a real RPC server. The parent forks, waits on a pipe for the child's TCP port and later
 * kills the child. The child opens its sockets, registers one dispatch function and enters the
 * libtirpc loop. Each request is decoded by an XDR function, run against the child's buffer map
 * and answered by another XDR function. The map and the handle counter change in the child only,
 * so every started server begins with no buffers.
 */
#include "tirpc_server.h"

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "byte_strings.h"

namespace quorin::test {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr unsigned kReceiveSize = 1u << 20;
// Checked before a buffer is resized to a length from the wire, so a bad length word cannot ask
// for gigabytes.
constexpr u_int kMaxRun = 1u << 24;
constexpr size_t kLongestTracedRun = 64;

// ---- the model service (lives in the child) ------------------------------------------------

std::map<uint32_t, Bytes> buffers;
// Starts at 1 because replies use handle 0 for "no buffer".
uint32_t nextHandle = 1;

// XdrReadArgs follows this order on the wire: the length comes before the offset.
struct ReadArgs {
  u_int handle, length, offset;
};
struct WriteArgs {
  u_int handle, length, offset;
  Bytes data;
};
struct CallArgs {
  u_int handle, command;
};
struct CallResult {
  u_int status, handle, size;
};
struct ReadResult {
  Bytes data;
};

// libtirpc calls these with XDR_FREE too; the C++ side owns everything.
bool_t XdrRunLength(XDR* xdr, Bytes* bytes) {
  u_int length = static_cast<u_int>(bytes->size());
  if (!xdr_u_int(xdr, &length) || length > kMaxRun) {
    return FALSE;
  }
  // Only a decode may resize: an encode has the bytes already, and on a free pass the length is
  // just the current size.
  if (xdr->x_op == XDR_DECODE) {
    bytes->resize(length);
  }
  return TRUE;
}

bool_t XdrReadArgs(XDR* xdr, ReadArgs* args) {
  return xdr_u_int(xdr, &args->handle) && xdr_u_int(xdr, &args->length) &&
         xdr_u_int(xdr, &args->offset);
}

bool_t XdrWriteArgs(XDR* xdr, WriteArgs* args) {
  // Returning early keeps the free pass after a call away from data, whose memory the vector
  // releases itself.
  if (xdr->x_op != XDR_DECODE) {
    return TRUE;
  }
  if (!xdr_u_int(xdr, &args->handle) || !xdr_u_int(xdr, &args->length) ||
      !xdr_u_int(xdr, &args->offset) || args->length > kMaxRun) {
    return FALSE;
  }
  args->data.resize(args->length);
  // Also consumes the zero to three padding bytes that round the run up to a multiple of four.
  return xdr_opaque(xdr, reinterpret_cast<char*>(args->data.data()), args->length);
}

bool_t XdrCallArgs(XDR* xdr, CallArgs* args) {
  return xdr_u_int(xdr, &args->handle) && xdr_u_int(xdr, &args->command);
}

bool_t XdrCallResult(XDR* xdr, CallResult* result) {
  return xdr_u_int(xdr, &result->status) && xdr_u_int(xdr, &result->handle) &&
         xdr_u_int(xdr, &result->size);
}

// Never looks at its pointer, so Dispatch can pass null for an empty result.
bool_t XdrNothing(XDR*, void*) { return TRUE; }

// A run: its length, then the bytes as fixed-length opaque.
bool_t XdrRun(XDR* xdr, Bytes* bytes) {
  return XdrRunLength(xdr, bytes) &&
         xdr_opaque(xdr, reinterpret_cast<char*>(bytes->data()), static_cast<u_int>(bytes->size()));
}

bool_t XdrReadResult(XDR* xdr, ReadResult* result) { return XdrRun(xdr, &result->data); }

struct VersionsResult {
  bool wantsValue;
};

bool_t XdrVersionsResult(XDR* xdr, VersionsResult* result) {
  u_int count = std::size(kVersionList);
  if (!xdr_u_int(xdr, &count)) {
    return FALSE;
  }
  for (u_int version : kVersionList) {
    if (!xdr_u_int(xdr, &version)) {
      return FALSE;
    }
  }
  // The value follows only when the presence word is 1; otherwise the reply ends with a 0 word.
  u_int present = result->wantsValue ? 1 : 0;
  u_int value = kVersionValue;
  return xdr_u_int(xdr, &present) && (present == 0 || xdr_u_int(xdr, &value));
}

// ---- the echo procedure --------------------------------------------------------------------

struct EchoItem {
  uint32_t tag;
  uint32_t value;
  Bytes bytes;
};
using EchoItems = std::vector<EchoItem>;

// A run as fixed-length opaque, padding included, so that the padding can be checked.
bool_t DecodePaddedRun(XDR* xdr, Bytes* bytes) {
  u_int length = 0;
  if (!xdr_u_int(xdr, &length) || length > kMaxRun) {
    return FALSE;
  }
  // Rounds up to a multiple of four: length 5 gives 8 / 4 * 4 = 8, so bytes 5 to 7 are padding.
  // The bound above keeps the sum from overflowing.
  const u_int padded = (length + 3) / 4 * 4;
  bytes->resize(padded);
  if (!xdr_opaque(xdr, reinterpret_cast<char*>(bytes->data()), padded)) {
    return FALSE;
  }
  for (u_int i = length; i < padded; ++i) {
    if ((*bytes)[i] != 0) {
      return FALSE;
    }
  }
  bytes->resize(length);
  return TRUE;
}

bool_t DecodeEchoItem(XDR* xdr, EchoItem* item) {
  switch (item->tag) {
    case kUint8: {
      u_char value = 0;
      const bool_t ok = xdr_u_char(xdr, &value);
      item->value = value;
      return ok;
    }
    case kUint32:
      return xdr_u_int(xdr, &item->value);
    case kBytes:
      return DecodePaddedRun(xdr, &item->bytes);
    // An unknown tag has no known size, so the rest of the stream could not be read.
    default:
      return FALSE;
  }
}

// Reads tagged items until kEnd. On a free pass nothing is read from the stream, so the loop would
// run on tags that were never filled in; the early return prevents that.
bool_t XdrEchoArgs(XDR* xdr, EchoItems* items) {
  if (xdr->x_op != XDR_DECODE) {
    return TRUE;
  }
  for (;;) {
    EchoItem item{};
    if (!xdr_u_int(xdr, &item.tag)) {
      return FALSE;
    }
    if (item.tag == kEnd) {
      return TRUE;
    }
    if (!DecodeEchoItem(xdr, &item)) {
      return FALSE;
    }
    items->push_back(std::move(item));
  }
}

// Renders the decoded items as text joined by single spaces: a byte 5, the word 10 and the run 0a
// ff become "u8:5 u32:0000000a bytes:2:0aff". A run of more than 64 bytes shows "~" and its hash
// instead of its hex digits.
std::string Trace(const EchoItems& items) {
  std::string trace;
  char word[64];
  for (const EchoItem& item : items) {
    if (item.tag == kUint8) {
      std::snprintf(word, sizeof word, "u8:%u", item.value);
    } else if (item.tag == kUint32) {
      std::snprintf(word, sizeof word, "u32:%08x", item.value);
    } else if (item.bytes.size() > kLongestTracedRun) {
      std::snprintf(word, sizeof word, "bytes:%zu:~%08x", item.bytes.size(),
                    TraceHash(item.bytes.data(), item.bytes.size()));
    } else {
      // The hex digits of a whole run would not fit in word, so they are appended byte by byte;
      // this branch therefore adds its own separator and skips the shared append below.
      std::snprintf(word, sizeof word, "bytes:%zu:", item.bytes.size());
      trace += trace.empty() ? "" : " ";
      trace += word;
      for (uint8_t byte : item.bytes) {
        std::snprintf(word, sizeof word, "%02x", byte);
        trace += word;
      }
      continue;
    }
    trace += trace.empty() ? "" : " ";
    trace += word;
  }
  return trace;
}

// The reply carries the trace first, then the same items encoded again, then kEnd. A client can
// thus check both what the server understood and how it decodes each item type itself.
bool_t XdrEchoResult(XDR* xdr, EchoItems* items) {
  std::string trace = Trace(*items);
  char* text = trace.data();
  if (!xdr_string(xdr, &text, ~0u)) {
    return FALSE;
  }
  for (EchoItem& item : *items) {
    u_char byte = static_cast<u_char>(item.value);
    const bool_t ok =
        xdr_u_int(xdr, &item.tag) && (item.tag == kUint8    ? xdr_u_char(xdr, &byte)
                                      : item.tag == kUint32 ? xdr_u_int(xdr, &item.value)
                                                            : XdrRun(xdr, &item.bytes));
    if (!ok) {
      return FALSE;
    }
  }
  u_int end = kEnd;
  return xdr_u_int(xdr, &end);
}

// ---- dispatch ------------------------------------------------------------------------------

template <typename Args>
bool GetArgs(SVCXPRT* xprt, bool_t (*decode)(XDR*, Args*), Args* args) {
  // On failure the error reply is already sent here, so a caller that gets false must return
  // without replying.
  if (!svc_getargs(xprt, reinterpret_cast<xdrproc_t>(decode), reinterpret_cast<char*>(args))) {
    svcerr_decode(xprt);
    return false;
  }
  return true;
}

template <typename Result>
void Reply(SVCXPRT* xprt, bool_t (*encode)(XDR*, Result*), Result* result) {
  svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(encode), reinterpret_cast<char*>(result));
}

void ServeCommand(SVCXPRT* xprt) {
  CallArgs args{};
  if (!GetArgs(xprt, XdrCallArgs, &args)) {
    return;
  }
  // Status 1 with no buffer stands for both an unknown command and an unknown request handle.
  CallResult result{1, 0, 0};
  const auto request = buffers.find(args.handle);
  if (args.command == kReverseCommand && request != buffers.end()) {
    Bytes response(request->second.rbegin(), request->second.rend());
    // The handle and size must be taken before the next line advances the counter and moves the
    // bytes away. With nextHandle 2, a request 01 02 03 yields {0, 2, 3}, and buffer 2 holds 03 02
    // 01.
    result = {0, nextHandle, static_cast<u_int>(response.size())};
    buffers[nextHandle++] = std::move(response);
  }
  Reply(xprt, XdrCallResult, &result);
}

void ServeRead(SVCXPRT* xprt) {
  ReadArgs args{};
  if (!GetArgs(xprt, XdrReadArgs, &args)) {
    return;
  }
  // Stays empty, and is sent as a run of length 0, for an unknown handle or an offset at or past
  // the end.
  ReadResult result;
  const auto buffer = buffers.find(args.handle);
  if (buffer != buffers.end() && args.offset < buffer->second.size()) {
    // A read past the end is shortened: 10 bytes at offset 6 of an 8-byte buffer give 2. The
    // offset check above keeps the subtraction from wrapping.
    const size_t count = std::min<size_t>(args.length, buffer->second.size() - args.offset);
    result.data.assign(buffer->second.begin() + args.offset,
                       buffer->second.begin() + args.offset + count);
  }
  Reply(xprt, XdrReadResult, &result);
}

void ServeWrite(SVCXPRT* xprt) {
  WriteArgs args{};
  if (!GetArgs(xprt, XdrWriteArgs, &args)) {
    return;
  }
  u_int stored = 0;
  const auto buffer = buffers.find(args.handle);
  // Compares the length with the room left, since offset plus length could wrap in 32 bits. A
  // write that does not fit stores nothing and answers 0: 20 bytes at offset 50 of a 60-byte
  // buffer are refused whole.
  if (buffer != buffers.end() && args.offset <= buffer->second.size() &&
      args.length <= buffer->second.size() - args.offset) {
    std::memcpy(buffer->second.data() + args.offset, args.data.data(), args.length);
    stored = args.length;
  }
  Reply(xprt, xdr_u_int, &stored);
}

// libtirpc calls this once per request. Where GetArgs fails, the case just ends, because the error
// reply is already out.
void Dispatch(svc_req* request, SVCXPRT* xprt) {
  u_int number = 0;
  switch (request->rq_proc) {
    case QUORIN_RPC_PROC_NULL:
      Reply(xprt, XdrNothing, static_cast<void*>(nullptr));
      return;
    case QUORIN_RPC_PROC_BUFFER_ALLOC:
      if (GetArgs(xprt, xdr_u_int, &number)) {
        // A request for 0 bytes is answered with handle 0 and uses up no handle number.
        u_int handle = number == 0 ? 0 : nextHandle++;
        if (handle != 0) {
          buffers[handle] = Bytes(number);
        }
        Reply(xprt, xdr_u_int, &handle);
      }
      return;
    case QUORIN_RPC_PROC_BUFFER_FREE:
      if (GetArgs(xprt, xdr_u_int, &number)) {
        // Erasing an unknown handle does nothing, and the client gets the same empty reply.
        buffers.erase(number);
        Reply(xprt, XdrNothing, static_cast<void*>(nullptr));
      }
      return;
    case QUORIN_RPC_PROC_BUFFER_READ:
      ServeRead(xprt);
      return;
    case QUORIN_RPC_PROC_BUFFER_WRITE:
      ServeWrite(xprt);
      return;
    case QUORIN_RPC_PROC_CALL:
      ServeCommand(xprt);
      return;
    case QUORIN_RPC_PROC_GET_VERSIONS: {
      u_char wantsValue = 0;
      if (GetArgs(xprt, xdr_u_char, &wantsValue)) {
        VersionsResult result{wantsValue != 0};
        Reply(xprt, XdrVersionsResult, &result);
      }
      return;
    }
    case kEchoProcedure: {
      EchoItems items;
      if (GetArgs(xprt, XdrEchoArgs, &items)) {
        Reply(xprt, XdrEchoResult, &items);
      }
      return;
    }
    case kConnectionProcedure: {
      // Calls over one connection get the same number, and connections open at the same time get
      // different ones, so a client can tell whether a connection was reused.
      u_int connection = static_cast<u_int>(xprt->xp_fd);
      Reply(xprt, xdr_u_int, &connection);
      return;
    }
    default:
      svcerr_noproc(xprt);
  }
}

// ---- the child -----------------------------------------------------------------------------

SVCXPRT* ListenTcp(const ServerOptions& options, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free port, which getsockname reads back below.
  address.sin_port = htons(options.tcpPort);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return nullptr;
  }
  *port = ntohs(address.sin_port);
  return svc_vc_create(fd, options.sendSize, kReceiveSize);
}

SVCXPRT* ListenUnix(const ServerOptions& options) {
  // A killed server leaves its socket file behind, and bind fails on a path that exists.
  unlink(options.unixPath.c_str());
  return svcunix_create(RPC_ANYSOCK, options.sendSize, kReceiveSize,
                        const_cast<char*>(options.unixPath.c_str()));
}

bool SwitchUser(uid_t user) {
  // Groups and gid must change first: after setuid the process no longer has the right to change
  // them.
  return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

bool Register(SVCXPRT* xprt, const ServerOptions& options) {
  // With a null config svc_reg only records Dispatch in this process and does not contact rpcbind.
  netconfig* config = options.registerWithRpcbind ? getnetconfigent("tcp") : nullptr;
  if (config != nullptr) {
    // Clears a mapping left by an earlier server, which would make the new registration fail.
    rpcb_unset(options.program, kVersion, config);
  }
  const bool registered = svc_reg(xprt, options.program, kVersion, Dispatch, config);
  if (config != nullptr) {
    freenetconfigent(config);
  }
  return registered;
}

// Leaves only through _exit, so the exit handlers and static destructors inherited from the test
// process do not run here.
[[noreturn]] void RunChild(const ServerOptions& options, int ready) {
  // Ends the child by SIGALRM if the test process dies without stopping it.
  alarm(options.lifetimeSeconds);
  uint16_t port = 0;
  // Comes before listening, so that a Unix socket file belongs to the chosen user.
  if (options.runAs != 0 && !SwitchUser(options.runAs)) {
    _exit(2);
  }
  const bool unix = options.transport == ServerOptions::Transport::kUnix;
  SVCXPRT* xprt = unix ? ListenUnix(options) : ListenTcp(options, &port);
  SVCXPRT* tcp = unix && options.alsoTcp ? ListenTcp(options, &port) : nullptr;
  // The port is written last, once every listener is open and registered, so a parent that has
  // read it can connect at once. It is 0 when there is no TCP listener.
  if (xprt == nullptr || !Register(xprt, options) || (unix && options.alsoTcp && tcp == nullptr) ||
      (tcp != nullptr && !svc_reg(tcp, options.program, kVersion, Dispatch, nullptr)) ||
      write(ready, &port, sizeof port) != sizeof port) {
    _exit(3);
  }
  close(ready);
  svc_run();
  _exit(4);
}

bool AwaitReady(int ready, uint16_t* port) {
  pollfd wait{ready, POLLIN, 0};
  // If the child exits early, its end of the pipe closes, poll wakes and read returns 0, so a
  // failed start is noticed without waiting out the timeout.
  return poll(&wait, 1, kStartTimeoutMs) == 1 && read(ready, port, sizeof *port) == sizeof *port;
}

}  // namespace

uint32_t TraceHash(const uint8_t* bytes, size_t count) {
  // This is 32-bit FNV-1a; the unsigned product is meant to wrap, and an empty run hashes to this
  // start value.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash;
}

std::unique_ptr<TirpcServer> TirpcServer::Start(const ServerOptions& options) {
  int ready[2];
  if (pipe(ready) != 0) {
    return nullptr;
  }
  // Empties the stdio buffers so that the child does not inherit a copy of pending output.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    RunChild(options, ready[1]);
  }
  // The parent must drop its own write end, or the pipe would stay open after the child's death
  // and AwaitReady could not see it.
  close(ready[1]);
  uint16_t port = 0;
  const bool started = pid > 0 && AwaitReady(ready[0], &port);
  close(ready[0]);
  std::unique_ptr<TirpcServer> server(new TirpcServer(options, pid, port));
  if (!started) {
    return nullptr;  // the destructor reaps the child
  }
  return server;
}

TirpcServer::~TirpcServer() { Stop(); }

void TirpcServer::Stop() {
  // Makes a second call harmless and keeps -1 from reaching kill, which would signal every process
  // this user may signal.
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGKILL);
  // Reaps the child, so its sockets are closed by the time Stop returns.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The killed child could not withdraw its rpcbind entry, so the parent does it.
  if (options_.registerWithRpcbind) {
    if (netconfig* config = getnetconfigent("tcp")) {
      rpcb_unset(options_.program, kVersion, config);
      freenetconfigent(config);
    }
  }
}

std::string TirpcServer::Address() const {
  // A Unix server that also listens on TCP still reports its socket path here.
  if (options_.transport == ServerOptions::Transport::kTcp) {
    return TcpAddress();
  }
  return "unix:" + options_.unixPath;
}

}  // namespace quorin::test
