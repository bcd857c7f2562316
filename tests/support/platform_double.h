// A scripted stand-in for the ONC RPC client platform and the key-control service behind it.
//
// The library under test calls the platform functions of oncrpc.h; this double decodes each call
// from its items, runs it against a small model of the service (buffers by handle, commands by
// code answered by handlers that a test registers), answers with the reply items, and keeps two
// transcripts: every platform function and stream operation with its arguments, and every
// service procedure as the service saw it. Faults can be injected into any chosen call.
//
// Tests read as "given this service, this call sends exactly these bytes and returns this":
//
//   auto& platform = PlatformDouble::Get();
//   platform.Reset();
//   platform.OnCommand(20, [](Bytes) { return CommandReply{0, std::nullopt}; });
//   EXPECT_EQ(Quorin_InitAESKey(7, key, 16, iv, 32), 0);
//   EXPECT_THAT(platform.ServiceEvents(),
//               ElementsAre("alloc 60 -> 1", "write 1 @0 60 -> 60", "call 1 code 20 -> 0 (0, 0)",
//                           "free 1"));
#ifndef QUORIN_TESTS_SUPPORT_PLATFORM_DOUBLE_H_
#define QUORIN_TESTS_SUPPORT_PLATFORM_DOUBLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "byte_strings.h"

namespace quorin::test {

// What a command handler answers: the status word and, for a command with result data, the
// response bytes (a response buffer is created for them, even when empty).
struct CommandReply {
  int32_t status = 0;
  std::optional<Bytes> response;
};

using CommandHandler = std::function<CommandReply(const Bytes& request)>;

// One item of a call or a reply, as it crossed the stream.
struct Item {
  enum class Kind { kUint8, kUint32, kBytes };
  Kind kind = Kind::kUint32;
  uint32_t value = 0;
  Bytes bytes;
};

// One complete RPC call as the double saw it.
struct RpcCall {
  uint32_t procedure = 0;
  std::vector<Item> arguments;
};

// Faults that apply to one RPC call. Indexes count from 0 within that call.
struct Faults {
  bool lookupFails = false;     // rpc_clnt_lookup2 returns null
  bool callStartFails = false;  // oncrpc_xdr_call_msg_start returns 0
  int failSend = -1;            // this argument send returns 0 (the item is not appended)
  int failReceive = -1;         // this result receive returns 0
  int sendCallFailures = 0;     // sendCall fails this many times before it succeeds
  std::optional<uint32_t> rejectDetail{};  // the reply is MSG_DENIED with this reject_stat
  uint32_t acceptStatus = 0;               // non-zero: the reply is accepted with this accept_stat
  bool finishFails = false;                // finishReply returns 0
  std::optional<uint32_t> readCount{};     // procedure 3 answers this count (and that many bytes)
};

constexpr uint32_t kAnyProcedure = 0xFFFFFFFEu;

class PlatformDouble {
 public:
  static PlatformDouble& Get();

  // Forgets everything: buffers, handlers, transcripts, faults, decode memory.
  void Reset();

  // --- the service ---------------------------------------------------------------------------
  void OnCommand(uint32_t code, CommandHandler handler);
  // A command answered with a fixed status and, when given, fixed response bytes.
  void RespondTo(uint32_t code, int32_t status, std::optional<Bytes> response = std::nullopt);
  // Alloc answers handle 0 while set.
  void RefuseAllocations(bool refuse) { refuseAllocations_ = refuse; }
  // Creates a buffer holding bytes, as if a command had answered them; returns its handle.
  uint32_t AddBuffer(Bytes bytes);
  // The bytes of a live buffer, or null.
  const Bytes* Buffer(uint32_t handle) const;
  // The request bytes of the last call of code (empty when there was none).
  Bytes LastRequest(uint32_t code) const;
  size_t LiveBuffers() const { return buffers_.size(); }
  // The reply of procedure 0xFFFFFFFF: the list, and the value after the presence word.
  void SetVersions(std::vector<uint32_t> versions, std::optional<uint32_t> value);

  // --- faults --------------------------------------------------------------------------------
  // Applies to the next call of procedure (kAnyProcedure: of any procedure). Calls are counted
  // from their lookup, so a lookup fault hits the call that would have followed it.
  void Inject(uint32_t procedure, const Faults& faults);

  // --- transcripts ---------------------------------------------------------------------------
  // Every platform function and stream operation, e.g. "sendUint32(5)", "sendCall -> 0".
  const std::vector<std::string>& Platform() const { return platform_; }
  // Every procedure as the service ran it, e.g. "alloc 60 -> 1", "write 1 @0 60 -> 60",
  // "call 1 code 20 -> 0 (2, 8)", "read 2 @0 8 -> 8", "free 2", "null", "versions 1".
  const std::vector<std::string>& ServiceEvents() const { return events_; }
  // Every call that was sent, with its decoded arguments.
  const std::vector<RpcCall>& Calls() const { return calls_; }
  // The offsets and lengths of every transfer of procedure 3 or 4 on handle.
  std::vector<std::pair<uint32_t, uint32_t>> Transfers(uint32_t procedure, uint32_t handle) const;
  void ClearTranscripts();

  // --- the platform functions (called through oncrpc.h) ---------------------------------------
  struct Client;
  Client* Lookup();
  bool StartCall(uint32_t procedure, bool authIsNone);
  void* AllocateDecodeMemory(uint32_t size);
  void FreeDecodeMemory();
  int Bracket(int start);
  int FinishReply();
  int SendCall(uint32_t* replyStatus, uint32_t* rejectDetail, uint32_t* acceptStatus);
  int SendItem(Item item);
  int ReceiveUint32(uint32_t* value);
  int ReceiveBytes(void* destination, uint32_t count);
  void Record(std::string entry) { platform_.push_back(std::move(entry)); }

 private:
  PlatformDouble() = default;
  static Client NewClient();
  void Serve(const RpcCall& call);
  void ServeAlloc(const RpcCall& call);
  void ServeFree(const RpcCall& call);
  void ServeRead(const RpcCall& call);
  void ServeWrite(const RpcCall& call);
  void ServeCommand(const RpcCall& call);
  void ServeVersions(const RpcCall& call);
  uint32_t NewBuffer(Bytes bytes);
  void ReplyUint32(uint32_t value);

  std::map<uint32_t, Bytes> buffers_;
  uint32_t nextHandle_ = 1;
  bool refuseAllocations_ = false;
  std::map<uint32_t, CommandHandler> handlers_;
  std::map<uint32_t, Bytes> lastRequests_;
  std::vector<uint32_t> versions_;
  std::optional<uint32_t> versionValue_;

  std::vector<std::pair<uint32_t, Faults>> pendingFaults_;
  Faults current_;
  int sendCallFailuresLeft_ = 0;
  bool callInProgress_ = false;
  bool retryPending_ = false;  // the last sendCall failed by injection: the stub will start over

  RpcCall building_;
  int sendIndex_ = 0;
  std::vector<Item> reply_;
  size_t replyNext_ = 0;
  int receiveIndex_ = 0;

  std::vector<void*> decodeMemory_;

  std::vector<std::string> platform_;
  std::vector<std::string> events_;
  std::vector<RpcCall> calls_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_PLATFORM_DOUBLE_H_
