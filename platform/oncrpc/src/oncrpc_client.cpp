// The host ONC RPC client platform: one client per thread, each with its own connection to the
// service and its own decode memory, so that threads never share a stream and need no lock.
//
// Environment, looked at by every call (read again only when it changed):
//   QUORIN_SERVICE               unix:PATH | tcp:HOST:PORT | rpcbind | rpcbind:HOST
//                                (unset: unix:$XDG_RUNTIME_DIR/quorind.sock, or
//                                unix:/tmp/quorind-UID/quorind.sock without XDG_RUNTIME_DIR)
//   QUORIN_SERVICE_TIMEOUT_MS    how long one call may take, connecting, sending and waiting for
//                                its reply, its retries included (default 30000)
//   QUORIN_SERVICE_RETRY_MS      how long, in all, the retries of one call pause while the
//                                service cannot be reached, within that time (default 1000)
//   QUORIN_SERVICE_ALLOW_REMOTE  1: a TCP service on another host may be used
// A malformed value is told on standard error, once, and the default is used instead.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "decode_memory.h"
#include "environment.h"
#include "host_diagnostics.h"
#include "oncrpc.h"
#include "oncrpc_host.h"
#include "rpc_stream.h"
#include "service_address.h"

// Only the platform interface leaves the library.
#define ONCRPC_EXPORT __attribute__((visibility("default")))

namespace quorin::oncrpc {

namespace {

constexpr uint32_t kDefaultTimeoutMs = 30000;
constexpr uint32_t kDefaultRetryMs = 1000;
constexpr size_t kReceiveCapacity = size_t{64} * 1024;

// The pauses between the tries to reach the service double from a fifteenth of the retry budget,
// so that four of them spend it; each is cut to what is left of the budget and of the call's
// time. The budget is spent by time: the stubs' count of attempts plays no part.
constexpr unsigned kFirstPauseParts = 15;

constexpr char kServiceForms[] =
    "a service address (unix:PATH, tcp:HOST:PORT, rpcbind or rpcbind:HOST)";

void Pause(Milliseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000),
                static_cast<long>(duration.count() % 1000 * 1000000)};
  while (nanosleep(&left, &left) != 0) {
  }
}

// A child made by fork() inherits its parent's connections; two processes reading one stream
// would take each other's replies. The child counts a new generation and reconnects.
std::atomic<unsigned> forkGeneration{0};

void CountFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

unsigned CurrentForkGeneration() { return forkGeneration.load(std::memory_order_relaxed); }

// Before the first client exists, so that every client counts the forks after it was made.
void CountForksFromNowOn() {
  static const bool registered = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)registered;
}

bool AllowsRemoteOf(const char* text) {
  if (text != nullptr && !AllowsRemote(text) && std::string_view(text) != "0") {
    ReportMalformed(Variable::kAllowRemote, text, "0 or 1", "services on other hosts stay refused");
  }
  return AllowsRemote(text);
}

class Client : public OncRpcClient {
 public:
  Client();

  // Follows the environment: a changed address is resolved again. False when it cannot be.
  bool Configure(uint32_t program, uint32_t version);
  // False when the memory of its buffers could not be had.
  bool usable() const { return stream_.usable(); }
  RpcStream& stream() { return stream_; }
  DecodeMemory& decodeMemory() { return decodeMemory_; }
  int Bracket(int start);
  int StartCall(uint32_t program, uint32_t version, uint32_t procedure,
                const OncRpcAuth& credential, const OncRpcAuth& verifier);
  int SendCall(RpcReplyHeader* reply);
  int ReceiveUint32(uint32_t* value);
  int ReceiveBytes(void* bytes, uint32_t count);
  // Keeps why a result could not be received; 0, the receive's result.
  __attribute__((noinline)) int NoteReceiveFailure();
  const OncRpcHostDiagnosis& lastFailure() const { return lastFailure_; }
  void ClearFailure() { lastFailure_ = OncRpcHostDiagnosis{}; }

 private:
  // Applies what changed in the environment; true when the address has to be resolved again.
  bool ApplyEnvironment();
  bool Resolve(uint32_t program, uint32_t version);
  // Starts the time and the retry budget of a new call.
  void BeginCall();
  // Pauses before the next try to reach the service; false when the budget or the call's time
  // is spent.
  bool PauseBeforeRetry();
  void FollowRpcbind();
  int Answered(RpcReplyHeader* reply);
  // A call that went out but got no whole reply: the stubs take their error-reply path.
  int Unanswered(RpcReplyHeader* reply);
  // After a call that was not sent: whether to try it again now.
  bool TryAgain(bool wasConnected);
  // Keeps why the call failed for oncrpc_host_last_failure, with how long it waited.
  void NoteFailure(bool sent) {
    lastFailure_ = DiagnosisOf(stream_.lastFailure(), sent, timeout_,
                               std::chrono::duration_cast<Milliseconds>(Clock::now() - callStart_));
  }

  RpcStream stream_{kReceiveCapacity};
  DecodeMemory decodeMemory_;
  EnvironmentWatch environment_;
  AppliedValue service_;
  AppliedValue runtimeDir_;
  AppliedValue timeoutValue_;
  AppliedValue retryValue_;
  AppliedValue allowRemote_;
  std::optional<ServiceAddress> address_;
  uint32_t program_ = 0;
  uint32_t version_ = 0;
  Milliseconds timeout_{kDefaultTimeoutMs};
  Milliseconds retryBudget_{kDefaultRetryMs};
  unsigned forkGeneration_ = CurrentForkGeneration();
  bool serviceDown_ = false;  // the last call that gave up never reached the service
  // The call in the open bracket, which lasts over the stubs' attempts.
  bool bracketOpen_ = false;
  bool gaveUp_ = false;     // it could not reach the service and spent what it had
  bool callTimed_ = false;  // callStart_ and callDeadline_ hold its times
  Deadline callDeadline_;
  Clock::time_point callStart_;
  bool replyAccepted_ = true;  // the open reply said the procedure ran
  Milliseconds retryLeft_{0};
  Milliseconds nextPause_{0};
  Milliseconds firstPause_{kDefaultRetryMs / kFirstPauseParts};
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

bool Client::ApplyEnvironment() {
  const char* timeout = environment_.value(Variable::kTimeout);
  if (timeoutValue_.Update(timeout)) {
    timeout_ = MillisecondsOf(Variable::kTimeout, timeout, 1, kDefaultTimeoutMs,
                              "a number of milliseconds from 1 to 2147483647");
    stream_.SetTimeout(timeout_);
    stream_.Disconnect();  // the socket holds the old bounds
  }
  const char* retry = environment_.value(Variable::kRetry);
  if (retryValue_.Update(retry)) {
    retryBudget_ = MillisecondsOf(Variable::kRetry, retry, 0, kDefaultRetryMs,
                                  "a number of milliseconds from 0 to 2147483647");
    firstPause_ = retryBudget_ / kFirstPauseParts;
  }
  const char* allowRemote = environment_.value(Variable::kAllowRemote);
  if (allowRemote_.Update(allowRemote)) {
    stream_.SetPeerRule(PeerRule{true, AllowsRemoteOf(allowRemote)});
    stream_.Disconnect();  // its peer was let through by the old rule
  }
  const ServiceEnvironment where = ServiceEnvironmentOf(environment_.value(Variable::kService),
                                                        environment_.value(Variable::kRuntimeDir));
  const bool serviceChanged = service_.Update(where.service);
  return runtimeDir_.Update(where.runtimeDir) || serviceChanged;
}

bool Client::Resolve(uint32_t program, uint32_t version) {
  stream_.Disconnect();
  program_ = program;
  version_ = version;
  const ServiceEnvironment environment = ServiceEnvironmentOf(
      environment_.value(Variable::kService), environment_.value(Variable::kRuntimeDir));
  const std::string spec = ServiceSpec(environment);
  Resolution resolution = ResolveService(spec, program, version, timeout_);
  address_ = std::move(resolution.address);
  if (address_) {
    return true;
  }
  lastFailure_ = DiagnosisOf(resolution, spec);
  if (resolution.verdict == ONCRPC_HOST_MALFORMED && environment.service != nullptr) {
    ReportMalformed(Variable::kService, environment.service, kServiceForms,
                    "no RPC client can be had");
  }
  return false;
}

bool Client::Configure(uint32_t program, uint32_t version) {
  const unsigned generation = CurrentForkGeneration();
  if (generation != forkGeneration_) {
    forkGeneration_ = generation;
    stream_.Disconnect();  // closes only this process's copy of the parent's socket
  }
  const bool addressChanged = environment_.Refresh() && ApplyEnvironment();
  if (address_ && !addressChanged && program == program_ && version == version_) {
    return true;
  }
  return Resolve(program, version);
}

void Client::BeginCall() {
  gaveUp_ = false;
  callTimed_ = false;
  retryLeft_ = retryBudget_;
  nextPause_ = firstPause_;
}

int Client::Bracket(int start) {
  // A second start without an end is the retry of a call whose send failed: the same call.
  const bool retry = start != 0 && bracketOpen_;
  if (!retry) {
    BeginCall();
  }
  bracketOpen_ = start != 0;
  return 1;
}

int Client::StartCall(uint32_t program, uint32_t version, uint32_t procedure,
                      const OncRpcAuth& credential, const OncRpcAuth& verifier) {
  if (!bracketOpen_) {
    BeginCall();  // a call outside any bracket (quorin_RpcNull makes them) is a new one
  }
  return stream_.StartCall(program, version, procedure, credential, verifier);
}

bool Client::PauseBeforeRetry() {
  const Milliseconds callLeft =
      std::chrono::duration_cast<Milliseconds>(callDeadline_ - Clock::now());
  const Milliseconds pause =
      std::min({std::max(nextPause_, Milliseconds{1}), retryLeft_, callLeft});
  if (pause <= Milliseconds{0}) {
    return false;
  }
  Pause(pause);
  retryLeft_ -= pause;
  nextPause_ *= 2;
  return true;
}

void Client::FollowRpcbind() {
  if (address_->rpcbind.empty()) {
    return;
  }
  const Milliseconds callLeft =
      std::chrono::duration_cast<Milliseconds>(callDeadline_ - Clock::now());
  Resolution moved = AskRpcbind(address_->rpcbind, program_, version_,
                                std::max(std::min(timeout_, callLeft), Milliseconds{1}));
  if (moved.address) {
    address_->endpoints = std::move(moved.address->endpoints);
  }
}

int Client::Answered(RpcReplyHeader* reply) {
  serviceDown_ = false;
  replyAccepted_ =
      reply->replyStatus == ONCRPC_MSG_ACCEPTED && reply->acceptStatus == ONCRPC_SUCCESS;
  if (!replyAccepted_) {
    // A refusal of this user is a reply: the call is not sent again, and the refusal is what the
    // receives that then fail are told as.
    Failure rejected;
    rejected.endpoint = stream_.endpoint();
    const bool denied =
        reply->replyStatus == ONCRPC_MSG_DENIED && reply->rejectDetail == ONCRPC_AUTH_ERROR;
    rejected.kind = denied ? Failure::Kind::kDenied : Failure::Kind::kBadReply;
    rejected.error = denied ? static_cast<int>(reply->rejectInfo[0]) : 0;
    lastFailure_ = DiagnosisOf(rejected, true, timeout_, Milliseconds{0});
  }
  return 1;
}

int Client::SendCall(RpcReplyHeader* reply) {
  // A call that could not reach the service has spent its budget already: the stubs' further
  // attempts end at once.
  if (!address_ || gaveUp_) {
    return 0;
  }
  // The one clock read of an ordinary call; the epoch for "not known" on the later tries.
  Clock::time_point now{};
  if (!callTimed_) {
    now = Now();
    callStart_ = now;
    callDeadline_ = now + timeout_;  // one deadline for the whole call
    callTimed_ = true;
  }
  if (serviceDown_ && !stream_.IsConnected()) {
    FollowRpcbind();  // it may come back elsewhere
    now = Clock::time_point{};
  }
  for (;; now = Clock::time_point{}) {
    const bool wasConnected = stream_.IsConnected();
    switch (stream_.Call(address_->endpoints, callDeadline_, reply, now)) {
      case RpcStream::CallOutcome::kAnswered:
        return Answered(reply);
      case RpcStream::CallOutcome::kUnanswered:
        return Unanswered(reply);
      case RpcStream::CallOutcome::kNotSent:
        NoteFailure(false);
        break;
    }
    if (!TryAgain(wasConnected)) {
      return 0;
    }
  }
}

int Client::Unanswered(RpcReplyHeader* reply) {
  serviceDown_ = false;
  replyAccepted_ = true;
  NoteFailure(true);
  *reply = UnansweredReplyHeader();
  return 1;
}

bool Client::TryAgain(bool wasConnected) {
  // A connection that worked and then broke is reopened at once. A service that cannot be
  // reached is given time to come back, unless it was down already before this call, or the call
  // is one outside any bracket (quorin_RpcNull's): that one asks whether the service answers now,
  // and is told at once.
  if (wasConnected) {
    return true;
  }
  if (!bracketOpen_) {
    return false;
  }
  if (serviceDown_ || !PauseBeforeRetry()) {
    serviceDown_ = true;
    gaveUp_ = true;
    return false;
  }
  FollowRpcbind();  // it may have come back elsewhere
  return true;
}

int Client::ReceiveUint32(uint32_t* value) {
  if (stream_.GetUint32(value)) {
    return 1;
  }
  return NoteReceiveFailure();
}

int Client::ReceiveBytes(void* bytes, uint32_t count) {
  if (stream_.GetOpaque(bytes, count)) {
    return 1;
  }
  return NoteReceiveFailure();
}

int Client::NoteReceiveFailure() {
  // After a reply that said the procedure did not run, results are missing as a matter of
  // course: the reply's own account stays.
  if (replyAccepted_) {
    NoteFailure(true);
  }
  return 0;
}

// Every call looks its client up: a plain pointer in the initial-exec model makes that one load,
// with no guard and no call into the dynamic loader, at the price of a few bytes of the static TLS
// that glibc keeps for libraries loaded later. A thread's client goes with the thread, through a
// key whose destructor runs at its exit.
__attribute__((tls_model("initial-exec"))) thread_local Client* threadClient = nullptr;

void DestroyClient(void* client) {
  delete static_cast<Client*>(client);
  threadClient = nullptr;
}

Client* CreateClient() {
  static pthread_key_t key;
  static const bool keyed = pthread_key_create(&key, DestroyClient) == 0;
  CountForksFromNowOn();
  auto* client = new (std::nothrow) Client();
  if (client == nullptr || !client->usable() || !keyed || pthread_setspecific(key, client) != 0) {
    delete client;  // no memory for it: the call fails as one without a client
    return nullptr;
  }
  threadClient = client;
  return client;
}

}  // namespace

}  // namespace quorin::oncrpc

using quorin::oncrpc::Owner;

extern "C" {

ONCRPC_EXPORT int oncrpc_init(void) { return 1; }

ONCRPC_EXPORT int oncrpc_task_start(void) { return 1; }

ONCRPC_EXPORT OncRpcClient* rpc_clnt_lookup2(uint32_t program, uint32_t version,
                                             uint32_t /*flags*/) {
  quorin::oncrpc::Client* client = quorin::oncrpc::threadClient;
  if (client == nullptr && (client = quorin::oncrpc::CreateClient()) == nullptr) {
    return nullptr;
  }
  return client->Configure(program, version) ? client : nullptr;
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
  return Owner(client)->StartCall(program, version, procedure,
                                  credential != nullptr ? *credential : none,
                                  verifier != nullptr ? *verifier : none);
}

ONCRPC_EXPORT int oncrpc_host_last_failure(OncRpcHostDiagnosis* failure) {
  const OncRpcHostDiagnosis none{};
  const OncRpcHostDiagnosis& last =
      quorin::oncrpc::threadClient != nullptr ? quorin::oncrpc::threadClient->lastFailure() : none;
  if (failure != nullptr) {
    *failure = last;
  }
  return last.verdict;
}

ONCRPC_EXPORT void oncrpc_host_clear_failure(void) {
  if (quorin::oncrpc::threadClient != nullptr) {
    quorin::oncrpc::threadClient->ClearFailure();
  }
}

}  // extern "C"
