// Client stubs of the key-control service's ONC RPC program. Each stub is one synchronous call
// through the platform's RPC client: look the client up, start the call message, send the
// arguments, send the call, check the reply header, receive the results, finish the reply.

#include "quorin_rpc.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "oncrpc.h"
#include "rpc_transfer.h"

namespace {

// The only static data of the library: null authentication for every call.
const OncRpcAuth kCredential{};
const OncRpcAuth kVerifier{};

// A call whose message cannot be sent is started over from the lookup; the platform bounds how
// long the attempts may take (and paces them), this bounds how many there are, as oncrpc.h says.
constexpr int kMaxCallAttempts = 5;

// The longest list of versions accepted from the service.
constexpr uint32_t kMaxVersionCount = 4096;

// One diagnostic line at most; the platform's message in it is short.
constexpr size_t kDiagnosticCapacity = 512;

constexpr char kSeverityFatal[] = " FATAL";
constexpr char kSeverityError[] = " ERR";

// Diagnostics take integers; a handle or address is shown by its low bits.
int AsInt(const void* pointer) {
  return static_cast<int>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Appends text formatted with format to the line being built, as far as it fits.
void AppendTo(char* line, size_t capacity, size_t* used, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int added = std::vsnprintf(line + *used, capacity - *used, format, args);
  va_end(args);
  if (added > 0) {
    *used = std::min(*used + static_cast<size_t>(added), capacity - 1);
  }
}

// Hands the whole line to standard output in one write, after what the caller printed before, so
// that the lines of several threads or processes never mix.
void WriteWhole(const char* line, size_t length) {
  std::fflush(stdout);
  const int fd = fileno(stdout);
  while (fd >= 0 && length > 0) {
    const ssize_t written = ::write(fd, line, length);
    if (written <= 0) {
      return;  // standard output that takes nothing has no better place to go
    }
    line += written;
    length -= static_cast<size_t>(written);
  }
}

// Prints one diagnostic of the line of quorin_rpc.cpp on standard output: the severity, the
// platform's message filled with the arguments, then where it came from.
void Diagnose(int line, const char* severity, const char* message, int arg1, int arg2) {
  char text[kDiagnosticCapacity];
  size_t used = 0;
  AppendTo(text, sizeof text, &used, "%s :MSG ", severity);
  AppendTo(text, sizeof text, &used, message, arg1, arg2, 0);
  AppendTo(text, sizeof text, &used, "  :FILE %s:LINE %d:ARG1 %d:ARG2 %d:ARG3 %d:\n", __FILE__,
           line, arg1, arg2, 0);
  text[used - 1] = '\n';  // a line cut to the buffer still ends
  WriteWhole(text, used);
}

[[noreturn]] void DiagnoseFatal(int line, const char* message, int arg1, int arg2) {
  Diagnose(line, kSeverityFatal, message, arg1, arg2);
  std::exit(1);
}

OncRpcClient* LookUpClientOrExit() {
  OncRpcClient* client = rpc_clnt_lookup2(QUORIN_RPC_PROG, QUORIN_RPC_VERS, 0);
  if (client == nullptr) {
    DiagnoseFatal(__LINE__, xdr_clnt_lookup_err_msg, static_cast<int>(QUORIN_RPC_PROG),
                  static_cast<int>(QUORIN_RPC_VERS));
  }
  return client;
}

// Prints what a rejected or failed reply says; true when the procedure ran.
bool ReportReplyHeader(OncRpcClient* client, const RpcReplyHeader& reply) {
  if (reply.replyStatus != ONCRPC_MSG_ACCEPTED) {
    Diagnose(__LINE__, kSeverityError, xdr_call_rejected_err_msg, AsInt(client),
             static_cast<int>(reply.rejectDetail));
    return false;
  }
  if (reply.acceptStatus != ONCRPC_SUCCESS) {
    Diagnose(__LINE__, kSeverityError, xdr_err_on_server_err_msg, AsInt(client),
             static_cast<int>(reply.acceptStatus));
    return false;
  }
  return true;
}

// Runs one call of procedure: send(client) appends the arguments, receive(client) takes the
// results. Returns false when the call could not be sent within the bound; receive has then not
// run and the stub's results keep their starting values.
// Inlined into each stub: its arguments then stay in registers instead of being gathered for a
// shared body.
template <typename Send, typename Receive>
__attribute__((always_inline)) inline bool RunCall(const char* name, uint32_t procedure, Send send,
                                                   Receive receive) {
  oncrpc_init();
  oncrpc_task_start();
  OncRpcClient* client = nullptr;
  RpcReplyHeader reply;
  bool sent = false;
  for (int attempt = 0; attempt < kMaxCallAttempts && !sent; ++attempt) {
    client = LookUpClientOrExit();
    oncrpcxdr_mem_free(client);
    client->ops->callBracket(client, 1);
    if (oncrpc_xdr_call_msg_start(client, QUORIN_RPC_PROG, QUORIN_RPC_VERS, procedure, &kCredential,
                                  &kVerifier) == 0) {
      quorin::LogError(QUORIN_HERE_AS(name));
    }
    send(client);
    reply = RpcReplyHeader{};
    sent = client->ops->sendCall(client, &reply) != 0;
  }
  if (!sent) {
    // Close the bracket that every attempt opened, so that a platform whose bracket holds a lock
    // is left usable.
    client->ops->callBracket(client, 0);
    quorin::LogError(QUORIN_HERE_AS(name));
    return false;
  }
  ReportReplyHeader(client, reply);
  receive(client);
  if (client->ops->finishReply(client) == 0) {
    DiagnoseFatal(__LINE__, xdr_op_err_msg, AsInt(client), 0);
  }
  client->ops->callBracket(client, 0);
  return true;
}

// Logs a failed stream operation (its result 0) of the stub called name, at the line of the call.
void Try(int result, const quorin::CallSite& at) {
  if (result == 0) {
    quorin::LogError(at);
  }
}

void SendUint32(OncRpcClient* client, const uint32_t& value, const quorin::CallSite& at) {
  Try(client->ops->sendUint32(client, &value), at);
}

// Takes the next 32-bit result into *result; a failed receive is logged and leaves it unchanged.
bool ReceiveUint32(OncRpcClient* client, uint32_t* result, const quorin::CallSite& at) {
  uint32_t value = 0;
  if (client->ops->recvUint32(client, &value) == 0) {
    quorin::LogError(at);
    return false;
  }
  *result = value;
  return true;
}

// Receives the count and the bytes of a buffer read; the count when all of them arrived, else 0.
uint32_t ReceiveReadResult(OncRpcClient* client, void* destination, uint32_t length) {
  static constexpr char kName[] = "quorin_RpcBufferRead";
  uint32_t count = 0;
  if (!ReceiveUint32(client, &count, QUORIN_HERE_AS(kName))) {
    return 0;
  }
  if (count > length) {
    // More than asked for would run past the destination; finishReply drops the rest.
    quorin::LogError(QUORIN_HERE_AS(kName));
    return 0;
  }
  if (count > 0 && client->ops->recvBytes(client, destination, count) == 0) {
    quorin::LogError(QUORIN_HERE_AS(kName));
    return 0;
  }
  return count;
}

// Receives the versions list into decode memory: *list is null when it is empty. False when the
// list cannot be had, so that the rest of the reply is left for finishReply to drop.
bool ReceiveVersionList(OncRpcClient* client, uint32_t** list) {
  static constexpr char kName[] = "quorin_RpcGetVersions";
  *list = nullptr;
  uint32_t count = 0;
  if (!ReceiveUint32(client, &count, QUORIN_HERE_AS(kName))) {
    return false;
  }
  if (count == 0) {
    return true;
  }
  auto* items = count <= kMaxVersionCount
                    ? static_cast<uint32_t*>(oncrpcxdr_mem_alloc(client, count * 4))
                    : nullptr;
  if (items == nullptr) {
    quorin::LogError(QUORIN_HERE_AS(kName));
    return false;
  }
  std::memset(items, 0, sizeof *items * count);
  for (uint32_t i = 0; i < count; ++i) {
    ReceiveUint32(client, &items[i], QUORIN_HERE_AS(kName));
  }
  *list = items;
  return true;
}

// Receives the presence word and, when it is set, one more value: through value, or into decode
// memory where it is dropped. Neither receive is logged.
void ReceiveOptionalValue(OncRpcClient* client, uint32_t* value) {
  uint32_t present = 0;
  if (client->ops->recvUint32(client, &present) == 0 || present == 0) {
    return;
  }
  if (value == nullptr) {
    auto* dropped = static_cast<uint32_t*>(oncrpcxdr_mem_alloc(client, sizeof(uint32_t)));
    if (dropped != nullptr) {
      *dropped = 0;
      client->ops->recvUint32(client, dropped);
    }
    return;
  }
  uint32_t received = 0;
  if (client->ops->recvUint32(client, &received) != 0) {
    *value = received;
  }
}

}  // namespace

namespace quorin {

bool RpcBufferWriteAnswered(uint32_t handle, const void* data, uint32_t length, uint32_t offset,
                            uint32_t* answer) {
  static constexpr char kName[] = "quorin_RpcBufferWrite";
  *answer = 0;
  bool answered = false;
  RunCall(
      kName, QUORIN_RPC_PROC_BUFFER_WRITE,
      [&](OncRpcClient* client) {
        SendUint32(client, handle, QUORIN_HERE_AS(kName));
        SendUint32(client, length, QUORIN_HERE_AS(kName));
        SendUint32(client, offset, QUORIN_HERE_AS(kName));
        Try(client->ops->sendBytes(client, data, length), QUORIN_HERE_AS(kName));
      },
      [&](OncRpcClient* client) {
        answered = ReceiveUint32(client, answer, QUORIN_HERE_AS(kName));
      });
  return answered;
}

}  // namespace quorin

extern "C" {

QUORIN_EXPORT int32_t quorin_RpcNull(void) {
  OncRpcClient* client = rpc_clnt_lookup2(QUORIN_RPC_PROG, QUORIN_RPC_VERS, 0);
  if (client == nullptr) {
    Diagnose(__LINE__, kSeverityError, xdr_clnt_lookup_err_msg, static_cast<int>(QUORIN_RPC_PROG),
             static_cast<int>(QUORIN_RPC_VERS));
    return 0;
  }
  oncrpcxdr_mem_free(client);
  if (oncrpc_xdr_call_msg_start(client, QUORIN_RPC_PROG, QUORIN_RPC_VERS, QUORIN_RPC_PROC_NULL,
                                &kCredential, &kVerifier) == 0) {
    Diagnose(__LINE__, kSeverityError, xdr_op_err_msg, AsInt(client), 1);
    return 0;
  }
  RpcReplyHeader reply{};
  if (client->ops->sendCall(client, &reply) == 0) {
    Diagnose(__LINE__, kSeverityError, xdr_msg_send_err_msg, AsInt(client), AsInt(&reply));
    return 0;
  }
  const int failureMark = ReportReplyHeader(client, reply) ? 2 : 1;
  const bool finished = client->ops->finishReply(client) != 0;
  if (failureMark == 2 && finished) {
    return 1;
  }
  Diagnose(__LINE__, kSeverityError, xdr_op_err_msg, AsInt(client), failureMark);
  return 0;
}

QUORIN_EXPORT uint32_t quorin_RpcBufferAlloc(uint32_t size) {
  static constexpr char kName[] = "quorin_RpcBufferAlloc";
  uint32_t handle = 0;
  RunCall(
      kName, QUORIN_RPC_PROC_BUFFER_ALLOC,
      [&](OncRpcClient* client) { SendUint32(client, size, QUORIN_HERE_AS(kName)); },
      [&](OncRpcClient* client) { ReceiveUint32(client, &handle, QUORIN_HERE_AS(kName)); });
  return handle;
}

QUORIN_EXPORT void quorin_RpcBufferFree(uint32_t handle) {
  static constexpr char kName[] = "quorin_RpcBufferFree";
  RunCall(
      kName, QUORIN_RPC_PROC_BUFFER_FREE,
      [&](OncRpcClient* client) { SendUint32(client, handle, QUORIN_HERE_AS(kName)); },
      [](OncRpcClient*) {});
}

QUORIN_EXPORT uint32_t quorin_RpcBufferRead(uint32_t handle, void* destination, uint32_t length,
                                            uint32_t offset) {
  static constexpr char kName[] = "quorin_RpcBufferRead";
  uint32_t count = 0;
  RunCall(
      kName, QUORIN_RPC_PROC_BUFFER_READ,
      [&](OncRpcClient* client) {
        SendUint32(client, handle, QUORIN_HERE_AS(kName));
        SendUint32(client, length, QUORIN_HERE_AS(kName));
        SendUint32(client, offset, QUORIN_HERE_AS(kName));
      },
      [&](OncRpcClient* client) { count = ReceiveReadResult(client, destination, length); });
  return count;
}

QUORIN_EXPORT uint32_t quorin_RpcBufferWrite(uint32_t handle, const void* data, uint32_t length,
                                             uint32_t offset) {
  uint32_t result = 0;
  quorin::RpcBufferWriteAnswered(handle, data, length, offset, &result);
  return result;
}

QUORIN_EXPORT int32_t quorin_RpcCall(uint32_t requestHandle, uint32_t* responseHandle,
                                     uint32_t* responseSize, uint32_t command) {
  static constexpr char kName[] = "quorin_RpcCall";
  uint32_t status = static_cast<uint32_t>(-1);
  uint32_t handle = 0;
  uint32_t size = 0;
  RunCall(
      kName, QUORIN_RPC_PROC_CALL,
      [&](OncRpcClient* client) {
        SendUint32(client, requestHandle, QUORIN_HERE_AS(kName));
        SendUint32(client, command, QUORIN_HERE_AS(kName));
      },
      [&](OncRpcClient* client) {
        ReceiveUint32(client, &status, QUORIN_HERE_AS(kName));
        if (ReceiveUint32(client, &handle, QUORIN_HERE_AS(kName)) && responseHandle != nullptr) {
          *responseHandle = handle;
        }
        if (ReceiveUint32(client, &size, QUORIN_HERE_AS(kName)) && responseSize != nullptr) {
          *responseSize = size;
        }
      });
  return static_cast<int32_t>(status);
}

QUORIN_EXPORT uint32_t* quorin_RpcGetVersions(uint32_t* value) {
  static constexpr char kName[] = "quorin_RpcGetVersions";
  const uint8_t wantsValue = value != nullptr ? 1 : 0;
  uint32_t* list = nullptr;
  RunCall(
      kName, QUORIN_RPC_PROC_GET_VERSIONS,
      [&](OncRpcClient* client) {
        Try(client->ops->sendUint8(client, &wantsValue), QUORIN_HERE_AS(kName));
      },
      [&](OncRpcClient* client) {
        if (ReceiveVersionList(client, &list)) {
          ReceiveOptionalValue(client, value);
        }
      });
  return list;
}

}  // extern "C"
