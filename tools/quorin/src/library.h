// libquorin as the subcommands use it: statuses turned into StatusError, result records owned
// by unique_ptr, sessions and session keys that end with their scope.
#ifndef QUORIN_TOOLS_QUORIN_LIBRARY_H_
#define QUORIN_TOOLS_QUORIN_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aes_pieces.h"
#include "bytes.h"
#include "errors.h"
#include "quorin_types.h"

namespace quorin_tool {

// The RPC layer of the library prints its diagnostics on standard output. While a library call
// runs, standard output points at standard error, so that data and JSON on standard output stay
// clean (also when the library ends the process).
class DiagnosticsToStderr {
 public:
  DiagnosticsToStderr();
  DiagnosticsToStderr(const DiagnosticsToStderr&) = delete;
  DiagnosticsToStderr& operator=(const DiagnosticsToStderr&) = delete;
  ~DiagnosticsToStderr();

 private:
  int savedStdout_;
};

// Call runs one library operation with its diagnostics diverted and throws StatusError, naming
// the operation, unless it returns 0.
template <typename Operation>
void Call(const char* name, Operation&& operation) {
  int32_t status;
  {
    DiagnosticsToStderr diverted;
    status = std::forward<Operation>(operation)();
  }
  if (status != 0) {
    throw StatusError(name, status);
  }
}

struct ByteBufferFree {
  void operator()(UnsignedCharBuffer* buffer) const;
};
struct ListFree {
  void operator()(BufferList* list) const;
};
using ByteBufferPtr = std::unique_ptr<UnsignedCharBuffer, ByteBufferFree>;
using ListPtr = std::unique_ptr<BufferList, ListFree>;

ByteBufferPtr NewByteBuffer();
ListPtr NewList();
Bytes ToBytes(const UnsignedCharBuffer& buffer);
std::vector<Bytes> ToBytesList(const BufferList& list);

// Which family opens and closes the session: the DRM agent's (Tavo_quorin_SessionOpen) or the
// key operations' (Quorin_SessionOpen). Both run the same service commands.
enum class SessionFamily { kAgent, kKeys };

// One session of the service, closed when it goes out of scope. Close() reports a failed close;
// the destructor, on the error paths, cannot.
class Session {
 public:
  explicit Session(SessionFamily family);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  uint32_t id() const { return id_; }
  void Close();

 private:
  SessionFamily family_;
  uint32_t id_ = 0;
};

// A key that a subcommand set up in its session, cleaned up when it goes out of scope.
class SessionKey {
 public:
  SessionKey(const Session& session, std::string name)
      : session_(session), name_(std::move(name)) {}
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  ~SessionKey();

  // Quorin_InitAESKey / Quorin_InitRSAKey under this key's name.
  void InitAes(ByteView key);
  void InitRsa(ByteView derPrivateKey);
  // Quorin_CleanupSessionKey, once, for a key that this object set up.
  void Cleanup();
  const std::string& name() const { return name_; }
  ByteView nameBytes() const;

 private:
  const Session& session_;
  std::string name_;
  bool initialised_ = false;
};

// The service's AES (Quorin_AES_Encrypt / Quorin_AES_Decrypt) with a key of the session.
class ServiceAes : public AesService {
 public:
  ServiceAes(const Session& session, const SessionKey& key) : session_(session), key_(key) {}
  Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) override;

 private:
  const Session& session_;
  const SessionKey& key_;
};

// LengthOf checks that a byte string fits the library's signed 32-bit lengths.
int32_t LengthOf(ByteView bytes);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_LIBRARY_H_
