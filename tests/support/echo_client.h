// Drives the host transport's stream operations directly, as the stubs do, for calls of the echo
// procedure (and any other) against the libtirpc server.
#ifndef QUORIN_TESTS_SUPPORT_ECHO_CLIENT_H_
#define QUORIN_TESTS_SUPPORT_ECHO_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "oncrpc.h"
#include "tirpc_server.h"

namespace quorin::test {

struct EchoItem {
  EchoTag tag;
  uint32_t value = 0;
  Bytes bytes;
};

EchoItem U8(uint8_t value);
EchoItem U32(uint32_t value);
EchoItem Opaque(Bytes bytes);
EchoItem End();
// Bytes 0, 1, 2, ... (mod 251, so that runs do not repeat at powers of two).
Bytes Pattern(size_t count, uint8_t seed = 0);

// The trace the server answers for items.
std::string ExpectedTrace(const std::vector<EchoItem>& items);

// One call: starts it on construction; Send() sends it and reads the reply header.
class DirectCall {
 public:
  explicit DirectCall(uint32_t procedure, uint32_t program = kProgram, uint32_t version = kVersion);
  ~DirectCall();

  OncRpcClient* client() const { return client_; }
  bool Put(const EchoItem& item);
  // Sends the call; true when a reply header came back (then in reply()).
  bool Send();
  const RpcReplyHeader& reply() const { return reply_; }
  bool Get(uint32_t* value) { return client_->ops->recvUint32(client_, value) != 0; }
  bool Get(void* bytes, uint32_t count) {
    return client_->ops->recvBytes(client_, bytes, count) != 0;
  }
  // Reads the echo reply: the trace, then the items up to tag 0.
  bool ReadEcho(std::string* trace, std::vector<EchoItem>* items);
  bool Finish();

 private:
  OncRpcClient* client_;
  std::vector<Bytes> kept_;  // the byte runs put so far, until the call is sent
  RpcReplyHeader reply_{};
  bool finished_ = false;
};

// Sends items through the echo procedure; the trace and the items that came back.
bool Echo(const std::vector<EchoItem>& items, std::string* trace, std::vector<EchoItem>* echoed);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_ECHO_CLIENT_H_
