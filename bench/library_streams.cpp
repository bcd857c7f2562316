// The library's own pace, beside which bench/run-tool-bench puts the tool's: quorin_RpcNull calls
// in a loop, and AES-CTR encryption of one stream of pieces through Quorin_AES_Encrypt on one
// thread, as the tool sends them with --jobs 1, against the service that QUORIN_SERVICE names.
//
//   library_streams null CALLS       prints "microseconds_per_call X"
//   library_streams aes BYTES PIECE  prints "seconds X"
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aes_pieces.h"
#include "common_quorin_api.h"
#include "quorin_protocol.h"
#include "quorin_rpc.h"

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

// One CTR stream: each piece with the counter block of its offset, as the tool chains them.
int AesStream(size_t bytes, size_t piece) {
  uint32_t session = 0;
  const std::string name = "bench";
  const std::vector<uint8_t> key(16, 7);
  if (Quorin_SessionOpen(0, &session) != 0 ||
      Quorin_InitAESKey(session, reinterpret_cast<const uint8_t*>(name.data()),
                        static_cast<int32_t>(name.size()), key.data(),
                        static_cast<int32_t>(key.size())) != 0) {
    std::fprintf(stderr, "no session or key\n");
    return 1;
  }
  std::vector<uint8_t> data(piece, 0x5A);
  quorin_tool::AesBlock counter{};
  auto start = Clock::now();
  for (size_t done = 0; done < bytes; done += piece) {
    UnsignedCharBuffer* out = nullptr;
    Util_quorin_UnsignedCharBufferAlloc(&out);
    int32_t status = Quorin_AES_Encrypt(
        session, reinterpret_cast<const uint8_t*>(name.data()), static_cast<int32_t>(name.size()),
        counter.data(), static_cast<int32_t>(counter.size()), data.data(),
        static_cast<int32_t>(data.size()), QUORIN_AES_MODE_CTR, out);
    Util_quorin_UnsignedCharBufferFree(out);
    if (status != 0) {
      std::fprintf(stderr, "Quorin_AES_Encrypt: %d\n", status);
      return 1;
    }
    quorin_tool::AdvanceCounter(counter, piece / quorin_tool::kAesBlockSize);
  }
  std::printf("seconds %.4f\n", Seconds(Clock::now() - start));
  Quorin_SessionClose(session);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "null" && argc == 3) {
    return NullCalls(std::atol(argv[2]));
  }
  if (what == "aes" && argc == 4) {
    return AesStream(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr, "usage: library_streams null CALLS | aes BYTES PIECE\n");
  return 2;
}
