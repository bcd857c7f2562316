// libquorin as the subcommands use it: statuses turned into StatusError, result records owned
// by unique_ptr, sessions and session keys that end with their scope.
#ifndef QUORIN_TOOLS_QUORIN_LIBRARY_H_
#define QUORIN_TOOLS_QUORIN_LIBRARY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aes_pieces.h"
#include "bytes.h"
#include "errors.h"
#include "quorin_types.h"
#include "status.h"

namespace quorin_tool {

// The RPC layer of the library prints its diagnostics on descriptor 1 with printf, from any
// thread and also just before it ends the process. So the tool's own standard output is moved
// to a descriptor of its own before anything is written (std::cout and CheckedStandardOutput()
// write there), and descriptor 1 points at standard error with -v, else at /dev/null: the
// library's lines never mix into data or JSON, however a run ends. Once, first thing.
void SetAsideStandardOutput();

// How much the tool tells of its work on standard error: -1 (-q) hides the progress bar, 1 (-v)
// adds one line per library operation and the library's own diagnostics.
void SetVerbosity(int verbosity);
int Verbosity();

// The library operation started last, on any thread, or nullptr before the first: for a message
// when the library ends the process.
const char* LastOperation();

// The warnings of the run so far, taken: a session close that failed after its operation had
// succeeded, each told with why (the results stand; the service ends an idle session itself).
std::vector<std::string> TakeWarnings();

// ReportCall writes the -v line of an operation that ended with outcome after elapsed.
void ReportCall(const char* name, const std::string& outcome,
                std::chrono::steady_clock::duration elapsed);

// Notes name as the operation started last (LastOperation).
void StartingOperation(const char* name);

// Call runs one library operation and throws StatusError, naming the operation (and what is known
// of its request), unless it returns 0.
template <typename Operation>
void Call(const char* name, Operation&& operation, RequestFacts request = {}) {
  int32_t status;
  auto start = std::chrono::steady_clock::now();
  {
    StartingOperation(name);
    status = std::forward<Operation>(operation)();
  }
  if (Verbosity() > 0) {
    ReportCall(name, StatusSummary(status), std::chrono::steady_clock::now() - start);
  }
  if (status != 0) {
    throw StatusError(name, status, std::move(request));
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

class SharedSession;

// The session of a subcommand: one of its own, closed when it goes out of scope, or, under quorin
// run, the run's, which stays open for the later lines. Close() comes once the operation has
// succeeded: a close that fails then is a warning (TakeWarnings), since the results stand and
// the service ends the idle session itself. The destructor, on the error paths, tells nothing.
class Session {
 public:
  // shared: the run's session, or nullptr for a session of its own.
  Session(SessionFamily family, SharedSession* shared);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  uint32_t id() const { return id_; }
  // Whether what is set up in this session stays for later lines.
  bool shared() const { return !owned_; }
  void Close();

 private:
  SessionFamily family_;
  uint32_t id_ = 0;
  bool owned_ = true;
};

// The one session of quorin run: opened by the first line that needs one, closed at the end.
class SharedSession {
 public:
  uint32_t Id(SessionFamily family);
  void Close();

 private:
  std::unique_ptr<Session> session_;
};

// A key that a subcommand set up in its session, cleaned up when it goes out of scope unless it
// is kept: a key that a line of quorin run named stays for the later lines.
class SessionKey {
 public:
  SessionKey(const Session& session, std::string name, bool kept = false)
      : session_(session), name_(std::move(name)), kept_(kept) {}
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  ~SessionKey();

  // Quorin_InitAESKey / Quorin_InitRSAKey under this key's name.
  void InitAes(ByteView key);
  void InitRsa(ByteView derPrivateKey);
  // Quorin_CleanupSessionKey, once, for a key that this object set up and does not keep.
  void Cleanup();
  const std::string& name() const { return name_; }
  ByteView nameBytes() const;

 private:
  const Session& session_;
  std::string name_;
  bool kept_;
  bool initialised_ = false;
};

// The service's AES (Quorin_AES_Encrypt / Quorin_AES_Decrypt) with a key of the session.
class ServiceAes : public AesService {
 public:
  ServiceAes(const Session& session, ByteView keyName) : session_(session), keyName_(keyName) {}
  Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) override;

 private:
  const Session& session_;
  ByteView keyName_;
};

// LengthOf checks that a byte string fits the library's signed 32-bit lengths.
int32_t LengthOf(ByteView bytes);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_LIBRARY_H_
