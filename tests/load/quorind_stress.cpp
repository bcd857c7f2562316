// Stress and attack runs against a quorind of one's choice, each beside a probe that makes a null
// call every 50 ms on a connection of its own and reports its slowest answer. What each run
// measures is printed as one line; nothing here passes or fails, so that the same runs measure
// an older quorind and this one alike.
//
//   quorind_stress [--quorind PATH] [--seconds S] CASE...
//
// Cases: long-commands, long-pipelined, dsa-key, zero-fragments, long-names, long-parameters,
// hog, flood, churn, session-theft, big-read, fair-derivations (root beside 2 users x 60
// connections of derivations), fair-connections (root beside 4 users x 300 connections, 1024
// descriptors), clients (1, 2, 4, 8 and 16 clients: calls/s and p99),
// one-client (the same for 1 client only: run it under strace -ff to count quorind's system calls
// per call). hog, flood, session-theft and the fair- cases need root, to run the other users'
// clients as other uid.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_keys.h"
#include "other_user.h"
#include "quorin_protocol.h"
#include "quorind_fixture.h"
#include "scripted_peer.h"
#include "wire_bytes.h"

namespace quorind::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorin::test::Request;
using quorin::test::Response;
using Milliseconds = std::chrono::milliseconds;

// Goes into each Derivation() request and makes one such command long enough for the probe to
// notice if others have to wait for it.
constexpr uint32_t kDerivationIterations = 1'000'000;
// Words in a reply from Call() before its first result. A buffer handle is thus word 5, and a
// reply of exactly 5 words carries no result.
constexpr size_t kReplyHeaderWords = 5;

// Main and MakeState fill this in before the first case runs; the cases get it as const.
struct Settings {
  std::filesystem::path quorind;
  std::filesystem::path state;  // made by the first start, copied for every run after it
  std::chrono::seconds clientSeconds{3};
};

Milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
}

// The probe, in a thread of its own for the length of a run.
class Probe {
 public:
  explicit Probe(const std::filesystem::path& socket) : thread_([this, socket] { Run(socket); }) {}
  ~Probe() { Stop(); }
  // Joins before reading worst_, which is a plain value written by the thread. A second call, such
  // as the destructor's, finds nothing to join. The wait can last as long as the null call in
  // flight, at most its 120 s.
  Milliseconds Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    return worst_;
  }

 private:
  void Run(const std::filesystem::path& socket) {
    // Without a connection the loop is skipped and the worst time stays 0.
    auto peer = ScriptedPeer::OverUnix(socket);
    while (peer != nullptr && !stop_) {
      const auto sent = Clock::now();
      const bool answered = !peer->Call(QUORIN_RPC_PROC_NULL, {}, 120s).empty();
      // Recorded before the answer is looked at, so a call that ends in a timeout or a closed
      // connection counts too. Answers after 2, 900 and 3 ms give 900.
      worst_ = std::max(worst_, Since(sent));
      if (!answered) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Members are initialised in this order, so thread_ has to stay last: its thread uses stop_ and
  // worst_ as soon as it starts.
  std::atomic<bool> stop_{false};
  Milliseconds worst_{0};
  std::thread thread_;
};

// Finds the line that begins with the field's name, colon included. For "VmRSS:   5120 kB" atol
// skips the blanks, stops at the unit and gives 5120, which RssMib turns into 5. The -1 for a
// missing line or process becomes 0 in that division.
long StatusKib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::atol(line.c_str() + std::strlen(field));
    }
  }
  return -1;
}
long RssMib(pid_t pid) { return StatusKib(pid, "VmRSS:") / 1024; }
// The kernel keeps this high-water mark, so a peak still shows after the memory has been given
// back.
long PeakRssMib(pid_t pid) { return StatusKib(pid, "VmHWM:") / 1024; }

// Gives a case a quorind of its own, started from the state that MakeState prepared. On failure
// the reason goes to stderr and the result is null, on which the cases return without printing a
// measurement.
std::unique_ptr<QuorindProcess> StartQuorind(const Settings& settings,
                                             std::vector<std::string> arguments = {}) {
  QuorindOptions options;
  options.executable = settings.quorind;
  options.stateTemplate = settings.state;
  options.arguments = std::move(arguments);
  auto quorind = std::make_unique<QuorindProcess>(options);
  if (!quorind->Start()) {
    std::fprintf(stderr, "quorind did not start: %s\n", quorind->error().c_str());
    return nullptr;
  }
  return quorind;
}

// Returns 0 for a refused command, which callers take as having no session. The response is parsed
// only after a status of 0.
uint32_t OpenSession(ScriptedPeer& peer) {
  const ScriptedPeer::Answer opened = peer.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0));
  return opened.status == 0 ? Response(opened.response).U32() : 0;
}

// The request for QUORIN_COMMAND_INIT_APP_UNIQUE_KEY. Its fields are written in the order of the
// wire format, so they can't be rearranged.
Bytes Derivation(uint32_t session) {
  return Request().U32(session).Bs("k").Bs("app").U32(kDerivationIterations).Bs("info").bytes();
}

// Four connections with a session each run two derivations one after the other, so up to four are
// under way at once while the probe asks for null calls. The answers to the derivations are not
// looked at; the result is the probe's worst time and the length of the run.
void LongCommands(const Settings& settings) {
  auto quorind = StartQuorind(settings);
  if (!quorind) {
    return;
  }
  const auto started = Clock::now();
  // Started before the clients, so that the first derivations already fall within its
  // measurements.
  Probe probe(quorind->socketPath());
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      auto peer = ScriptedPeer::OverUnix(quorind->socketPath());
      // A client without a connection or session skips its rounds and adds no load, but the line
      // is printed all the same.
      const uint32_t session = peer ? OpenSession(*peer) : 0;
      for (int round = 0; session != 0 && round < 2; ++round) {
        peer->Run(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY, Derivation(session), 1024, 120s);
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  std::printf("long-commands (4 clients x 2 derivations): probe worst %lld ms, took %lld ms\n",
              static_cast<long long>(probe.Stop().count()),
              static_cast<long long>(Since(started).count()));
}

// One client sends 8 derivations at once on one request buffer and waits for the 8 answers.
void LongPipelined(const Settings& settings) {
  auto quorind = StartQuorind(settings);
  auto peer = quorind ? ScriptedPeer::OverUnix(quorind->socketPath()) : nullptr;
  const uint32_t session = peer ? OpenSession(*peer) : 0;
  if (session == 0) {
    return;
  }
  const Bytes request = Derivation(session);
  // The request is written once into a buffer, and the eight calls below refer to it by handle. A
  // reply without a result leaves the handle at 0.
  const Words allocated =
      peer->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {static_cast<uint32_t>(request.size())});
  const uint32_t handle = allocated.size() > kReplyHeaderWords ? allocated[kReplyHeaderWords] : 0;
  const Words header = CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE,
                                   {handle, static_cast<uint32_t>(request.size()), 0}, 2);
  // XDR fills opaque data up to a multiple of four bytes. A request of 41 bytes gets 3 zeros; for
  // one of 40 the inner term is 4, and the outer modulo turns that into 0.
  const Bytes padding((4 - request.size() % 4) % 4, 0);
  peer->Send(Record(quorin::test::Concat({Wire(header), request, padding})));
  // Takes the reply to the write off the connection. Left there, it would be counted below as the
  // first of the eight answers.
  peer->Reply();
  const auto started = Clock::now();
  Probe probe(quorind->socketPath());
  Bytes calls;
  // The eight calls, with xids 10 to 17, are joined and sent in one go, so that they queue up at
  // quorind instead of each waiting for the answer before it.
  for (uint32_t xid = 10; xid < 18; ++xid) {
    calls = quorin::test::Concat(
        {calls, Record(CallMessage(QUORIN_RPC_PROC_CALL,
                                   {handle, QUORIN_COMMAND_INIT_APP_UNIQUE_KEY}, xid))});
  }
  peer->Send(calls);
  int answered = 0;
  // Counts replies without looking at their contents, and stops at the first one that is missing
  // after 120 s.
  while (answered < 8 && !peer->Reply(120s).empty()) {
    ++answered;
  }
  std::printf(
      "long-pipelined (1 client, 8 derivations): probe worst %lld ms, %d answered in "
      "%lld ms\n",
      static_cast<long long>(probe.Stop().count()), answered,
      static_cast<long long>(Since(started).count()));
}

// Hands a DSA key to the command for RSA keys and measures how long quorind takes to answer, and
// how long the probe has to wait meanwhile. The status is printed as it came, whether the key was
// taken or refused.
void DsaKey(const Settings& settings) {
  auto quorind = StartQuorind(settings);
  auto peer = quorind ? ScriptedPeer::OverUnix(quorind->socketPath()) : nullptr;
  const uint32_t session = peer ? OpenSession(*peer) : 0;
  if (session == 0) {
    return;
  }
  const Bytes key = CraftedDsaKeyDer(3400);
  Probe probe(quorind->socketPath());
  const auto started = Clock::now();
  const ScriptedPeer::Answer answer =
      peer->Run(QUORIN_COMMAND_INIT_RSA_KEY, Request().U32(session).Bs("k").Bs(key), 1024, 300s);
  // Taken before probe.Stop(), which may wait for a null call still in flight and would lengthen
  // the time.
  const Milliseconds took = Since(started);
  std::printf("dsa-key (%zu bytes of DER): status %u after %lld ms, probe worst %lld ms\n",
              key.size(), answer.status, static_cast<long long>(took.count()),
              static_cast<long long>(probe.Stop().count()));
}

// Record marks of empty fragments that never end their record, 512 MiB of them.
void ZeroFragments(const Settings& settings) {
  auto quorind = StartQuorind(settings);
  auto peer = quorind ? ScriptedPeer::OverUnix(quorind->socketPath()) : nullptr;
  if (!peer) {
    return;
  }
  // A record mark is four bytes: the top bit says whether the fragment is the last, the other 31
  // give its length. Zeros therefore mean an empty fragment with more to come, and each MiB holds
  // 262144 of them.
  const Bytes marks(1 << 20, 0);
  size_t sent = 0;
  // Ends early when a send fails, so fewer than 512 MiB in the output means the connection broke
  // off on the way.
  while (sent < 512 && peer->Send(marks)) {
    ++sent;
  }
  const bool closed = peer->ClosedByServer(2s);
  std::printf("zero-fragments: %zu MiB sent, connection %s, quorind %s, peak RSS %ld MiB\n", sent,
              closed ? "closed" : "open", ::kill(quorind->pid(), 0) == 0 ? "alive" : "gone",
              PeakRssMib(quorind->pid()));
}

// 40 commands whose one name-like field is nearly the largest buffer; RSS growth after the
// client left.
void LongFields(const Settings& settings, bool names) {
  auto quorind = StartQuorind(settings);
  if (!quorind) {
    return;
  }
  // Read before the client connects, as the baseline for the reading after it has left.
  const long before = RssMib(quorind->pid());
  int refused = 0;
  {
    auto peer = ScriptedPeer::OverUnix(quorind->socketPath());
    const Bytes key(16, 0xA5);
    // The names go into one session, the parameters into a session each.
    uint32_t session = peer ? OpenSession(*peer) : 0;
    for (int i = 0; session != 0 && i < 40; ++i) {
      // 16 MiB less 64 bytes is 16777152, which leaves room for the session, the lengths and the
      // 16-byte key within 16 MiB. The fill value changes with i, so the names differ and don't
      // replace one another.
      const Bytes field = quorin::test::Filled((16u << 20) - 64, static_cast<uint8_t>(i));
      const ScriptedPeer::Answer answer =
          names ? peer->Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs(field).Bs(key),
                            1u << 20, 60s)
                : peer->Run(QUORIN_COMMAND_SET_ENCODING_PARAMETER, Request().U32(session).Bs(field),
                            1u << 20, 60s);
      refused += answer.status != 0 ? 1 : 0;
      // The old session is not closed, so the parameters pile up in sessions that stay open until
      // the connection ends with this block. If no new session can be opened the loop stops, and
      // fewer than 40 commands were sent.
      session = names ? session : OpenSession(*peer);
    }
  }
  // Gives quorind time to notice the closed connection and release what it held before memory is
  // read again.
  std::this_thread::sleep_for(1s);
  std::printf("long-%s (40 of 16 MiB): %d refused, RSS %ld -> %ld MiB after the client left\n",
              names ? "names" : "parameters", refused, before, RssMib(quorind->pid()));
}

// quorind served to a second user too: its socket in a folder that user can enter.
std::unique_ptr<QuorindProcess> StartSharedQuorind(const Settings& settings,
                                                   const rlimit* descriptors = nullptr,
                                                   const std::vector<uid_t>& users = {
                                                       quorin::test::kOtherUid}) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (descriptors != nullptr) {
    const rlimit lowered{descriptors->rlim_cur, descriptors->rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);  // quorind inherits it
  }
  QuorindOptions options;
  options.executable = settings.quorind;
  options.stateTemplate = settings.state;
  for (const uid_t user : users) {
    options.arguments.insert(options.arguments.end(), {"--allow-uid", std::to_string(user)});
  }
  auto quorind = std::make_unique<QuorindProcess>(options);
  ::chmod(quorind->folder().c_str(), 0711);
  const bool started = quorind->Start();
  ::setrlimit(RLIMIT_NOFILE, &own);
  return started ? std::move(quorind) : nullptr;
}

// As the second user: 0 when a fresh client's call is answered (a 1 MiB buffer, or a null call).
int SecondUserIsServed(const std::filesystem::path& socket, bool allocate) {
  // The connection is opened inside the callback, so that it is made under the second user's uid
  // and not under root's.
  return quorin::test::RunAsUser(quorin::test::kOtherUid, [&] {
    auto peer = ScriptedPeer::OverUnix(socket);
    if (!peer) {
      return 1;
    }
    const Words reply = allocate ? peer->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {1u << 20}, 5s)
                                 : peer->Call(QUORIN_RPC_PROC_NULL, {}, 5s);
    if (reply.size() < kReplyHeaderWords) {
      return 2;
    }
    // A reply with its header is enough for a null call. An allocation also needs a handle other
    // than 0; without one the code is 3, the service having answered but given no buffer.
    return allocate && (reply.size() <= kReplyHeaderWords || reply[kReplyHeaderWords] == 0) ? 3 : 0;
  });
}

// Names the codes of SecondUserIsServed. A code outside 0 to 3 didn't come from its checks, so it
// is put down to the change of user.
const char* Outcome(int code) {
  switch (code) {
    case 0:
      return "served";
    case 1:
      return "not connected";
    case 2:
      return "no answer";
    case 3:
      return "refused";
    default:
      return "could not run as the second user";
  }
}

// One user's 4 connections take as much of the buffer budget as each may, and keep touching it.
void Hog(const Settings& settings) {
  auto quorind = StartSharedQuorind(settings);
  if (!quorind) {
    return;
  }
  std::vector<std::unique_ptr<ScriptedPeer>> hogs;
  std::vector<std::vector<uint32_t>> held(4);
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(ScriptedPeer::OverUnix(quorind->socketPath()));
    // There is no count here: quorind's own refusal, a missing or zero handle, ends the loop. The
    // buffers are 1 MiB each, so their number is also the MiB held.
    for (;;) {
      const Words reply = hogs.back()->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {1u << 20});
      if (reply.size() <= kReplyHeaderWords || reply[kReplyHeaderWords] == 0) {
        break;
      }
      held[i].push_back(reply[kReplyHeaderWords]);
    }
  }
  size_t buffers = 0;
  for (int i = 0; i < 4; ++i) {
    buffers += held[i].size();
    // Handles are used on the connection that got them, hence held[i] beside hogs[i]. The
    // connections stay open until the function returns, so the buffers are still held when the
    // second user asks for one.
    for (const uint32_t handle : held[i]) {
      hogs[i]->Call(QUORIN_RPC_PROC_BUFFER_READ, {handle, 4, 0});
    }
  }
  std::printf("hog (4 connections of one user, %zu MiB held): another user's 1 MiB buffer %s\n",
              buffers, Outcome(SecondUserIsServed(quorind->socketPath(), true)));
}

// One user opens 3000 connections, each making a call; quorind runs with 1024 descriptors, the
// common default soft limit.
void Flood(const Settings& settings) {
  const rlimit descriptors{1024, RLIM_INFINITY};
  auto quorind = StartSharedQuorind(settings, &descriptors);
  if (!quorind) {
    return;
  }
  std::vector<std::unique_ptr<ScriptedPeer>> flood;
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    auto peer = ScriptedPeer::OverUnix(quorind->socketPath());
    if (peer && !peer->Call(QUORIN_RPC_PROC_NULL, {}, 200ms).empty()) {
      ++answered;
    }
    if (peer) {
      flood.push_back(std::move(peer));
    }
  }
  std::printf(
      "flood (3000 connections of one user, %d answered, quorind %s): another user's "
      "client %s\n",
      answered, ::kill(quorind->pid(), 0) == 0 ? "alive" : "gone",
      Outcome(SecondUserIsServed(quorind->socketPath(), false)));
}

// Root's session identifier in the hands of the second user: the statuses of planting a key in
// it, exporting root's key and reading the device ids through it, and root's own use after.
void SessionTheft(const Settings& settings) {
  auto quorind = StartSharedQuorind(settings);
  auto root = quorind ? ScriptedPeer::OverUnix(quorind->socketPath()) : nullptr;
  const uint32_t session = root ? OpenSession(*root) : 0;
  if (session == 0) {
    return;
  }
  root->Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(Bytes(16, 7)));
  // The order matters: the first attempt plants "kek", and the second asks for root's "k"
  // encrypted under it. The second can't get the key through "kek" unless the first went through.
  const std::pair<uint32_t, Bytes> attempts[] = {
      {QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("kek").Bs(Bytes(16, 9)).bytes()},
      {QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
       Request().U32(session).Bs("k").Bs("kek").Bs(Bytes(12, 1)).bytes()},
      {QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session).bytes()},
  };
  std::string statuses;
  for (const auto& [command, request] : attempts) {
    // Each attempt uses a fresh connection of the second user, so root's session number is all it
    // shares with root. 124 stands for no connection.
    const int status = quorin::test::RunAsUser(quorin::test::kOtherUid, [&] {
      auto peer = ScriptedPeer::OverUnix(quorind->socketPath());
      return peer ? static_cast<int>(peer->Run(command, request).status) : 124;
    });
    statuses += " " + std::to_string(command) + ":" + std::to_string(status);
  }
  // Exports "k" under itself, so this check doesn't depend on whether "kek" was planted.
  const uint32_t own = root->Run(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
                                 Request().U32(session).Bs("k").Bs("k").Bs(Bytes(12, 1)))
                           .status;
  std::printf(
      "session-theft (uid %u with root's session), command:status%s; root's own export: "
      "%u\n",
      quorin::test::kOtherUid, statuses.c_str(), own);
}

// Hostile users' load in processes of their own, running as each user until Stop.
class HostileUsers {
 public:
  // body runs as each user in a child of its own until that child is killed.
  HostileUsers(const std::vector<uid_t>& users, const std::function<void()>& body) {
    for (const uid_t user : users) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::_exit(quorin::test::BecomeUser(user) ? (body(), 0) : 125);
      }
      children_.push_back(child);
    }
  }
  ~HostileUsers() {
    for (const pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> children_;
};

const std::vector<uid_t> kHostileUsers = {12345, 12346, 12347, 12348};

// Root's fresh client beside the hostile load: connect, a buffer, a session and a device-ID
// call, timed as one; then a device-ID call every 50 ms on it, whose median it reports.
void MeasureRoot(const std::filesystem::path& socket, const char* name) {
  const auto started = Clock::now();
  auto peer = ScriptedPeer::OverUnix(socket);
  const Words allocated = peer ? peer->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {64}, 30s) : Words{};
  const uint32_t session = peer && allocated.size() > kReplyHeaderWords ? OpenSession(*peer) : 0;
  const bool called =
      session != 0 &&
      peer->Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session), 1024, 30s).status == 0;
  const Milliseconds first = Since(started);
  std::vector<double> latencies;
  for (int i = 0; called && i < 60; ++i) {
    const auto sent = Clock::now();
    if (peer->Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session), 1024, 30s).status != 0) {
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(50ms);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "%s: root's fresh client %s in %lld ms (alloc, session, call); device-ID calls every "
      "50 ms: median %.1f ms, worst %.1f ms (%zu calls)\n",
      name, called ? "served" : "NOT served", static_cast<long long>(first.count()),
      latencies.empty() ? 0.0 : latencies[latencies.size() / 2],
      latencies.empty() ? 0.0 : latencies.back(), latencies.size());
}

// Two users, 60 connections each, running 1,000,000-iteration derivations one after another.
void FairDerivations(const Settings& settings) {
  auto quorind = StartSharedQuorind(settings, nullptr, kHostileUsers);
  if (!quorind) {
    return;
  }
  const std::filesystem::path socket = quorind->socketPath();
  HostileUsers hostile({kHostileUsers[0], kHostileUsers[1]}, [&] {
    std::vector<std::thread> connections;
    for (int i = 0; i < 60; ++i) {
      connections.emplace_back([&] {
        auto peer = ScriptedPeer::OverUnix(socket);
        const uint32_t session = peer ? OpenSession(*peer) : 0;
        while (session != 0) {
          peer->Run(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY, Derivation(session), 1024, 300s);
        }
      });
    }
    for (std::thread& connection : connections) {
      connection.join();
    }
  });
  std::this_thread::sleep_for(3s);  // every connection at its derivations
  MeasureRoot(socket, "fair-derivations (2 users x 60 connections of derivations)");
}

// Four users, 300 connections each, under a descriptor limit of 1024 (hard and soft).
void FairConnections(const Settings& settings) {
  const rlimit descriptors{1024, 1024};
  auto quorind = StartSharedQuorind(settings, &descriptors, kHostileUsers);
  if (!quorind) {
    return;
  }
  const std::filesystem::path socket = quorind->socketPath();
  HostileUsers hostile(kHostileUsers, [&] {
    std::vector<std::unique_ptr<ScriptedPeer>> held;
    for (int i = 0; i < 300; ++i) {
      auto peer = ScriptedPeer::OverUnix(socket);
      if (peer && !peer->Call(QUORIN_RPC_PROC_NULL, {}, 1s).empty()) {
        held.push_back(std::move(peer));
      }
    }
    for (;;) {  // held open, each touched now and then against the idle timeout
      for (auto& peer : held) {
        peer->Call(QUORIN_RPC_PROC_NULL, {}, 1s);
      }
      std::this_thread::sleep_for(10s);
    }
  });
  std::this_thread::sleep_for(5s);  // every connection made
  MeasureRoot(socket, "fair-connections (4 users x 300 connections, 1024 descriptors)");
}

void Churn(const Settings& settings) {
  auto quorind = StartQuorind(settings);
  if (!quorind) {
    return;
  }
  { ScriptedPeer(quorind->socketPath()).Call(QUORIN_RPC_PROC_NULL, {}); }
  // Read after one call has been answered, so that what quorind sets up for its first client is
  // already in the baseline.
  const long before = RssMib(quorind->pid());
  {
    // Holds the connections open together until the block ends, then closes them. A failed
    // connection stays in the list as null and makes no call.
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int i = 0; i < 1000; ++i) {
      peers.push_back(ScriptedPeer::OverUnix(quorind->socketPath()));
      if (peers.back()) {
        peers.back()->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {64});
      }
    }
  }
  std::this_thread::sleep_for(500ms);
  std::printf("churn (1000 connections opened, one call each, all closed): RSS %ld -> %ld MiB\n",
              before, RssMib(quorind->pid()));
}

// A single read of a whole 2 MiB buffer.
void BigRead(const Settings& settings) {
  auto quorind = StartQuorind(settings);
  auto peer = quorind ? ScriptedPeer::OverUnix(quorind->socketPath()) : nullptr;
  if (!peer) {
    return;
  }
  constexpr uint32_t kSize = 2u << 20;
  const Words allocated = peer->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {kSize});
  const uint32_t handle = allocated.size() > kReplyHeaderWords ? allocated[kReplyHeaderWords] : 0;
  const Words read = peer->Call(QUORIN_RPC_PROC_BUFFER_READ, {handle, kSize, 0}, 10s);
  // Besides the five header words the data has one more word before it, hence 6. A full reply has
  // 524294 words, and 4 * 524288 gives 2097152 bytes; a reply without data counts as 0.
  const size_t bytes = read.size() > kReplyHeaderWords + 1 ? 4 * (read.size() - 6) : 0;
  std::printf("big-read (2 MiB in one call): %zu bytes came, %s\n", bytes,
              bytes == kSize ? "whole" : "cut off");
}

struct Rate {
  double callsPerSecond = 0;
  double p99Microseconds = 0;
};

// clients threads, each on its own connection, alloc and free in turn for the duration.
Rate MeasureClients(const std::filesystem::path& socket, int clients,
                    std::chrono::seconds duration) {
  // Sized before the threads start and not resized after, so each thread can append to its own
  // vector without a lock.
  std::vector<std::vector<float>> latencies(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto peer = ScriptedPeer::OverUnix(socket);
      // Counted even without a connection, as the wait for ready below would otherwise not end.
      ++ready;
      while (!go) {
        std::this_thread::yield();
      }
      const auto end = Clock::now() + duration;
      std::vector<float>& own = latencies[static_cast<size_t>(i)];
      const Bytes alloc = Record(CallMessage(QUORIN_RPC_PROC_BUFFER_ALLOC, {8}));
      while (peer && Clock::now() < end) {
        const auto sent = Clock::now();
        const ByteView reply = peer->RoundTrip(alloc);
        const auto between = Clock::now();
        // The raw reply has one word more than the one Call() returns, so with a handle it is at
        // least 4 * 7 = 28 bytes. The handle is its last four bytes.
        if (reply.size() < 4 * (kReplyHeaderWords + 2)) {
          return;
        }
        // Copied out of the view before the next round trip and sent back in wire order as it
        // came, with no conversion.
        const Bytes handle(reply.end() - 4, reply.end());
        const Bytes free = Record(
            quorin::test::Concat({Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_FREE, {}, 2)), handle}));
        if (peer->RoundTrip(free).empty()) {
          return;
        }
        // Alloc and free count as a call each, so one round adds two samples. The time between
        // ends the first and starts the second.
        own.push_back(std::chrono::duration<float, std::micro>(between - sent).count());
        own.push_back(std::chrono::duration<float, std::micro>(Clock::now() - between).count());
      }
    });
  }
  while (ready < clients) {
    std::this_thread::yield();
  }
  // Released once the threads have tried to connect, so that connecting is outside the measurement
  // and the clients start together.
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<float> all;
  for (const auto& own : latencies) {
    all.insert(all.end(), own.begin(), own.end());
  }
  // With no answered call there is nothing to index below, and the rate is reported as zeros.
  if (all.empty()) {
    return {};
  }
  std::sort(all.begin(), all.end());
  // With 6000 samples in 3 s this gives 2000 calls/s, and the p99 is the sorted sample at index
  // 5940. The index stays below the size, and for a single sample it is 0.
  return {static_cast<double>(all.size()) / static_cast<double>(duration.count()),
          all[all.size() * 99 / 100]};
}

void Clients(const Settings& settings, std::initializer_list<int> counts) {
  auto quorind = StartQuorind(settings);
  if (!quorind) {
    return;
  }
  // The counts run one after another against the same quorind, so a later count meets a service
  // that has already handled the earlier ones.
  for (const int clients : counts) {
    const Rate rate = MeasureClients(quorind->socketPath(), clients, settings.clientSeconds);
    std::printf("clients %d: %.0f calls/s, p99 %.0f us\n", clients, rate.callsPerSecond,
                rate.p99Microseconds);
    std::fflush(stdout);
  }
}

// The first start makes the device state that every run after it copies.
bool MakeState(Settings& settings, const std::filesystem::path& folder) {
  settings.state = folder / "state";
  QuorindOptions options;
  options.executable = settings.quorind;
  // Here quorind works in the folder itself, where the cases pass it as a template to copy. The
  // stop must succeed as well, so that no running process is still writing the state when it is
  // copied.
  options.stateFolder = settings.state;
  QuorindProcess quorind(options);
  return quorind.Start() && quorind.Stop() == 0;
}

int Main(int argc, char** argv) {
  Settings settings;
  settings.quorind = QuorindExecutable();
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--quorind" && i + 1 < argc) {
      settings.quorind = argv[++i];
    } else if (argument == "--seconds" && i + 1 < argc) {
      settings.clientSeconds = std::chrono::seconds(std::atoi(argv[++i]));
    } else {
      cases.push_back(argument);
    }
  }
  const std::map<std::string, std::function<void(const Settings&)>> runs = {
      {"long-commands", LongCommands},
      {"long-pipelined", LongPipelined},
      {"dsa-key", DsaKey},
      {"zero-fragments", ZeroFragments},
      {"long-names", [](const Settings& s) { LongFields(s, true); }},
      {"long-parameters", [](const Settings& s) { LongFields(s, false); }},
      {"hog", Hog},
      {"flood", Flood},
      {"churn", Churn},
      {"fair-derivations", FairDerivations},
      {"fair-connections", FairConnections},
      {"session-theft", SessionTheft},
      {"big-read", BigRead},
      {"clients",
       [](const Settings& s) {
         Clients(s, {1, 2, 4, 8, 16});
       }},
      {"one-client", [](const Settings& s) { Clients(s, {1}); }},
  };
  char pattern[] = "/tmp/quorind-stress-XXXXXX";
  if (::mkdtemp(pattern) == nullptr || !MakeState(settings, pattern)) {
    std::fprintf(stderr, "cannot make a device state with %s\n", settings.quorind.c_str());
    return 1;
  }
  int status = 0;
  for (const std::string& name : cases) {
    const auto run = runs.find(name);
    if (run == runs.end()) {
      std::fprintf(stderr, "no case %s\n", name.c_str());
      status = 2;
      continue;
    }
    run->second(settings);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(pattern);
  return status;
}

}  // namespace
}  // namespace quorind::test

int main(int argc, char** argv) { return quorind::test::Main(argc, argv); }
