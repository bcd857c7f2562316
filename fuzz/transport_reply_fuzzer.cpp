// The host transport's reply decoding against arbitrary bytes from the service's socket: record
// marks, fragments, reply headers, xids and item lengths. A service of its own, on a private
// AF_UNIX socket, answers each call with the input (the call's xid written over bytes 4 to 7 when
// the first input byte asks for it, so that replies get past the xid check) and then hangs up.
// Whatever it sends, the client neither crashes, hangs nor stores more than it was asked for.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oncrpc.h"
#include "quorin_protocol.h"

namespace {

constexpr uint32_t kProgram = QUORIN_RPC_PROG;
constexpr uint32_t kVersion = QUORIN_RPC_VERS;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// What the service answers to every call until the next input.
struct Script {
  std::mutex mutex;
  std::vector<uint8_t> reply;
  bool patchXid = false;
};
Script script;

bool ReadExactly(int fd, void* destination, size_t count) {
  auto* next = static_cast<uint8_t*>(destination);
  while (count > 0) {
    const ssize_t got = read(fd, next, count);
    if (got <= 0) {
      return false;
    }
    next += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one call record and returns its xid.
bool ReadCall(int fd, uint32_t* xid) {
  std::vector<uint8_t> payload;
  for (bool last = false; !last;) {
    uint8_t mark[4];
    if (!ReadExactly(fd, mark, 4)) {
      return false;
    }
    const uint32_t word = (uint32_t{mark[0]} << 24) | (mark[1] << 16) | (mark[2] << 8) | mark[3];
    last = (word & 0x80000000u) != 0;
    const size_t at = payload.size();
    payload.resize(at + (word & 0x7FFFFFFFu));
    if (!ReadExactly(fd, payload.data() + at, payload.size() - at)) {
      return false;
    }
  }
  if (payload.size() < 4) {
    return false;
  }
  std::memcpy(xid, payload.data(), 4);  // kept in wire order
  return true;
}

void Serve(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    uint32_t xid = 0;
    if (ReadCall(fd, &xid)) {
      std::vector<uint8_t> reply;
      {
        std::lock_guard<std::mutex> lock(script.mutex);
        reply = script.reply;
        if (script.patchXid && reply.size() >= 8) {
          std::memcpy(reply.data() + 4, &xid, 4);
        }
      }
      size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<size_t>(n);
      }
    }
    close(fd);
  }
}

void StartService() {
  char folder[] = "/tmp/quorin-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    Fail("mkdtemp");
  }
  const std::string path = std::string(folder) + "/service.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    Fail("listen");
  }
  setenv("QUORIN_SERVICE", ("unix:" + path).c_str(), 1);
  std::thread(Serve, listener).detach();
}

// One call with the items a stub would send, then the receives that input chooses.
void RunCall(FuzzedDataProvider& in) {
  static const OncRpcAuth kNone{};
  oncrpc_init();
  oncrpc_task_start();
  OncRpcClient* client = rpc_clnt_lookup2(kProgram, kVersion, 0);
  if (client == nullptr) {
    Fail("lookup of a resolvable address");
  }
  const OncRpcStreamOps* ops = client->ops;
  oncrpcxdr_mem_free(client);
  ops->callBracket(client, 1);
  if (oncrpc_xdr_call_msg_start(client, kProgram, kVersion, in.ConsumeIntegral<uint32_t>(), &kNone,
                                &kNone) == 0) {
    Fail("call start");
  }
  const uint32_t word = 7;
  const uint8_t flag = 1;
  ops->sendUint32(client, &word);
  ops->sendUint8(client, &flag);
  ops->sendBytes(client, "abcde", 5);
  RpcReplyHeader reply{};
  if (ops->sendCall(client, &reply) != 0) {
    if (reply.replyStatus > ONCRPC_MSG_DENIED) {
      Fail("reply status beyond accepted and denied");
    }
    for (int i = 0; i < 4 && in.remaining_bytes() > 0; ++i) {
      if (in.ConsumeBool()) {
        uint32_t value = 0;
        ops->recvUint32(client, &value);
      } else {
        // A guard byte after the destination shows a receive that stores too much.
        const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 5000);
        std::vector<uint8_t> destination(count + 1, 0xA5);
        ops->recvBytes(client, destination.data(), count);
        if (destination[count] != 0xA5) {
          Fail("receive stored past its count");
        }
      }
    }
    ops->finishReply(client);
  }
  if (in.ConsumeBool()) {
    void* memory = oncrpcxdr_mem_alloc(client, in.ConsumeIntegralInRange<uint32_t>(0, 4096));
    (void)memory;
  }
  ops->callBracket(client, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reply that stops short is noticed when the service hangs up; the timeout bounds the rest.
  setenv("QUORIN_SERVICE_TIMEOUT_MS", "200", 1);
  setenv("QUORIN_SERVICE_RETRY_MS", "0", 1);
  StartService();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  FuzzedDataProvider in(data, size);
  const bool patchXid = in.ConsumeBool();
  const size_t replySize = in.ConsumeIntegralInRange<size_t>(0, in.remaining_bytes());
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.patchXid = patchXid;
    script.reply = in.ConsumeBytes<uint8_t>(replySize);
  }
  RunCall(in);
  return 0;
}
