// AES in pieces: whatever the piece size, the chained requests give what one AES-CBC/PKCS#7 or
// AES-CTR operation over the whole input gives (OpenSSL is the reference).
#include "aes_pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "openssl_aes.h"

namespace {

using quorin_tool::AdvanceCounter;
using quorin_tool::AesBlock;
using quorin_tool::AesDirection;
using quorin_tool::AesMode;
using quorin_tool::AesPieceChain;
using quorin_tool::Bytes;
using quorin_tool::ByteView;
using quorin_tool::test::OpenSslAes;

AesBlock Block(std::initializer_list<uint8_t> tail) {
  AesBlock block{};
  std::copy(tail.begin(), tail.end(), block.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return block;
}

TEST(CounterTest, AddsAsOne128BitBigEndianNumber) {
  struct Case {
    AesBlock start;
    uint64_t blocks;
    AesBlock expected;
  };
  AesBlock allOnes;
  allOnes.fill(0xFF);
  const Case cases[] = {
      {Block({0x00}), 1, Block({0x01})},
      {Block({0x00, 0xFF}), 1, Block({0x01, 0x00})},
      {Block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1,
       Block({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {Block({0x01}), 0xFFFFFFFFFFFFFFFFu,
       Block({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {Block({0x12, 0x34}), 0x10000, Block({0x01, 0x12, 0x34})},
      {allOnes, 1, AesBlock{}},
      {allOnes, 3, Block({0x02})},
  };
  for (const Case& c : cases) {
    AesBlock counter = c.start;
    AdvanceCounter(counter, c.blocks);
    EXPECT_EQ(counter, c.expected) << c.blocks;
  }
}

TEST(PaddingTest, AddsOneToSixteenBytes) {
  EXPECT_EQ(quorin_tool::Pkcs7Pad(Bytes{}), Bytes(16, 16));
  EXPECT_EQ(quorin_tool::Pkcs7Pad(Bytes(15, 0xAA)).back(), 1);
  Bytes padded = quorin_tool::Pkcs7Pad(Bytes(17, 0xAA));
  EXPECT_EQ(padded.size(), 32u);
  EXPECT_EQ(Bytes(padded.begin() + 17, padded.end()), Bytes(15, 15));
}

// The service as quorind runs it, with a check that no request is larger than it may be.
class ServiceStandIn : public quorin_tool::AesService {
 public:
  ServiceStandIn(Bytes key, size_t largestRequest)
      : key_(std::move(key)), largest_(largestRequest) {}

  Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) override {
    EXPECT_FALSE(data.empty()) << "the library refuses empty byte strings";
    EXPECT_LE(data.size(), largest_);
    return OpenSslAes(direction, mode, key_, iv, data);
  }

 private:
  Bytes key_;
  size_t largest_;
};

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  return bytes;
}

struct Streamed {
  Bytes output;
  quorin_tool::AesStreamTotals totals;
  std::vector<uint64_t> progress;
};

Streamed Stream(quorin_tool::AesService& service, AesDirection direction, AesMode mode,
                const AesBlock& iv, ByteView input, size_t pieceSize, size_t jobs = 1) {
  std::istringstream in(std::string(input.begin(), input.end()));
  std::ostringstream out;
  AesPieceChain chain(direction, mode, iv);
  Streamed streamed;
  streamed.totals =
      quorin_tool::RunAesStream(in, out, chain, service, {.pieceSize = pieceSize, .jobs = jobs},
                                [&](uint64_t done) { streamed.progress.push_back(done); });
  std::string text = out.str();
  streamed.output.assign(text.begin(), text.end());
  return streamed;
}

struct ChainCase {
  AesMode mode;
  size_t keySize;
  size_t pieceSize;
  AesBlock iv;
};

class AesPieceChainTest : public ::testing::TestWithParam<ChainCase> {};

// With one job and with several (CBC encryption runs as one stream whatever it is given).
TEST_P(AesPieceChainTest, EqualsOneShotAesForEverySizeAroundThePieceBoundaries) {
  const ChainCase& c = GetParam();
  Bytes key = Pattern(c.keySize);
  ServiceStandIn service(key, c.pieceSize + quorin_tool::kAesBlockSize);
  const size_t piece = c.pieceSize;
  const size_t sizes[] = {0,
                          1,
                          15,
                          16,
                          17,
                          piece - 1,
                          piece,
                          piece + 1,
                          2 * piece - 16,
                          2 * piece,
                          2 * piece + 15,
                          3 * piece + 16,
                          5 * piece + 9,
                          11 * piece + 1};
  for (size_t jobs : {1, 2, 3, 8}) {
    for (size_t size : sizes) {
      SCOPED_TRACE("input of " + std::to_string(size) + " bytes, " + std::to_string(jobs) +
                   " jobs");
      Bytes plain = Pattern(size);
      Bytes expected = OpenSslAes(AesDirection::kEncrypt, c.mode, key, c.iv, plain);
      Streamed encrypted =
          Stream(service, AesDirection::kEncrypt, c.mode, c.iv, plain, piece, jobs);
      EXPECT_EQ(encrypted.output, expected);
      EXPECT_EQ(encrypted.totals.bytesIn, size);
      EXPECT_EQ(encrypted.totals.bytesOut, expected.size());
      EXPECT_EQ(encrypted.progress.back(), size);
      if (c.mode == AesMode::kCbc || size > 0) {
        Streamed decrypted =
            Stream(service, AesDirection::kDecrypt, c.mode, c.iv, expected, piece, jobs);
        EXPECT_EQ(decrypted.output, plain);
        EXPECT_EQ(decrypted.progress.back(), expected.size());
      }
    }
  }
}

AesBlock NearWrap() {
  AesBlock iv;
  iv.fill(0xFF);
  iv[15] = 0xFD;  // the counter wraps inside the second piece of 32 bytes
  return iv;
}

INSTANTIATE_TEST_SUITE_P(ModesKeysAndPieces, AesPieceChainTest,
                         ::testing::Values(ChainCase{AesMode::kCbc, 16, 16, Block({1, 2, 3})},
                                           ChainCase{AesMode::kCbc, 24, 48, Block({9})},
                                           ChainCase{AesMode::kCbc, 32, 64, NearWrap()},
                                           ChainCase{AesMode::kCtr, 16, 16, NearWrap()},
                                           ChainCase{AesMode::kCtr, 24, 32, NearWrap()},
                                           ChainCase{AesMode::kCtr, 32, 64,
                                                     Block({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0xF0})}));

TEST(AesPieceStreamTest, SendsOneRequestPerPieceAndTwoPerMiddleCbcDecryptionPiece) {
  Bytes key = Pattern(16);
  ServiceStandIn service(key, 32);
  Bytes plain = Pattern(40);  // pieces of 16, 16 and 8 bytes
  AesBlock iv{};
  for (size_t jobs : {1, 3}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    Streamed ctr = Stream(service, AesDirection::kEncrypt, AesMode::kCtr, iv, plain, 16, jobs);
    EXPECT_EQ(ctr.totals.requests, 3u);
    EXPECT_EQ(ctr.progress, (std::vector<uint64_t>{16, 32, 40}));
    Streamed cbc = Stream(service, AesDirection::kEncrypt, AesMode::kCbc, iv, plain, 16, jobs);
    EXPECT_EQ(cbc.totals.requests, 3u);
    EXPECT_EQ(cbc.progress, (std::vector<uint64_t>{16, 32, 40}));
    // 48 bytes of ciphertext: two middle pieces (a padding request each) and the last one.
    EXPECT_EQ(Stream(service, AesDirection::kDecrypt, AesMode::kCbc, iv, cbc.output, 16, jobs)
                  .totals.requests,
              5u);
  }
  EXPECT_EQ(Stream(service, AesDirection::kEncrypt, AesMode::kCtr, iv, Bytes{}, 16).totals.requests,
            0u);
}

TEST(AesPieceStreamTest, BadPaddingAtTheEndIsTheServicesVerdict) {
  Bytes key = Pattern(16);
  ServiceStandIn service(key, 32);
  AesBlock iv{};
  Bytes cipher = OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, key, iv, Pattern(40));
  cipher.back() ^= 0x01;
  EXPECT_THROW(Stream(service, AesDirection::kDecrypt, AesMode::kCbc, iv, cipher, 16),
               quorin_tool::test::BadPadding);
}

TEST(AesPieceStreamTest, EmptyCbcCiphertextIsRefusedWithoutARequest) {
  ServiceStandIn service(Pattern(16), 32);
  EXPECT_THROW(Stream(service, AesDirection::kDecrypt, AesMode::kCbc, AesBlock{}, Bytes{}, 16),
               quorin_tool::ToolError);
}

// A service that answers the wrong amount is caught rather than written out.
class ShortService : public quorin_tool::AesService {
 public:
  Bytes Run(AesDirection, AesMode, const AesBlock&, ByteView data) override {
    return Bytes(data.begin(), data.end() - 1);
  }
};

TEST(AesPieceStreamTest, AnAnswerOfTheWrongSizeIsAnError) {
  ShortService service;
  for (AesMode mode : {AesMode::kCbc, AesMode::kCtr}) {
    EXPECT_THROW(Stream(service, AesDirection::kEncrypt, mode, AesBlock{}, Pattern(40), 16),
                 quorin_tool::ToolError);
  }
}

}  // namespace

namespace {

// A service whose first calls wait until jobs of them are in flight together, and which fails
// the piece that starts with a given byte.
class GatheringService : public quorin_tool::AesService {
 public:
  GatheringService(size_t jobs, std::optional<uint8_t> failingFirstByte)
      : jobs_(jobs), failing_(failingFirstByte) {}

  Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    if (++inFlight_ >= jobs_) {
      gathered_ = true;
      arrived_.notify_all();
    }
    // Bounded, so that a run that never has the jobs in flight fails instead of hanging.
    arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return gathered_; });
    --inFlight_;
    lock.unlock();
    if (failing_ && data.front() == *failing_) {
      throw quorin_tool::ToolError("this piece fails");
    }
    return OpenSslAes(direction, mode, Pattern(16), iv, data);
  }

  bool gathered() {
    std::lock_guard lock(mutex_);
    return gathered_;
  }
  size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  size_t jobs_;
  std::optional<uint8_t> failing_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  size_t inFlight_ = 0;
  size_t calls_ = 0;
  bool gathered_ = false;
};

Bytes Pieces(size_t count, size_t pieceSize) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) {
    bytes.insert(bytes.end(), pieceSize, static_cast<uint8_t>(i));
  }
  return bytes;
}

TEST(AesPieceJobsTest, RunsJobsPiecesAtOnce) {
  for (AesMode mode : {AesMode::kCtr, AesMode::kCbc}) {
    GatheringService service(4, std::nullopt);
    Bytes cipher =
        OpenSslAes(AesDirection::kEncrypt, mode, Pattern(16), AesBlock{}, Pieces(12, 32));
    Streamed plain = Stream(service, AesDirection::kDecrypt, mode, AesBlock{}, cipher, 32, 4);
    EXPECT_TRUE(service.gathered()) << "four pieces were never in flight together";
    EXPECT_EQ(plain.output, Pieces(12, 32));
  }
}

// The pieces' threads, as the service sees them.
class ThreadsSeen : public quorin_tool::AesService {
 public:
  Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    return OpenSslAes(direction, mode, Pattern(16), iv, data);
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

// One job, and CBC encryption whatever it is given, run on the calling thread; other jobs on
// threads of their own, each with its own connection to the service.
TEST(AesPieceJobsTest, CbcEncryptionAndOneJobRunOnTheCallingThread) {
  const std::set<std::thread::id> caller{std::this_thread::get_id()};
  struct Case {
    AesDirection direction;
    AesMode mode;
    size_t jobs;
    bool onCaller;
  };
  const Case cases[] = {
      {AesDirection::kEncrypt, AesMode::kCbc, 4, true},
      {AesDirection::kEncrypt, AesMode::kCtr, 1, true},
      {AesDirection::kDecrypt, AesMode::kCbc, 1, true},
      {AesDirection::kEncrypt, AesMode::kCtr, 4, false},
      {AesDirection::kDecrypt, AesMode::kCtr, 4, false},
      {AesDirection::kDecrypt, AesMode::kCbc, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.direction)) + "/" +
                 std::to_string(static_cast<int>(c.mode)) + " with " + std::to_string(c.jobs));
    ThreadsSeen service;
    Bytes input =
        OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, Pattern(16), AesBlock{}, Pieces(8, 16));
    Stream(service, c.direction, c.mode, AesBlock{}, input, 16, c.jobs);
    std::set<std::thread::id> threads = service.threads();
    EXPECT_EQ(threads == caller, c.onCaller);
    EXPECT_LE(threads.size(), c.jobs);
  }
}

// The pieces before the failing one are written, none after it, and the pieces not started when
// it failed are never sent.
TEST(AesPieceJobsTest, AFailingPieceStopsTheRunAndIsThrown) {
  constexpr size_t kPieces = 64;
  for (uint8_t failing : {0, 5, 63}) {
    SCOPED_TRACE("piece " + std::to_string(failing) + " fails");
    GatheringService service(3, failing);
    Bytes input = Pieces(kPieces, 16);
    std::istringstream in(std::string(input.begin(), input.end()));
    std::ostringstream out;
    AesPieceChain chain(AesDirection::kEncrypt, AesMode::kCtr, AesBlock{});
    EXPECT_THROW(quorin_tool::RunAesStream(in, out, chain, service, {.pieceSize = 16, .jobs = 3},
                                           [](uint64_t) {}),
                 quorin_tool::ToolError);
    EXPECT_LE(out.str().size(), failing * size_t{16});
    // In flight: three jobs, and the pieces waiting for them, of twice as many.
    EXPECT_LE(service.calls(), failing + 1 + 6u);
  }
}

}  // namespace
