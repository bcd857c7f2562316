// What the daemon tests share: a libtirpc client of the program, written from the procedure table,
// and the options of a private quorind that starts on a copy of one device state.
#ifndef QUORIND_TESTS_SERVICE_DAEMON_CLIENT_H_
#define QUORIND_TESTS_SERVICE_DAEMON_CLIENT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netconfig.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorin_protocol.h"
#include "quorind_fixture.h"
#include "scripted_peer.h"
#include "service_test_support.h"

namespace quorind::test {

namespace fs = std::filesystem;

inline constexpr uint32_t kProgram = QUORIN_RPC_PROG;
inline constexpr uint32_t kVersion = QUORIN_RPC_VERS;
inline constexpr uint32_t kChunk = 1024;

// XDR of the program, written here from the procedure table.

struct ReadArgs {
  u_int handle, length, offset;
};
struct ReadResult {
  Bytes bytes;
};
struct WriteArgs {
  u_int handle, length, offset;
  const uint8_t* data;
};
struct CallArgs {
  u_int requestHandle, command;
};
struct CallResult {
  u_int status, handle, size;
};
struct VersionsResult {
  std::vector<u_int> versions;
  u_int present = 0;
  u_int value = 0;
};

inline bool_t XdrReadArgs(XDR* x, ReadArgs* a) {
  return xdr_u_int(x, &a->handle) && xdr_u_int(x, &a->length) && xdr_u_int(x, &a->offset);
}
inline bool_t XdrReadResult(XDR* x, ReadResult* r) {
  u_int count = 0;
  if (!xdr_u_int(x, &count) || count > (1u << 24)) {
    return FALSE;
  }
  r->bytes.resize(count);
  return count == 0 || xdr_opaque(x, reinterpret_cast<char*>(r->bytes.data()), count);
}
inline bool_t XdrWriteArgs(XDR* x, WriteArgs* a) {
  return xdr_u_int(x, &a->handle) && xdr_u_int(x, &a->length) && xdr_u_int(x, &a->offset) &&
         xdr_opaque(x, reinterpret_cast<char*>(const_cast<uint8_t*>(a->data)), a->length);
}
inline bool_t XdrCallArgs(XDR* x, CallArgs* a) {
  return xdr_u_int(x, &a->requestHandle) && xdr_u_int(x, &a->command);
}
inline bool_t XdrCallResult(XDR* x, CallResult* r) {
  return xdr_u_int(x, &r->status) && xdr_u_int(x, &r->handle) && xdr_u_int(x, &r->size);
}
inline bool_t XdrVersionsResult(XDR* x, VersionsResult* r) {
  u_int count = 0;
  if (!xdr_u_int(x, &count) || count > 16) {
    return FALSE;
  }
  r->versions.resize(count);
  for (u_int& version : r->versions) {
    if (!xdr_u_int(x, &version)) {
      return FALSE;
    }
  }
  return xdr_u_int(x, &r->present) && (r->present == 0 || xdr_u_int(x, &r->value));
}
inline bool_t XdrNone(XDR*, void*) { return TRUE; }

template <typename Function>
inline xdrproc_t Proc(Function* function) {
  return reinterpret_cast<xdrproc_t>(function);
}

// One libtirpc client of the program.
class RpcClient {
 public:
  static std::unique_ptr<RpcClient> OverUnix(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return Create("local", &address, sizeof address);
  }
  static std::unique_ptr<RpcClient> OverTcp(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Create("tcp", &address, sizeof address);
  }
  ~RpcClient() { clnt_destroy(client_); }

  clnt_stat Call(uint32_t procedure, xdrproc_t encode, void* arguments, xdrproc_t decode,
                 void* results) {
    timeval timeout{10, 0};
    return clnt_call(client_, procedure, encode, reinterpret_cast<caddr_t>(arguments), decode,
                     reinterpret_cast<caddr_t>(results), timeout);
  }
  bool Null() {
    return Call(QUORIN_RPC_PROC_NULL, Proc(XdrNone), nullptr, Proc(XdrNone), nullptr) ==
           RPC_SUCCESS;
  }
  u_int Alloc(u_int size) { return Uint32Call(QUORIN_RPC_PROC_BUFFER_ALLOC, size); }
  void Free(u_int handle) {
    EXPECT_EQ(Call(QUORIN_RPC_PROC_BUFFER_FREE, Proc(xdr_u_int), &handle, Proc(XdrNone), nullptr),
              RPC_SUCCESS);
  }
  Bytes Read(u_int handle, u_int length, u_int offset) {
    ReadArgs arguments{handle, length, offset};
    ReadResult result;
    EXPECT_EQ(Call(QUORIN_RPC_PROC_BUFFER_READ, Proc(XdrReadArgs), &arguments, Proc(XdrReadResult),
                   &result),
              RPC_SUCCESS);
    return result.bytes;
  }
  u_int Write(u_int handle, ByteView bytes, u_int offset) {
    WriteArgs arguments{handle, static_cast<u_int>(bytes.size()), offset, bytes.data()};
    u_int stored = 0;
    EXPECT_EQ(Call(QUORIN_RPC_PROC_BUFFER_WRITE, Proc(XdrWriteArgs), &arguments, Proc(xdr_u_int),
                   &stored),
              RPC_SUCCESS);
    return stored;
  }
  CallResult Command(u_int requestHandle, u_int command) {
    CallArgs arguments{requestHandle, command};
    CallResult result{0xFFFFFFFF, 0, 0};
    EXPECT_EQ(
        Call(QUORIN_RPC_PROC_CALL, Proc(XdrCallArgs), &arguments, Proc(XdrCallResult), &result),
        RPC_SUCCESS);
    return result;
  }
  VersionsResult Versions(u_int flag) {
    VersionsResult result;
    EXPECT_EQ(Call(QUORIN_RPC_PROC_GET_VERSIONS, Proc(xdr_u_int), &flag, Proc(XdrVersionsResult),
                   &result),
              RPC_SUCCESS);
    return result;
  }

  // A whole command as the library runs it: alloc, 1024-byte chunks, call, chunked reads, free.
  struct Answer {
    u_int status;
    Bytes response;
  };
  Answer Run(u_int command, ByteView request) {
    const u_int handle = request.empty() ? 0 : Alloc(static_cast<u_int>(request.size()));
    for (size_t offset = 0; offset < request.size(); offset += kChunk) {
      const ByteView chunk =
          request.subspan(offset, std::min<size_t>(kChunk, request.size() - offset));
      EXPECT_EQ(Write(handle, chunk, static_cast<u_int>(offset)), chunk.size());
    }
    CallResult called = Command(handle, command);
    Answer answer{called.status, {}};
    for (u_int offset = 0; offset < called.size; offset += kChunk) {
      Bytes chunk = Read(called.handle, kChunk, offset);
      answer.response.insert(answer.response.end(), chunk.begin(), chunk.end());
    }
    if (called.handle != 0) {
      Free(called.handle);
    }
    if (handle != 0) {
      Free(handle);
    }
    return answer;
  }

 private:
  RpcClient(CLIENT* client) : client_(client) {}

  static std::unique_ptr<RpcClient> Create(const char* netId, void* address, socklen_t length) {
    netconfig* config = getnetconfigent(netId);
    if (config == nullptr) {
      return nullptr;
    }
    netbuf server{length, length, address};
    CLIENT* client = clnt_tli_create(RPC_ANYFD, config, &server, kProgram, kVersion, 0, 0);
    freenetconfigent(config);
    return client == nullptr ? nullptr : std::unique_ptr<RpcClient>(new RpcClient(client));
  }

  u_int Uint32Call(uint32_t procedure, u_int value) {
    u_int result = 0;
    EXPECT_EQ(Call(procedure, Proc(xdr_u_int), &value, Proc(xdr_u_int), &result), RPC_SUCCESS);
    return result;
  }

  CLIENT* client_;
};

inline QuorindOptions Options(std::vector<std::string> arguments = {}) {
  SharedDeviceState();  // made before it is copied, so that no daemon has to make its own
  QuorindOptions options;
  options.arguments = std::move(arguments);
  options.stateTemplate = SharedStateFolder();
  options.tcp = true;
  return options;
}

enum class Transport { kUnix, kTcp };

}  // namespace quorind::test

#endif  // QUORIND_TESTS_SERVICE_DAEMON_CLIENT_H_
