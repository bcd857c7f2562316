// quorind's request parsing, command handlers and buffer procedures, in-process: arbitrary
// request bytes for every command code, and arbitrary arguments of the buffer procedures. Every
// input runs on a fresh service with a session already open, whose identifier the input can place
// at the start of a request, so that the handlers behind the session check are reached too.
// Whatever arrives, the service answers a status word of its own list, answers data only with
// success, and keeps its buffers within their limits.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "device_state.h"
#include "quorin_protocol.h"
#include "quorind_status.h"
#include "self_test.h"
#include "service.h"

namespace {

using quorind::Bytes;
using quorind::ByteView;

constexpr uint32_t kHighestCode = 29;
constexpr uint32_t kHighestStatus = QUORIND_UNKNOWN_BUFFER;
constexpr size_t kMaxRequest = 4096;
// Connections of two users, so that each procedure is also tried with another's handles, and
// two connections of one process, whose buffers follow it from one to the other.
constexpr quorind::Client kClients[] = {{1, 1000}, {2, 1001}, {3, 1000, 77}, {4, 1000, 77}};
constexpr size_t kClientCount = sizeof kClients / sizeof kClients[0];

// The service's clock, which the input moves on.
quorind::Clock::time_point now;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The device identity is made once: generating its keys is the slow part of a start.
std::unique_ptr<quorind::DeviceState> device;
std::vector<quorind::SelfTestResult> selfTests;

quorind::ServiceLimits SmallLimits() {
  quorind::ServiceLimits limits;
  limits.buffers.maxBuffer = 64 << 10;
  limits.buffers.totalBudget = 256 << 10;
  limits.buffers.maxBuffers = 64;
  limits.sessions.maxSessions = 8;
  limits.sessions.maxKeysPerSession = 8;
  return limits;
}

void CheckStatus(uint32_t status) {
  if (status > kHighestStatus) {
    Fail("status beyond the service's list");
  }
}

Bytes LittleEndian(uint32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

uint32_t OpenSession(quorind::Service& service) {
  const quorind::CommandResult opened =
      service.RunCommand(QUORIN_COMMAND_SESSION_OPEN, LittleEndian(1));
  if (opened.status != 0 || opened.response.size() != 4) {
    Fail("session open");
  }
  uint32_t session = 0;
  std::memcpy(&session, opened.response.data(), 4);
  return session;
}

// One command on request bytes from the input, the session in front when the input says so.
void RunCommand(quorind::Service& service, uint32_t session, FuzzedDataProvider& in) {
  const uint32_t code = in.ConsumeIntegralInRange<uint32_t>(0, kHighestCode);
  Bytes request;
  if (in.ConsumeBool()) {
    request = LittleEndian(session);
  }
  const Bytes rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxRequest));
  request.insert(request.end(), rest.begin(), rest.end());
  const quorind::CommandResult result = service.RunCommand(code, request);
  CheckStatus(result.status);
  if (result.status != 0 && !result.response.empty()) {
    Fail("response data with a failure");
  }
}

// A handle the input picks: one that was made, or any word.
uint32_t PickHandle(FuzzedDataProvider& in, const std::vector<uint32_t>& handles) {
  return !handles.empty() && in.ConsumeBool()
             ? handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)]
             : in.ConsumeIntegral<uint32_t>();
}

void ReadOrWrite(quorind::Service& service, const quorind::Client& client, uint32_t handle,
                 FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    const uint32_t length = in.ConsumeIntegral<uint32_t>();
    if (service.BufferRead(client, handle, length, in.ConsumeIntegral<uint32_t>()).bytes.size() >
        length) {
      Fail("read answered more than asked");
    }
    return;
  }
  const uint32_t offset = in.ConsumeIntegral<uint32_t>();
  const Bytes bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
  if (service.BufferWrite(client, handle, offset, bytes) > bytes.size()) {
    Fail("write stored more than it was given");
  }
}

void Call(quorind::Service& service, const quorind::Client& client, uint32_t handle,
          FuzzedDataProvider& in, std::vector<uint32_t>& handles) {
  const quorind::CallResult result =
      service.Call(client, handle, in.ConsumeIntegralInRange<uint32_t>(0, kHighestCode));
  CheckStatus(result.status);
  if (result.status != 0 && result.responseHandle != 0) {
    Fail("a response buffer with a failure");
  }
  if (result.responseHandle != 0) {
    handles.push_back(result.responseHandle);
  }
}

// The buffer procedures with arguments from the input, as the RPC layer would pass them, the
// close and re-opening of a connection, and time passing.
void RunProcedure(quorind::Service& service, FuzzedDataProvider& in,
                  std::vector<uint32_t>& handles) {
  const quorind::Client& client = kClients[in.ConsumeIntegralInRange<size_t>(0, kClientCount - 1)];
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
      if (const uint32_t made =
              service.BufferAlloc(client, in.ConsumeIntegralInRange<uint32_t>(0, 70000));
          made != 0) {
        handles.push_back(made);
      }
      break;
    case 1:
      service.BufferFree(client, PickHandle(in, handles));
      break;
    case 2:
      ReadOrWrite(service, client, PickHandle(in, handles), in);
      break;
    case 3:
      service.Disconnect(client);
      break;
    case 4:
      service.Connect(client);
      break;
    case 5:
      now += std::chrono::seconds(in.ConsumeIntegralInRange(0, 90));
      service.Reclaim();
      break;
    default:
      Call(service, client, PickHandle(in, handles), in, handles);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/quorind-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    Fail("mkdtemp");
  }
  quorind::OpenedState opened = quorind::OpenDeviceState(std::filesystem::path(folder) / "state");
  if (opened.state == nullptr) {
    Fail(opened.error.c_str());
  }
  device = std::move(opened.state);
  selfTests = quorind::RunSelfTests();
  std::filesystem::remove_all(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  quorind::Service service(*device, selfTests, SmallLimits(), [] { return now; });
  for (const quorind::Client& client : kClients) {
    service.Connect(client);
  }
  const uint32_t session = OpenSession(service);
  std::vector<uint32_t> handles;
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
      RunCommand(service, session, in);
    } else {
      RunProcedure(service, in, handles);
    }
  }
  service.Reclaim();
  if (service.buffers().count() > SmallLimits().buffers.maxBuffers ||
      service.buffers().bytesInUse() > SmallLimits().buffers.totalBudget) {
    Fail("buffers past their limits");
  }
  return 0;
}
