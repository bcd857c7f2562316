/*
 * Plays the ONC RPC platform beneath the library under test: it defines the platform's C functions
 * and answers calls from in-memory buffers and registered handlers, with its state in the one
 * PlatformDouble. A call begins in StartCall, which picks its faults and clears building_ and
 * reply_; the send operations append arguments, and SendCall serves the message and queues the
 * reply. The receive operations take that reply item by item until FinishReply or a closing
 * Bracket ends the call. Platform calls, delivered messages and served events go into separate
 * transcripts. Tests set up handlers, buffers and faults before the library runs.
 */
#include "platform_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "oncrpc.h"
#include "quorin_protocol.h"

namespace quorin::test {

namespace {

constexpr uint32_t kProgram = QUORIN_RPC_PROG;
constexpr uint32_t kVersion = QUORIN_RPC_VERS;
// The status answered for a command code that has no handler.
constexpr int32_t kUnknownCommand = 1;
// reply_stat and accept_stat of RFC 5531: the platform's header need not name these two.
constexpr uint32_t kMessageDenied = 1;
constexpr uint32_t kGarbageArguments = 4;

using Kind = Item::Kind;

// Describe("sendUint32", 7) gives "sendUint32(7)".
std::string Describe(const char* operation, uint64_t argument) {
  return std::string(operation) + "(" + std::to_string(argument) + ")";
}

// Only a failure is marked, so an entry without a suffix means success.
std::string WithResult(std::string entry, int result) {
  return result == 0 ? entry + " -> 0" : entry;
}

// The argument shapes of each procedure.
std::vector<Kind> ExpectedArguments(uint32_t procedure) {
  switch (procedure) {
    case QUORIN_RPC_PROC_NULL:
      return {};
    case QUORIN_RPC_PROC_BUFFER_ALLOC:
    case QUORIN_RPC_PROC_BUFFER_FREE:
      return {Kind::kUint32};
    // Handle, length, offset: the order in which ServeRead, ServeWrite and Transfers index them. A
    // write adds its bytes as the fourth.
    case QUORIN_RPC_PROC_BUFFER_READ:
      return {Kind::kUint32, Kind::kUint32, Kind::kUint32};
    case QUORIN_RPC_PROC_BUFFER_WRITE:
      return {Kind::kUint32, Kind::kUint32, Kind::kUint32, Kind::kBytes};
    case QUORIN_RPC_PROC_CALL:
      return {Kind::kUint32, Kind::kUint32};
    case QUORIN_RPC_PROC_GET_VERSIONS:
      return {Kind::kUint8};
    default:
      return {Kind::kBytes, Kind::kBytes, Kind::kBytes};  // matches nothing the stubs send
  }
}

// The Serve functions index the arguments without checks of their own and rely on this test having
// passed.
bool HasShape(const RpcCall& call) {
  const std::vector<Kind> expected = ExpectedArguments(call.procedure);
  // Comparing the counts first keeps the indexing below within bounds.
  if (expected.size() != call.arguments.size()) {
    return false;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (call.arguments[i].kind != expected[i]) {
      return false;
    }
  }
  // A write carries exactly the bytes its length announces.
  return call.procedure != 4 || call.arguments[3].bytes.size() == call.arguments[1].value;
}

}  // namespace

struct PlatformDouble::Client {
  OncRpcClient base;
};

// Allocated once and not deleted, so it can still be used while static objects are destroyed at
// exit.
PlatformDouble& PlatformDouble::Get() {
  static PlatformDouble* instance = new PlatformDouble();
  return *instance;
}

// The decode memory is freed first, because the assignment overwrites the list of its pointers.
// The object keeps its address, so a client handed out earlier still reaches it.
void PlatformDouble::Reset() {
  FreeDecodeMemory();
  *this = PlatformDouble();
}

// A later handler for the same code replaces the earlier one.
void PlatformDouble::OnCommand(uint32_t code, CommandHandler handler) {
  handlers_[code] = std::move(handler);
}

void PlatformDouble::RespondTo(uint32_t code, int32_t status, std::optional<Bytes> response) {
  // The handler holds its own copies and returns a fresh one each time, so repeated commands get
  // the same answer.
  OnCommand(code, [status, response](const Bytes&) { return CommandReply{status, response}; });
}

uint32_t PlatformDouble::AddBuffer(Bytes bytes) { return NewBuffer(std::move(bytes)); }

// Null for a handle that was not given out or was freed. The pointer refers into buffers_, so it
// must not be kept past a free of that buffer or a Reset.
const Bytes* PlatformDouble::Buffer(uint32_t handle) const {
  auto it = buffers_.find(handle);
  return it == buffers_.end() ? nullptr : &it->second;
}

// Empty both when no such command arrived and when its request was empty or named an unknown
// buffer.
Bytes PlatformDouble::LastRequest(uint32_t code) const {
  auto it = lastRequests_.find(code);
  return it == lastRequests_.end() ? Bytes{} : it->second;
}

void PlatformDouble::SetVersions(std::vector<uint32_t> versions, std::optional<uint32_t> value) {
  versions_ = std::move(versions);
  versionValue_ = value;
}

// Faults queue up, and each entry is used once, by the first lookup or call that it fits. Two
// entries for one procedure therefore hit two successive calls, not the same one.
void PlatformDouble::Inject(uint32_t procedure, const Faults& faults) {
  pendingFaults_.emplace_back(procedure, faults);
}

std::vector<std::pair<uint32_t, uint32_t>> PlatformDouble::Transfers(uint32_t procedure,
                                                                     uint32_t handle) const {
  std::vector<std::pair<uint32_t, uint32_t>> transfers;
  for (const RpcCall& call : calls_) {
    if (call.procedure == procedure && call.arguments.size() >= 3 &&
        call.arguments[0].value == handle) {
      // Gives (offset, length), the reverse of the order on the wire: arguments (3, 100, 200) for
      // handle 3 become (200, 100). Calls that were rejected count too, as SendCall records them
      // before it decides.
      transfers.emplace_back(call.arguments[2].value, call.arguments[1].value);
    }
  }
  return transfers;
}

// Clears the records only; buffers, handlers, last requests and pending faults stay.
void PlatformDouble::ClearTranscripts() {
  platform_.clear();
  events_.clear();
  calls_.clear();
}

PlatformDouble::Client* PlatformDouble::Lookup() {
  for (auto it = pendingFaults_.begin(); it != pendingFaults_.end(); ++it) {
    // The entry's procedure is not looked at, since a lookup happens before any procedure is
    // named. StartCall skips these entries in turn.
    if (it->second.lookupFails) {
      pendingFaults_.erase(it);
      return nullptr;
    }
  }
  // Built on the first successful lookup and shared from then on, also after a Reset.
  static Client client = NewClient();
  return &client;
}

// The platform's header lays out the operations table and the client as it likes: both are
// filled by member name, and the client's ops member may sit anywhere in it.
PlatformDouble::Client PlatformDouble::NewClient() {
  // Not const: a platform may declare its client's ops as a pointer to a modifiable table.
  static OncRpcStreamOps table = [] {
    // Operations that are not assigned below stay null.
    OncRpcStreamOps ops{};
    // The table holds plain function pointers, so the lambdas capture nothing and find the object
    // through Get().
    ops.callBracket = [](OncRpcClient*, int start) { return Get().Bracket(start); };
    ops.finishReply = [](OncRpcClient*) { return Get().FinishReply(); };
    // The reply header is cleared first, because SendCall writes only the fields of a rejection;
    // all zeros mean accepted and successful.
    ops.sendCall = [](OncRpcClient*, RpcReplyHeader* reply) {
      *reply = RpcReplyHeader{};
      return Get().SendCall(&reply->replyStatus, &reply->rejectDetail, &reply->acceptStatus);
    };
    // The entry is recorded before the item is sent, because SendItem marks a failure by extending
    // the last entry. The other send operations keep the same order.
    ops.sendUint8 = [](OncRpcClient*, const uint8_t* value) {
      Get().Record(Describe("sendUint8", *value));
      return Get().SendItem(Item{Kind::kUint8, *value, {}});
    };
    ops.sendUint32 = [](OncRpcClient*, const uint32_t* value) {
      Get().Record(Describe("sendUint32", *value));
      return Get().SendItem(Item{Kind::kUint32, *value, {}});
    };
    ops.sendBytes = [](OncRpcClient*, const void* bytes, uint32_t count) {
      Get().Record(Describe("sendBytes", count));
      const auto* first = static_cast<const uint8_t*>(bytes);
      // Copied, so the message does not depend on the library's buffer after this returns.
      return Get().SendItem(Item{Kind::kBytes, count, Bytes(first, first + count)});
    };
    ops.recvUint32 = [](OncRpcClient*, uint32_t* value) { return Get().ReceiveUint32(value); };
    ops.recvBytes = [](OncRpcClient*, void* bytes, uint32_t count) {
      return Get().ReceiveBytes(bytes, count);
    };
    return ops;
  }();
  Client client{};
  client.base.ops = &table;
  return client;
}

bool PlatformDouble::StartCall(uint32_t procedure, bool authIsNone) {
  // Starting the same procedure again after a failed sendCall, with the call still open, is a
  // retry. It keeps its faults, so the failures count down across attempts: with sendCallFailures
  // at 2, two sends fail and the third goes through.
  const bool retry = callInProgress_ && retryPending_ && building_.procedure == procedure;
  // Cleared at each start, so that only another failed sendCall makes the next start a retry.
  retryPending_ = false;
  if (!retry) {
    current_ = Faults{};
    // Takes the first queued entry that names this procedure or any procedure, and leaves lookup
    // failures for Lookup.
    auto it = std::find_if(pendingFaults_.begin(), pendingFaults_.end(), [&](const auto& entry) {
      return !entry.second.lookupFails &&
             (entry.first == procedure || entry.first == kAnyProcedure);
    });
    if (it != pendingFaults_.end()) {
      current_ = it->second;
      pendingFaults_.erase(it);
    }
    sendCallFailuresLeft_ = current_.sendCallFailures;
  }
  callInProgress_ = true;
  // A retry also starts with an empty message and counters at zero, so failSend and failReceive
  // count within one attempt.
  building_ = RpcCall{procedure, {}};
  sendIndex_ = 0;
  reply_.clear();
  replyNext_ = 0;
  receiveIndex_ = 0;
  Record(std::string("oncrpc_xdr_call_msg_start(") + std::to_string(procedure) +
         (authIsNone ? ")" : ", bad auth)"));
  // Checked after recording, since the suffix goes onto the entry just written.
  if (current_.callStartFails) {
    platform_.back() += " -> 0";
    return false;
  }
  return true;
}

void* PlatformDouble::AllocateDecodeMemory(uint32_t size) {
  Record(Describe("oncrpcxdr_mem_alloc", size));
  // malloc may return null for size 0, so one byte is requested and null is left to mean that
  // memory ran out.
  void* memory = std::malloc(size == 0 ? 1 : size);
  decodeMemory_.push_back(memory);
  return memory;
}

void PlatformDouble::FreeDecodeMemory() {
  for (void* memory : decodeMemory_) {
    std::free(memory);
  }
  // Without this a second call would free the same blocks again.
  decodeMemory_.clear();
}

int PlatformDouble::Bracket(int start) {
  Record(Describe("callBracket", static_cast<uint64_t>(start)));
  // Closing the bracket also drops a pending retry, so the next call draws new faults even for the
  // same procedure.
  if (start == 0) {
    callInProgress_ = false;
    retryPending_ = false;
  }
  return 1;
}

int PlatformDouble::FinishReply() {
  // The call is over even when the finish is made to fail.
  callInProgress_ = false;
  const int result = current_.finishFails ? 0 : 1;
  Record(WithResult("finishReply", result));
  return result;
}

// Returns 0 only for a failed transmission. A rejected call returns 1 and reports the rejection
// through the output parameters, with no reply items queued.
int PlatformDouble::SendCall(uint32_t* replyStatus, uint32_t* rejectDetail,
                             uint32_t* acceptStatus) {
  if (sendCallFailuresLeft_ > 0) {
    --sendCallFailuresLeft_;
    retryPending_ = true;
    Record("sendCall -> 0");
    return 0;
  }
  Record("sendCall");
  // Recorded before any rejection, so calls_ holds what was delivered, not only what was served.
  // Failed sends are not in it.
  calls_.push_back(building_);
  if (current_.rejectDetail) {
    *replyStatus = kMessageDenied;
    *rejectDetail = *current_.rejectDetail;
    return 1;
  }
  if (current_.acceptStatus != 0) {
    *acceptStatus = current_.acceptStatus;
    return 1;
  }
  // Injected rejections come first, so a malformed message is noted as garbage only when no such
  // fault applies.
  if (!HasShape(building_)) {
    events_.push_back("garbage " + std::to_string(building_.procedure));
    *acceptStatus = kGarbageArguments;
    return 1;
  }
  Serve(building_);
  return 1;
}

int PlatformDouble::SendItem(Item item) {
  // failSend counts items from 0: a value of 1 fails the second one. The failed item is not added
  // to the message.
  if (sendIndex_++ == current_.failSend) {
    platform_.back() += " -> 0";
    return 0;
  }
  building_.arguments.push_back(std::move(item));
  return 1;
}

int PlatformDouble::ReceiveUint32(uint32_t* value) {
  const bool fault = receiveIndex_++ == current_.failReceive;
  const bool available = replyNext_ < reply_.size() && reply_[replyNext_].kind == Kind::kUint32;
  if (fault || !available) {
    // An injected fault still consumes a matching item, whereas an item of another kind stays in
    // place.
    replyNext_ += available ? 1 : 0;
    Record("recvUint32 -> 0");
    return 0;
  }
  *value = reply_[replyNext_++].value;
  Record("recvUint32");
  return 1;
}

int PlatformDouble::ReceiveBytes(void* destination, uint32_t count) {
  const bool fault = receiveIndex_++ == current_.failReceive;
  // count must equal the size of the queued item; asking for fewer or more bytes fails and leaves
  // it queued.
  const bool available = replyNext_ < reply_.size() && reply_[replyNext_].kind == Kind::kBytes &&
                         reply_[replyNext_].bytes.size() == count;
  if (fault || !available) {
    replyNext_ += available ? 1 : 0;
    Record(Describe("recvBytes", count) + " -> 0");
    return 0;
  }
  std::memcpy(destination, reply_[replyNext_++].bytes.data(), count);
  Record(Describe("recvBytes", count));
  return 1;
}

// Runs only on messages that passed HasShape. The null call and the free queue no reply items.
void PlatformDouble::Serve(const RpcCall& call) {
  switch (call.procedure) {
    case QUORIN_RPC_PROC_NULL:
      events_.push_back("null");
      return;
    case QUORIN_RPC_PROC_BUFFER_ALLOC:
      return ServeAlloc(call);
    case QUORIN_RPC_PROC_BUFFER_FREE:
      return ServeFree(call);
    case QUORIN_RPC_PROC_BUFFER_READ:
      return ServeRead(call);
    case QUORIN_RPC_PROC_BUFFER_WRITE:
      return ServeWrite(call);
    case QUORIN_RPC_PROC_CALL:
      return ServeCommand(call);
    default:
      return ServeVersions(call);
  }
}

void PlatformDouble::ServeAlloc(const RpcCall& call) {
  const uint32_t size = call.arguments[0].value;
  // A refused allocation answers with handle 0 and creates no buffer.
  const uint32_t handle = refuseAllocations_ ? 0 : NewBuffer(Bytes(size));
  events_.push_back("alloc " + std::to_string(size) + " -> " + std::to_string(handle));
  ReplyUint32(handle);
}

void PlatformDouble::ServeFree(const RpcCall& call) {
  const uint32_t handle = call.arguments[0].value;
  // An unknown handle erases nothing, but the event is logged all the same.
  buffers_.erase(handle);
  events_.push_back("free " + std::to_string(handle));
}

void PlatformDouble::ServeRead(const RpcCall& call) {
  const uint32_t handle = call.arguments[0].value;
  const uint32_t length = call.arguments[1].value;
  const uint32_t offset = call.arguments[2].value;
  Bytes bytes;
  // Testing the offset first keeps the subtraction from wrapping. In a 100-byte buffer, offset 80
  // with length 50 yields 20 bytes; an unknown handle or an offset past the end yields none.
  if (const Bytes* buffer = Buffer(handle); buffer != nullptr && offset <= buffer->size()) {
    const size_t available = std::min<size_t>(length, buffer->size() - offset);
    bytes.assign(buffer->begin() + offset, buffer->begin() + offset + available);
  }
  // The injected count replaces the real one: a smaller one cuts the data and a larger one pads it
  // with zeros, so the reply can exceed the length asked for.
  if (current_.readCount) {
    bytes.resize(*current_.readCount);
  }
  events_.push_back("read " + std::to_string(handle) + " @" + std::to_string(offset) + " " +
                    std::to_string(length) + " -> " + std::to_string(bytes.size()));
  ReplyUint32(static_cast<uint32_t>(bytes.size()));
  // A count of zero is not followed by a bytes item.
  if (!bytes.empty()) {
    reply_.push_back(Item{Kind::kBytes, 0, std::move(bytes)});
  }
}

void PlatformDouble::ServeWrite(const RpcCall& call) {
  const uint32_t handle = call.arguments[0].value;
  const uint32_t length = call.arguments[1].value;
  const uint32_t offset = call.arguments[2].value;
  auto it = buffers_.find(handle);
  uint32_t stored = 0;
  // All or nothing: in a 100-byte buffer, offset 80 with length 30 exceeds the 20 bytes left and
  // stores 0. Comparing with the remainder avoids an overflow of offset + length.
  if (it != buffers_.end() && offset <= it->second.size() && length <= it->second.size() - offset) {
    std::copy(call.arguments[3].bytes.begin(), call.arguments[3].bytes.end(),
              it->second.begin() + offset);
    stored = length;
  }
  events_.push_back("write " + std::to_string(handle) + " @" + std::to_string(offset) + " " +
                    std::to_string(length) + " -> " + std::to_string(stored));
  ReplyUint32(stored);
}

void PlatformDouble::ServeCommand(const RpcCall& call) {
  const uint32_t requestHandle = call.arguments[0].value;
  const uint32_t code = call.arguments[1].value;
  const Bytes* request = Buffer(requestHandle);
  // A copy, so a handler that adds or frees buffers does not disturb the request it is reading.
  const Bytes requestBytes = request != nullptr ? *request : Bytes{};
  lastRequests_[code] = requestBytes;
  CommandReply reply{kUnknownCommand, std::nullopt};
  if (auto it = handlers_.find(code); it != handlers_.end()) {
    reply = it->second(requestBytes);
  }
  uint32_t handle = 0;
  uint32_t size = 0;
  // No response gives handle 0 and size 0, whereas an empty response still gets a handle of its
  // own.
  if (reply.response) {
    size = static_cast<uint32_t>(reply.response->size());
    handle = NewBuffer(std::move(*reply.response));
  }
  events_.push_back("call " + std::to_string(requestHandle) + " code " + std::to_string(code) +
                    " -> " + std::to_string(reply.status) + " (" + std::to_string(handle) + ", " +
                    std::to_string(size) + ")");
  // Reply order is status, handle, size. A negative status travels as its two's complement: -1
  // becomes 4294967295.
  ReplyUint32(static_cast<uint32_t>(reply.status));
  ReplyUint32(handle);
  ReplyUint32(size);
}

void PlatformDouble::ServeVersions(const RpcCall& call) {
  events_.push_back("versions " + std::to_string(call.arguments[0].value));
  // The list is preceded by its count and the optional value by a 0 or 1: versions 3 and 4 without
  // a value are sent as 2, 3, 4, 0.
  ReplyUint32(static_cast<uint32_t>(versions_.size()));
  for (uint32_t version : versions_) {
    ReplyUint32(version);
  }
  ReplyUint32(versionValue_ ? 1 : 0);
  if (versionValue_) {
    ReplyUint32(*versionValue_);
  }
}

uint32_t PlatformDouble::NewBuffer(Bytes bytes) {
  // Handles count up and a freed one is not given out again, so using it later finds no buffer.
  const uint32_t handle = nextHandle_++;
  buffers_[handle] = std::move(bytes);
  return handle;
}

void PlatformDouble::ReplyUint32(uint32_t value) {
  reply_.push_back(Item{Kind::kUint32, value, {}});
}

}  // namespace quorin::test

// ---- the platform interface, as the library calls it ---------------------------------------

using quorin::test::PlatformDouble;

extern "C" {

int oncrpc_init(void) {
  PlatformDouble::Get().Record("oncrpc_init");
  return 1;
}

int oncrpc_task_start(void) {
  PlatformDouble::Get().Record("oncrpc_task_start");
  return 1;
}

OncRpcClient* rpc_clnt_lookup2(uint32_t program, uint32_t version, uint32_t flags) {
  PlatformDouble& platform = PlatformDouble::Get();
  // Another program or version gets null without using up an injected lookup failure.
  PlatformDouble::Client* client =
      program == quorin::test::kProgram && version == quorin::test::kVersion ? platform.Lookup()
                                                                             : nullptr;
  platform.Record("rpc_clnt_lookup2(" + std::to_string(program) + ", " + std::to_string(version) +
                  ", " + std::to_string(flags) + ")" + (client == nullptr ? " -> null" : ""));
  return client == nullptr ? nullptr : &client->base;
}

// The client is ignored: this frees every block handed out since the last free.
void oncrpcxdr_mem_free(OncRpcClient*) {
  PlatformDouble::Get().Record("oncrpcxdr_mem_free");
  PlatformDouble::Get().FreeDecodeMemory();
}

void* oncrpcxdr_mem_alloc(OncRpcClient*, uint32_t size) {
  return PlatformDouble::Get().AllocateDecodeMemory(size);
}

int oncrpc_xdr_call_msg_start(OncRpcClient*, uint32_t program, uint32_t version, uint32_t procedure,
                              const OncRpcAuth* credential, const OncRpcAuth* verifier) {
  // The empty credential is flavor 0 with a null body of length 0; a null pointer does not pass
  // for it.
  auto isNone = [](const OncRpcAuth* auth) {
    return auth != nullptr && auth->flavor == 0 && auth->body == nullptr && auth->length == 0;
  };
  // A wrong program or version is folded into the same flag. The call still starts, and the
  // mismatch shows only as "bad auth" in the transcript.
  const bool authIsNone = isNone(credential) && isNone(verifier) &&
                          program == quorin::test::kProgram && version == quorin::test::kVersion;
  return PlatformDouble::Get().StartCall(procedure, authIsNone) ? 1 : 0;
}

}  // extern "C"
