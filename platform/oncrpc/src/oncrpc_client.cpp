// The host ONC RPC client platform: one client per thread, each with its own connection to the
// service and its own decode memory, so that threads never share a stream and need no lock.
//
// Environment, read at lookup:
//   QUORIN_SERVICE             unix:PATH | tcp:HOST:PORT | rpcbind | rpcbind:HOST
//                              (unset: unix:$XDG_RUNTIME_DIR/quorind.sock, or
//                              unix:/tmp/quorind-UID/quorind.sock without XDG_RUNTIME_DIR)
//   QUORIN_SERVICE_TIMEOUT_MS  how long one call may wait for the service, connecting, sending and
//                              for its reply, retries included (default 30000)
//   QUORIN_SERVICE_RETRY_MS    how long, in all, the retries of one call pause while the service
//                              cannot be reached (default 1000)
//   QUORIN_SERVICE_ALLOW_REMOTE  1: a TCP service on another host may be used

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "host_diagnostics.h"
#include "oncrpc.h"
#include "oncrpc_host.h"
#include "rpc_stream.h"
#include "service_address.h"

// Only the platform interface leaves the library.
#define ONCRPC_EXPORT __attribute__((visibility("default")))

namespace quorin::oncrpc {

namespace {

constexpr char kTimeoutVariable[] = "QUORIN_SERVICE_TIMEOUT_MS";
constexpr char kRetryVariable[] = "QUORIN_SERVICE_RETRY_MS";
constexpr uint32_t kDefaultTimeoutMs = 30000;
constexpr uint32_t kDefaultRetryMs = 1000;
constexpr uint32_t kMaxMs = 0x7FFFFFFF;
constexpr size_t kReceiveCapacity = size_t{64} * 1024;

// The pauses before the retries of one call double: 1, 2, 4 and 8 fifteenths of the retry
// budget, so that the four retries of the library's stubs pause for the budget in all.
constexpr unsigned kPauseSteps = 4;
constexpr unsigned kPauseParts = (1u << kPauseSteps) - 1;

// An environment variable as it was when last looked at. Comparing does not allocate.
class EnvValue {
 public:
  bool Matches(const char* value) const { return value ? set_ && value_ == value : !set_; }
  void Assign(const char* value) {
    set_ = value != nullptr;
    value_ = set_ ? value : "";
  }

 private:
  bool set_ = false;
  std::string value_;
};

uint32_t ParseMs(const char* text, uint32_t fallback) {
  if (text == nullptr) {
    return fallback;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && value <= kMaxMs
             ? static_cast<uint32_t>(value)
             : fallback;
}

void Pause(Milliseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000),
                static_cast<long>(duration.count() % 1000 * 1000000)};
  while (nanosleep(&left, &left) != 0) {
  }
}

// Memory handed out while a reply is decoded. The first block is part of the client, so the
// lists of ordinary replies cost no allocation; larger demands are met from the heap.
class DecodeMemory {
 public:
  void* Allocate(uint32_t size) {
    // Rounding up must not wrap a 32-bit size_t into a block that reserves nothing.
    if (size_t{size} > SIZE_MAX - (kAlign - 1)) {
      return nullptr;
    }
    const size_t rounded = (size_t{size} + kAlign - 1) / kAlign * kAlign;
    if (rounded <= sizeof(inline_) - used_) {
      void* block = reinterpret_cast<std::byte*>(inline_.data()) + used_;
      used_ += rounded;
      return block;
    }
    std::unique_ptr<void, Deleter> block(std::malloc(rounded == 0 ? kAlign : rounded));
    if (block == nullptr) {
      return nullptr;
    }
    overflow_.push_back(std::move(block));
    return overflow_.back().get();
  }
  void Release() {
    used_ = 0;
    overflow_.clear();
  }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  struct Deleter {
    void operator()(void* block) const { std::free(block); }
  };
  std::array<std::max_align_t, size_t{20} * 1024 / sizeof(std::max_align_t)> inline_;
  size_t used_ = 0;
  std::vector<std::unique_ptr<void, Deleter>> overflow_;
};

// A child made by fork() inherits its parent's connections; two processes reading one stream
// would take each other's replies. The child counts a new generation and reconnects.
std::atomic<unsigned> forkGeneration{0};

void CountFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

unsigned CurrentForkGeneration() {
  static const bool registered = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)registered;
  return forkGeneration.load(std::memory_order_relaxed);
}

class Client : public OncRpcClient {
 public:
  Client();

  // Follows the environment: a changed address is resolved again. False when it cannot be.
  bool Configure(uint32_t program, uint32_t version);
  RpcStream& stream() { return stream_; }
  DecodeMemory& decodeMemory() { return decodeMemory_; }
  int Bracket(int start);
  int SendCall(RpcReplyHeader* reply);
  int ReceiveUint32(uint32_t* value);
  int ReceiveBytes(void* bytes, uint32_t count);
  const OncRpcHostDiagnosis& lastFailure() const { return lastFailure_; }
  void ClearFailure() { lastFailure_ = OncRpcHostDiagnosis{}; }

 private:
  void FollowTimeouts();
  void FollowPeerRule();
  void PauseBeforeRetry();
  void FollowRpcbind();
  // Keeps why the call failed for oncrpc_host_last_failure.
  void NoteFailure(bool sent) { lastFailure_ = DiagnosisOf(stream_.lastFailure(), sent, timeout_); }

  RpcStream stream_{kReceiveCapacity};
  DecodeMemory decodeMemory_;
  EnvValue serviceEnv_;
  EnvValue runtimeDirEnv_;
  EnvValue timeoutEnv_;
  EnvValue retryEnv_;
  EnvValue allowRemoteEnv_;
  std::optional<ServiceAddress> address_;
  uint32_t program_ = 0;
  uint32_t version_ = 0;
  Milliseconds timeout_{kDefaultTimeoutMs};
  Milliseconds retryBudget_{kDefaultRetryMs};
  bool bracketOpen_ = false;
  unsigned pauses_ = 0;  // pauses made in the open bracket
  bool lastCallFailedToConnect_ = false;
  bool serviceDown_ = false;  // the last call that gave up never reached the service
  std::optional<Deadline> callDeadline_;
  unsigned forkGeneration_ = CurrentForkGeneration();
  OncRpcHostDiagnosis lastFailure_{};
};

// The reply header of a call that went out but got no whole reply in time: the stubs take their
// error-reply path, and the call is never sent again, since the service may have run it.
RpcReplyHeader UnansweredReplyHeader() {
  RpcReplyHeader reply{};
  reply.replyStatus = ONCRPC_MSG_DENIED;
  reply.rejectDetail = ONCRPC_NO_REPLY;
  return reply;
}

Client* Owner(OncRpcClient* client) { return static_cast<Client*>(client); }

int CallBracket(OncRpcClient* client, int start) { return Owner(client)->Bracket(start); }
int FinishReply(OncRpcClient* client) { return Owner(client)->stream().FinishReply(); }
int SendCall(OncRpcClient* client, RpcReplyHeader* reply) { return Owner(client)->SendCall(reply); }
int SendUint8(OncRpcClient* client, const uint8_t* value) {
  return value != nullptr && Owner(client)->stream().PutUint32(*value);
}
int SendUint32(OncRpcClient* client, const uint32_t* value) {
  return value != nullptr && Owner(client)->stream().PutUint32(*value);
}
int SendBytes(OncRpcClient* client, const void* bytes, uint32_t count) {
  return Owner(client)->stream().PutOpaque(bytes, count);
}
int RecvUint32(OncRpcClient* client, uint32_t* value) {
  return value != nullptr && Owner(client)->ReceiveUint32(value);
}
int RecvBytes(OncRpcClient* client, void* bytes, uint32_t count) {
  return Owner(client)->ReceiveBytes(bytes, count);
}

constexpr OncRpcStreamOps kStreamOps = {CallBracket, FinishReply, SendCall,   SendUint8,
                                        SendUint32,  SendBytes,   RecvUint32, RecvBytes};

Client::Client() : OncRpcClient{&kStreamOps} {}

void Client::FollowTimeouts() {
  const char* timeout = NonEmptyEnv(kTimeoutVariable);
  if (!timeoutEnv_.Matches(timeout)) {
    timeoutEnv_.Assign(timeout);
    const uint32_t ms = ParseMs(timeout, kDefaultTimeoutMs);
    timeout_ = Milliseconds{ms == 0 ? kDefaultTimeoutMs : ms};
    stream_.SetTimeout(timeout_);
    stream_.Disconnect();  // the socket holds the old bounds
  }
  const char* retry = NonEmptyEnv(kRetryVariable);
  if (!retryEnv_.Matches(retry)) {
    retryEnv_.Assign(retry);
    retryBudget_ = Milliseconds{ParseMs(retry, kDefaultRetryMs)};
  }
}

void Client::FollowPeerRule() {
  const char* allowRemote = NonEmptyEnv(kAllowRemoteVariable);
  if (!allowRemoteEnv_.Matches(allowRemote)) {
    allowRemoteEnv_.Assign(allowRemote);
    stream_.SetPeerRule(PeerRule{true, AllowsRemote(allowRemote)});
    stream_.Disconnect();  // its peer was let through by the old rule
  }
}

bool Client::Configure(uint32_t program, uint32_t version) {
  const unsigned generation = CurrentForkGeneration();
  if (generation != forkGeneration_) {
    forkGeneration_ = generation;
    stream_.Disconnect();  // closes only this process's copy of the parent's socket
  }
  FollowTimeouts();
  FollowPeerRule();
  const ServiceEnvironment environment = ReadServiceEnvironment();
  if (address_ && program == program_ && version == version_ &&
      serviceEnv_.Matches(environment.service) && runtimeDirEnv_.Matches(environment.runtimeDir)) {
    return true;
  }
  stream_.Disconnect();
  serviceEnv_.Assign(environment.service);
  runtimeDirEnv_.Assign(environment.runtimeDir);
  program_ = program;
  version_ = version;
  const std::string spec = ServiceSpec(environment);
  Resolution resolution = ResolveService(spec, program, version, timeout_);
  address_ = std::move(resolution.address);
  if (!address_) {
    lastFailure_ = DiagnosisOf(resolution, spec);
  }
  return address_.has_value();
}

int Client::Bracket(int start) {
  // A second start without an end is the retry of a call whose send failed.
  const bool retry = start != 0 && bracketOpen_;
  if (start == 0 && bracketOpen_ && lastCallFailedToConnect_) {
    // The stub gave up on a service that could not be reached in the whole retry budget: the
    // next calls try it once, without pausing, until it answers again.
    serviceDown_ = true;
  }
  if (!retry) {
    pauses_ = 0;
    lastCallFailedToConnect_ = false;
    callDeadline_.reset();
  }
  bracketOpen_ = start != 0;
  return 1;
}

void Client::PauseBeforeRetry() {
  const unsigned step = pauses_ < kPauseSteps ? pauses_ : kPauseSteps - 1;
  ++pauses_;
  Pause(retryBudget_ * (1u << step) / kPauseParts);
}

void Client::FollowRpcbind() {
  if (address_->rpcbind.empty()) {
    return;
  }
  Resolution moved = AskRpcbind(address_->rpcbind, program_, version_, timeout_);
  if (moved.address) {
    address_->endpoints = std::move(moved.address->endpoints);
  }
}

int Client::SendCall(RpcReplyHeader* reply) {
  if (!address_) {
    return 0;
  }
  // One deadline for the whole call, its retries included.
  if (!callDeadline_) {
    callDeadline_ = Clock::now() + timeout_;
  }
  const bool connected = stream_.IsConnected();
  if (!connected && lastCallFailedToConnect_) {
    // A connection that worked and then broke is reopened at once; a service that cannot be
    // reached is given time to come back, unless it was already down before this call.
    if (serviceDown_) {
      return 0;
    }
    PauseBeforeRetry();
    FollowRpcbind();  // it may have come back elsewhere
  } else if (!connected && serviceDown_) {
    FollowRpcbind();
  }
  switch (stream_.Call(address_->endpoints, *callDeadline_, reply)) {
    case RpcStream::CallOutcome::kAnswered:
      serviceDown_ = false;
      if (reply->replyStatus != ONCRPC_MSG_ACCEPTED || reply->acceptStatus != ONCRPC_SUCCESS) {
        Failure rejected;
        rejected.kind = Failure::Kind::kBadReply;
        lastFailure_ = DiagnosisOf(rejected, true, timeout_);
      }
      return 1;
    case RpcStream::CallOutcome::kUnanswered:
      serviceDown_ = false;
      NoteFailure(true);
      *reply = UnansweredReplyHeader();
      return 1;
    case RpcStream::CallOutcome::kNotSent:
      break;
  }
  NoteFailure(false);
  lastCallFailedToConnect_ = !connected;
  return 0;
}

int Client::ReceiveUint32(uint32_t* value) {
  if (stream_.GetUint32(value)) {
    return 1;
  }
  NoteFailure(true);
  return 0;
}

int Client::ReceiveBytes(void* bytes, uint32_t count) {
  if (stream_.GetOpaque(bytes, count)) {
    return 1;
  }
  NoteFailure(true);
  return 0;
}

thread_local std::unique_ptr<Client> threadClient;

}  // namespace

}  // namespace quorin::oncrpc

using quorin::oncrpc::Owner;

extern "C" {

ONCRPC_EXPORT int oncrpc_init(void) { return 1; }

ONCRPC_EXPORT int oncrpc_host_last_failure(OncRpcHostDiagnosis* failure) {
  const OncRpcHostDiagnosis none{};
  const OncRpcHostDiagnosis& last =
      quorin::oncrpc::threadClient ? quorin::oncrpc::threadClient->lastFailure() : none;
  if (failure != nullptr) {
    *failure = last;
  }
  return last.verdict;
}

ONCRPC_EXPORT void oncrpc_host_clear_failure(void) {
  if (quorin::oncrpc::threadClient) {
    quorin::oncrpc::threadClient->ClearFailure();
  }
}

ONCRPC_EXPORT int oncrpc_task_start(void) { return 1; }

ONCRPC_EXPORT OncRpcClient* rpc_clnt_lookup2(uint32_t program, uint32_t version,
                                             uint32_t /*flags*/) {
  if (!quorin::oncrpc::threadClient) {
    quorin::oncrpc::threadClient = std::make_unique<quorin::oncrpc::Client>();
  }
  return quorin::oncrpc::threadClient->Configure(program, version)
             ? quorin::oncrpc::threadClient.get()
             : nullptr;
}

ONCRPC_EXPORT void oncrpcxdr_mem_free(OncRpcClient* client) {
  Owner(client)->decodeMemory().Release();
}

ONCRPC_EXPORT void* oncrpcxdr_mem_alloc(OncRpcClient* client, uint32_t size) {
  return Owner(client)->decodeMemory().Allocate(size);
}

ONCRPC_EXPORT int oncrpc_xdr_call_msg_start(OncRpcClient* client, uint32_t program,
                                            uint32_t version, uint32_t procedure,
                                            const OncRpcAuth* credential,
                                            const OncRpcAuth* verifier) {
  const OncRpcAuth none{};
  return Owner(client)->stream().StartCall(program, version, procedure,
                                           credential != nullptr ? *credential : none,
                                           verifier != nullptr ? *verifier : none);
}

}  // extern "C"
