// Round trips per second of one synchronous call over AF_UNIX and loopback TCP, side by side
// against one libtirpc server: the raw ping-pong floor, libtirpc's own client, and the host
// transport under the library's stubs; for a small call (alloc, free) and a 1 KiB one (write,
// read). Each benchmark also reports the heap allocations per call. When the services name a
// quorind (bench/run-transport-bench starts one), the bare client and the host transport are
// also measured against it ("bare@quorind", "ours@quorind").
//
//   transport_bench [benchmark flags]           starts its servers, runs every benchmark
//   transport_bench --serve=DIR                 runs the servers until standard input closes
//                                               (DIR/services names them for the modes here)
//   transport_bench --count=CASE --calls=N      N iterations of one case, nothing else (for
//                                               counting system calls from outside)
// With QUORIN_BENCH_DIR set, the benchmark and count modes use the servers of --serve=DIR.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorin_rpc.h"
#include "raw_peer.h"
#include "test_environment.h"
#include "tirpc_server.h"

// ---- heap allocations, counted on the benchmark's thread ----------------------------------
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {
thread_local bool countingAllocations = false;
std::atomic<uint64_t> allocations{0};
}  // namespace

extern "C" {
void* malloc(size_t size) {
  if (countingAllocations) {
    ++allocations;
  }
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (countingAllocations) {
    ++allocations;
  }
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  if (countingAllocations) {
    ++allocations;
  }
  return __libc_realloc(block, size);
}
}
constexpr bool kCountsAllocations = true;
#else
// The sanitizers bring their own allocator: nothing is counted there.
namespace {
thread_local bool countingAllocations = false;
std::atomic<uint64_t> allocations{0};
}  // namespace
constexpr bool kCountsAllocations = false;
#endif

namespace quorin_bench {

namespace {

using quorin_test::kProgram;
using quorin_test::kVersion;

constexpr unsigned kBufferSize = 1u << 20;
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kSmallSize = 8;
constexpr unsigned kServerLifetimeSeconds = 3600;

// Record sizes on the wire (record mark included) of the calls the benchmarks make, for the raw
// ping-pong to match: call header 44, reply header 28.
constexpr uint32_t kAllocCall = 48, kAllocReply = 32;
constexpr uint32_t kFreeCall = 48, kFreeReply = 28;
constexpr uint32_t kWriteCall = 56 + kKiB, kWriteReply = 32;
constexpr uint32_t kReadCall = 56, kReadReply = 32 + kKiB;

struct Services {
  std::string tirpcUnix, tirpcTcp, rawUnix, rawTcp;
  std::string quorindUnix, quorindTcp;  // empty when no quorind serves
};

// ---- the servers ---------------------------------------------------------------------------

class Servers {
 public:
  bool Start(const std::string& dir) {
    quorin_test::ServerOptions options;
    options.unixPath = dir + "/tirpc.sock";
    options.alsoTcp = true;
    options.lifetimeSeconds = kServerLifetimeSeconds;
    tirpc_ = quorin_test::TirpcServer::Start(options);
    if (tirpc_ == nullptr || !RawPeer::Start(dir + "/raw.sock", &raw_)) {
      return false;
    }
    services_ = {tirpc_->Address(),
                 tirpc_->TcpAddress(),
                 "unix:" + raw_.unixPath,
                 "tcp:127.0.0.1:" + std::to_string(raw_.tcpPort),
                 {},
                 {}};
    return true;
  }
  ~Servers() { raw_.Stop(); }
  const Services& services() const { return services_; }

 private:
  std::unique_ptr<quorin_test::TirpcServer> tirpc_;
  RawPeer raw_;
  Services services_;
};

bool WriteServices(const std::string& dir, const Services& services) {
  std::ofstream out(dir + "/services");
  out << services.tirpcUnix << "\n"
      << services.tirpcTcp << "\n"
      << services.rawUnix << "\n"
      << services.rawTcp << "\n";
  return static_cast<bool>(out);
}

std::optional<Services> ReadServices(const std::string& dir) {
  std::ifstream in(dir + "/services");
  Services services;
  if (!std::getline(in, services.tirpcUnix) || !std::getline(in, services.tirpcTcp) ||
      !std::getline(in, services.rawUnix) || !std::getline(in, services.rawTcp)) {
    return std::nullopt;
  }
  if (std::getline(in, services.quorindUnix)) {
    std::getline(in, services.quorindTcp);
  }
  return services;
}

// ---- the three clients ---------------------------------------------------------------------

class Driver {
 public:
  virtual ~Driver() = default;
  // Two calls; false when either failed.
  virtual bool Iterate() = 0;
};

class RawDriver : public Driver {
 public:
  RawDriver(const std::string& address, bool kib) : client_(address), kib_(kib) {}
  bool ready() const { return client_.connected(); }
  bool Iterate() override {
    return kib_ ? client_.Exchange(kWriteCall, kWriteReply) &&
                      client_.Exchange(kReadCall, kReadReply)
                : client_.Exchange(kAllocCall, kAllocReply) &&
                      client_.Exchange(kFreeCall, kFreeReply);
  }

 private:
  RawClient client_;
  bool kib_;
};

struct WriteArgs {
  u_int handle, length, offset;
  const uint8_t* data;
};
struct ReadArgs {
  u_int handle, length, offset;
};
struct ReadResult {
  u_int count;
  uint8_t* destination;
  u_int capacity;
};

bool_t XdrWriteArgs(XDR* xdr, WriteArgs* args) {
  return xdr_u_int(xdr, &args->handle) && xdr_u_int(xdr, &args->length) &&
         xdr_u_int(xdr, &args->offset) &&
         xdr_opaque(xdr, reinterpret_cast<char*>(const_cast<uint8_t*>(args->data)), args->length);
}
bool_t XdrReadArgs(XDR* xdr, ReadArgs* args) {
  return xdr_u_int(xdr, &args->handle) && xdr_u_int(xdr, &args->length) &&
         xdr_u_int(xdr, &args->offset);
}
bool_t XdrReadResult(XDR* xdr, ReadResult* result) {
  return xdr_u_int(xdr, &result->count) && result->count <= result->capacity &&
         xdr_opaque(xdr, reinterpret_cast<char*>(result->destination), result->count);
}
bool_t XdrNothing(XDR*, void*) { return TRUE; }

template <typename T>
xdrproc_t Proc(bool_t (*proc)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(proc);
}

// libtirpc's client as a user would make it: its netconfig "local" for AF_UNIX (not "unix",
// which waits 10 s in libtirpc 1.3.3), "tcp" for TCP, large send and receive sizes, and the
// server's address given (clnt_tp_create would ask rpcbind and takes no sizes).
CLIENT* CreateTirpcClient(const std::string& address) {
  sockaddr_storage storage{};
  netbuf target{};
  target.buf = &storage;
  netconfig* config = nullptr;
  if (address.rfind("unix:", 0) == 0) {
    auto& un = reinterpret_cast<sockaddr_un&>(storage);
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, address.c_str() + 5, sizeof un.sun_path - 1);
    target.len = target.maxlen = sizeof un;
    config = getnetconfigent("local");
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    target.len = target.maxlen = sizeof in;
    config = getnetconfigent("tcp");
  }
  if (config == nullptr) {
    return nullptr;
  }
  CLIENT* client =
      clnt_tli_create(RPC_ANYFD, config, &target, kProgram, kVersion, kBufferSize, kBufferSize);
  freenetconfigent(config);
  return client;
}

class TirpcDriver : public Driver {
 public:
  TirpcDriver(const std::string& address, bool kib)
      : client_(CreateTirpcClient(address)), kib_(kib), data_(kKiB, 0x5A), back_(kKiB) {
    u_int size = kKiB;
    if (client_ != nullptr && kib_ && !Call(1, Proc(xdr_u_int), &size, Proc(xdr_u_int), &handle_)) {
      handle_ = 0;
    }
  }
  ~TirpcDriver() override {
    if (client_ != nullptr) {
      clnt_destroy(client_);
    }
  }
  bool ready() const { return client_ != nullptr && (!kib_ || handle_ != 0); }
  bool Iterate() override { return kib_ ? WriteAndRead() : AllocAndFree(); }

 private:
  bool Call(u_long procedure, xdrproc_t encode, void* args, xdrproc_t decode, void* result) {
    const timeval timeout{30, 0};
    return clnt_call(client_, procedure, encode, static_cast<char*>(args), decode,
                     static_cast<char*>(result), timeout) == RPC_SUCCESS;
  }
  bool AllocAndFree() {
    u_int size = kSmallSize;
    u_int handle = 0;
    return Call(1, Proc(xdr_u_int), &size, Proc(xdr_u_int), &handle) && handle != 0 &&
           Call(2, Proc(xdr_u_int), &handle, Proc(XdrNothing), nullptr);
  }
  bool WriteAndRead() {
    WriteArgs write{handle_, kKiB, 0, data_.data()};
    u_int stored = 0;
    ReadArgs read{handle_, kKiB, 0};
    ReadResult result{0, back_.data(), kKiB};
    return Call(4, Proc(XdrWriteArgs), &write, Proc(xdr_u_int), &stored) && stored == kKiB &&
           Call(3, Proc(XdrReadArgs), &read, Proc(XdrReadResult), &result) && result.count == kKiB;
  }

  CLIENT* client_;
  bool kib_;
  u_int handle_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> back_;
};

class OurDriver : public Driver {
 public:
  OurDriver(const std::string& address, bool kib) : kib_(kib), data_(kKiB, 0x5A), back_(kKiB) {
    setenv("QUORIN_SERVICE", address.c_str(), 1);
    handle_ = quorin_RpcBufferAlloc(kKiB);
  }
  bool ready() const { return handle_ != 0; }
  bool Iterate() override {
    if (kib_) {
      return quorin_RpcBufferWrite(handle_, data_.data(), kKiB, 0) == kKiB &&
             quorin_RpcBufferRead(handle_, back_.data(), kKiB, 0) == kKiB;
    }
    const uint32_t handle = quorin_RpcBufferAlloc(kSmallSize);
    quorin_RpcBufferFree(handle);
    return handle != 0;
  }

 private:
  bool kib_;
  uint32_t handle_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> back_;
};

// The least a client can do against the libtirpc server: prebuilt records, one send and one
// receive per call, no checks. What bounds any client of that server.
class BareDriver : public Driver {
 public:
  BareDriver(const std::string& address, bool kib) : client_(address), kib_(kib) {
    handle_ = client_.connected() ? Call(Record(1, {kKiB})) : 0;
    write_ = Record(4, {handle_, kKiB, 0}, kKiB);
    read_ = Record(3, {handle_, kKiB, 0});
  }
  bool ready() const { return handle_ != 0; }
  bool Iterate() override {
    if (kib_) {
      return Call(write_) == kKiB && Call(read_) == kKiB;
    }
    const uint32_t handle = htonl(Call(alloc_));
    std::memcpy(free_.data() + free_.size() - 4, &handle, 4);
    return handle != 0 && Call(free_) == 0;
  }

 private:
  static std::vector<uint8_t> Record(uint32_t procedure, std::initializer_list<uint32_t> args,
                                     size_t runLength = 0) {
    std::vector<uint32_t> words = {0, 1, 0, 2, kProgram, kVersion, procedure, 0, 0, 0, 0};
    words.insert(words.end(), args);
    std::vector<uint8_t> record(words.size() * 4 + runLength, 0x5A);
    words[0] = 0x80000000u | static_cast<uint32_t>(record.size() - 4);
    for (size_t i = 0; i < words.size(); ++i) {
      const uint32_t wire = htonl(words[i]);
      std::memcpy(record.data() + i * 4, &wire, 4);
    }
    return record;
  }
  // The first 32-bit result of the reply, after its 28 bytes of record mark and header (0 when
  // there is none).
  uint32_t Call(const std::vector<uint8_t>& record) {
    const size_t length =
        client_.ExchangeRecord(record.data(), record.size(), reply_, sizeof reply_);
    uint32_t first = 0;
    if (length >= 32) {
      std::memcpy(&first, reply_ + 28, 4);
    }
    return ntohl(first);
  }

  RawClient client_;
  bool kib_;
  uint32_t handle_;
  std::vector<uint8_t> alloc_ = Record(1, {kSmallSize});
  std::vector<uint8_t> free_ = Record(2, {0});
  std::vector<uint8_t> write_;
  std::vector<uint8_t> read_;
  uint8_t reply_[4096];
};

template <typename D>
std::unique_ptr<Driver> Make(const std::string& address, bool kib) {
  auto driver = std::make_unique<D>(address, kib);
  return driver->ready() ? std::move(driver) : nullptr;
}

struct Case {
  std::string name;  // client/socket/size
  std::function<std::unique_ptr<Driver>()> make;
};

std::vector<Case> Cases(const Services& services) {
  std::vector<Case> cases;
  for (const bool kib : {false, true}) {
    for (const bool tcp : {false, true}) {
      const std::string suffix = std::string(tcp ? "/tcp" : "/unix") + (kib ? "/1KiB" : "/small");
      const std::string raw = tcp ? services.rawTcp : services.rawUnix;
      const std::string tirpc = tcp ? services.tirpcTcp : services.tirpcUnix;
      cases.push_back({"raw" + suffix, [=] { return Make<RawDriver>(raw, kib); }});
      cases.push_back({"tirpc" + suffix, [=] { return Make<TirpcDriver>(tirpc, kib); }});
      cases.push_back({"bare" + suffix, [=] { return Make<BareDriver>(tirpc, kib); }});
      cases.push_back({"ours" + suffix, [=] { return Make<OurDriver>(tirpc, kib); }});
      const std::string quorind = tcp ? services.quorindTcp : services.quorindUnix;
      if (!quorind.empty()) {
        cases.push_back({"bare@quorind" + suffix, [=] { return Make<BareDriver>(quorind, kib); }});
        cases.push_back({"ours@quorind" + suffix, [=] { return Make<OurDriver>(quorind, kib); }});
      }
    }
  }
  return cases;
}

constexpr int kCallsPerIteration = 2;
bool anyFailed = false;

void Fail(benchmark::State& state, const char* why) {
  anyFailed = true;
  state.SkipWithError(why);
}

void Run(benchmark::State& state, const Case& benchmarkCase) {
  const std::unique_ptr<Driver> driver = benchmarkCase.make();
  if (driver == nullptr || !driver->Iterate()) {
    Fail(state, "no server");
    return;
  }
  const uint64_t before = allocations;
  countingAllocations = true;
  for (auto _ : state) {
    if (!driver->Iterate()) {
      countingAllocations = false;
      Fail(state, "call failed");
      return;
    }
  }
  countingAllocations = false;
  const double calls = static_cast<double>(state.iterations()) * kCallsPerIteration;
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  if (kCountsAllocations) {
    state.counters["allocs_per_call"] = static_cast<double>(allocations - before) / calls;
  }
}

int Serve(const std::string& dir) {
  Servers servers;
  if (!servers.Start(dir) || !WriteServices(dir, servers.services())) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  std::printf("serving: %s\n", (dir + "/services").c_str());
  std::fflush(stdout);
  char ignored;
  while (read(STDIN_FILENO, &ignored, 1) > 0) {
  }
  return 0;
}

int Count(const std::vector<Case>& cases, const std::string& name, long iterations) {
  for (const Case& benchmarkCase : cases) {
    if (benchmarkCase.name != name) {
      continue;
    }
    const std::unique_ptr<Driver> driver = benchmarkCase.make();
    if (driver == nullptr) {
      return 1;
    }
    const uint64_t before = allocations;
    countingAllocations = true;
    for (long i = 0; i < iterations; ++i) {
      if (!driver->Iterate()) {
        return 1;
      }
    }
    countingAllocations = false;
    std::printf("allocations %llu\n", static_cast<unsigned long long>(allocations - before));
    return 0;
  }
  std::fprintf(stderr, "no case %s\n", name.c_str());
  return 2;
}

std::optional<std::string> Flag(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::string(argv[i] + prefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace

int Main(int argc, char** argv) {
  // No diagnostics from a stub should go unnoticed, but none should stall the measurement.
  setenv("QUORIN_SERVICE_RETRY_MS", "0", 1);
  if (const std::optional<std::string> dir = Flag(argc, argv, "serve")) {
    return Serve(*dir);
  }
  const quorin_test::TempDir scratch;
  Servers servers;
  std::optional<Services> services;
  if (const char* dir = std::getenv("QUORIN_BENCH_DIR")) {
    services = ReadServices(dir);
  } else if (servers.Start(scratch.path().string())) {
    services = servers.services();
  }
  if (!services) {
    std::fprintf(stderr, "no servers\n");
    return 1;
  }
  const std::vector<Case> cases = Cases(*services);
  if (const std::optional<std::string> name = Flag(argc, argv, "count")) {
    return Count(cases, *name, std::atol(Flag(argc, argv, "calls").value_or("1000").c_str()));
  }
  for (const Case& benchmarkCase : cases) {
    benchmark::RegisterBenchmark(benchmarkCase.name.c_str(), Run, benchmarkCase)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return anyFailed ? 1 : 0;
}

}  // namespace quorin_bench

int main(int argc, char** argv) { return quorin_bench::Main(argc, argv); }
