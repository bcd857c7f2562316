// The library's own pace, beside which bench/run-tool-bench puts the tool's: quorin_RpcNull calls
// in a loop, and AES-CTR encryption of one stream of pieces through Quorin_AES_Encrypt on one
// thread, as the tool sends them with --jobs 1, against the service that QUORIN_SERVICE names;
// and the same RPC exchanges replayed raw on one connection: records built once, one send and
// one receive each, nothing checked but the handles and sizes the service gives back.
//
//   library_streams null CALLS       prints "microseconds_per_call X"
//   library_streams aes BYTES PIECE  prints "seconds X"
//   library_streams raw BYTES PIECE  prints "seconds X" (QUORIN_SERVICE: unix:PATH)
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "aes_pieces.h"
#include "common_quorin_api.h"
#include "quorin_protocol.h"
#include "quorin_rpc.h"
#include "raw_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

int NullCalls(long calls) {
  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (quorin_RpcNull() != 1) {
      std::fprintf(stderr, "no answer\n");
      return 1;
    }
  }
  std::printf("microseconds_per_call %.2f\n",
              Seconds(Clock::now() - start) * 1e6 / static_cast<double>(calls));
  return 0;
}

const std::string kKeyName = "benchkey";  // keeps the request a whole number of 32-bit words

struct KeyedSession {
  uint32_t id = 0;
  bool ok = false;
};

KeyedSession OpenKeyedSession() {
  KeyedSession session;
  const std::vector<uint8_t> key(16, 7);
  session.ok = Quorin_SessionOpen(0, &session.id) == 0 &&
               Quorin_InitAESKey(session.id, reinterpret_cast<const uint8_t*>(kKeyName.data()),
                                 static_cast<int32_t>(kKeyName.size()), key.data(),
                                 static_cast<int32_t>(key.size())) == 0;
  if (!session.ok) {
    std::fprintf(stderr, "no session or key\n");
  }
  return session;
}

// One CTR stream: each piece with the counter block of its offset, as the tool chains them.
int AesStream(size_t bytes, size_t piece) {
  KeyedSession session = OpenKeyedSession();
  if (!session.ok) {
    return 1;
  }
  std::vector<uint8_t> data(piece, 0x5A);
  quorin_tool::AesBlock counter{};
  auto start = Clock::now();
  for (size_t done = 0; done < bytes; done += piece) {
    UnsignedCharBuffer* out = nullptr;
    Util_quorin_UnsignedCharBufferAlloc(&out);
    int32_t status = Quorin_AES_Encrypt(
        session.id, reinterpret_cast<const uint8_t*>(kKeyName.data()),
        static_cast<int32_t>(kKeyName.size()), counter.data(), static_cast<int32_t>(counter.size()),
        data.data(), static_cast<int32_t>(data.size()), QUORIN_AES_MODE_CTR, out);
    Util_quorin_UnsignedCharBufferFree(out);
    if (status != 0) {
      std::fprintf(stderr, "Quorin_AES_Encrypt: %d\n", status);
      return 1;
    }
    quorin_tool::AdvanceCounter(counter, piece / quorin_tool::kAesBlockSize);
  }
  std::printf("seconds %.4f\n", Seconds(Clock::now() - start));
  Quorin_SessionClose(session.id);
  return 0;
}

constexpr size_t kWindow = 1024;
constexpr size_t kReplyHeader = 28;  // record mark, xid, reply, accepted, null verifier, success

// The call records of one raw connection, and the 32-bit results of their replies.
class RawCalls {
 public:
  explicit RawCalls(const std::string& address)
      : client_(address), reply_(kReplyHeader + 8 + kWindow) {}
  bool connected() const { return client_.connected(); }

  // Sends a call of procedure with args and then run's bytes; false when no whole reply came.
  bool Call(uint32_t procedure, std::initializer_list<uint32_t> args, const uint8_t* run = nullptr,
            size_t runLength = 0) {
    record_.clear();
    for (uint32_t word :
         {0u, 1u, 0u, 2u, QUORIN_RPC_PROG, QUORIN_RPC_VERS, procedure, 0u, 0u, 0u, 0u}) {
      Put(word);
    }
    for (uint32_t word : args) {
      Put(word);
    }
    record_.insert(record_.end(), run, run + runLength);
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(record_.size() - 4));
    std::memcpy(record_.data(), &mark, 4);
    replied_ = client_.ExchangeRecord(record_.data(), record_.size(), reply_.data(), reply_.size());
    return replied_ >= kReplyHeader;
  }
  uint32_t Result(size_t index) const {
    uint32_t word = 0;
    if (kReplyHeader + 4 * index + 4 <= replied_) {
      std::memcpy(&word, reply_.data() + kReplyHeader + 4 * index, 4);
    }
    return ntohl(word);
  }

 private:
  void Put(uint32_t word) {
    uint32_t wire = htonl(word);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&wire);
    record_.insert(record_.end(), bytes, bytes + 4);
  }

  quorin_bench::RawClient client_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> reply_;
  size_t replied_ = 0;
};

void PutLittleEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void PutField(std::vector<uint8_t>& out, const uint8_t* bytes, size_t length) {
  PutLittleEndian(out, static_cast<uint32_t>(length));
  out.insert(out.end(), bytes, bytes + length);
}

// The request of command 28 as the library lays it out.
std::vector<uint8_t> AesRequest(uint32_t session, const quorin_tool::AesBlock& counter,
                                const std::vector<uint8_t>& data) {
  std::vector<uint8_t> request;
  PutLittleEndian(request, session);
  PutField(request, reinterpret_cast<const uint8_t*>(kKeyName.data()), kKeyName.size());
  PutField(request, counter.data(), counter.size());
  PutField(request, data.data(), data.size());
  PutLittleEndian(request, QUORIN_AES_MODE_CTR);
  return request;
}

// One piece as the library moves it: alloc, the 1 KiB writes, the call, the reads, two frees.
bool RawPiece(RawCalls& calls, const std::vector<uint8_t>& request) {
  if (!calls.Call(1, {static_cast<uint32_t>(request.size())}) || calls.Result(0) == 0) {
    return false;
  }
  uint32_t handle = calls.Result(0);
  for (size_t offset = 0; offset < request.size(); offset += kWindow) {
    auto length = static_cast<uint32_t>(std::min(kWindow, request.size() - offset));
    if (!calls.Call(4, {handle, length, static_cast<uint32_t>(offset)}, request.data() + offset,
                    length)) {
      return false;
    }
  }
  if (!calls.Call(5, {handle, 28}) || calls.Result(0) != 0) {
    return false;
  }
  uint32_t response = calls.Result(1);
  uint32_t size = calls.Result(2);
  for (uint32_t offset = 0; offset < size; offset += kWindow) {
    auto length = static_cast<uint32_t>(std::min<size_t>(kWindow, size - offset));
    if (!calls.Call(3, {response, length, offset}) || calls.Result(0) != length) {
      return false;
    }
  }
  return calls.Call(2, {response}) && calls.Call(2, {handle});
}

int RawStream(size_t bytes, size_t piece) {
  const char* address = std::getenv("QUORIN_SERVICE");
  KeyedSession session = OpenKeyedSession();
  RawCalls calls(address != nullptr ? address : "");
  if (!session.ok || !calls.connected()) {
    std::fprintf(stderr, "no session, or no raw connection to $QUORIN_SERVICE\n");
    return 1;
  }
  std::vector<uint8_t> data(piece, 0x5A);
  quorin_tool::AesBlock counter{};
  auto start = Clock::now();
  for (size_t done = 0; done < bytes; done += piece) {
    if (!RawPiece(calls, AesRequest(session.id, counter, data))) {
      std::fprintf(stderr, "a raw exchange failed\n");
      return 1;
    }
    quorin_tool::AdvanceCounter(counter, piece / quorin_tool::kAesBlockSize);
  }
  std::printf("seconds %.4f\n", Seconds(Clock::now() - start));
  Quorin_SessionClose(session.id);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "null" && argc == 3) {
    return NullCalls(std::atol(argv[2]));
  }
  if ((what == "aes" || what == "raw") && argc == 4) {
    size_t bytes = std::strtoull(argv[2], nullptr, 10);
    size_t piece = std::strtoull(argv[3], nullptr, 10);
    return what == "aes" ? AesStream(bytes, piece) : RawStream(bytes, piece);
  }
  std::fprintf(stderr, "usage: library_streams null CALLS | aes BYTES PIECE | raw BYTES PIECE\n");
  return 2;
}
