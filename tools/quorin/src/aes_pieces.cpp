#include "aes_pieces.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors.h"

namespace quorin_tool {

namespace {

// In PKCS#7 each padding byte holds the padding length, so a block of nothing but padding is 16
// bytes of value 16.
constexpr uint8_t kFullPadding = kAesBlockSize;

// Needs at least 16 bytes, or the start of the copy would lie before the data. RequireWholeBlocks
// and Pkcs7Pad ensure that for the callers.
AesBlock LastBlock(ByteView data) {
  AesBlock block;
  std::copy(data.end() - kAesBlockSize, data.end(), block.begin());
  return block;
}

void RequireWholeBlocks(ByteView piece) {
  if (piece.empty() || piece.size() % kAesBlockSize != 0) {
    throw ToolError("internal error: a middle piece of " + std::to_string(piece.size()) +
                    " bytes is not a whole number of blocks");
  }
}

// Reads up to size bytes; fewer only at the end of the stream.
Bytes ReadPiece(std::istream& in, size_t size) {
  Bytes piece(size);
  in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(size));
  // A short read at the end of the input also sets failbit, so only badbit counts as an error
  // here. Later reads then give an empty piece.
  if (in.bad()) {
    throw ToolError("cannot read the input");
  }
  piece.resize(static_cast<size_t>(in.gcount()));
  return piece;
}

void WritePiece(std::ostream& out, const Bytes& piece) {
  out.write(reinterpret_cast<const char*>(piece.data()),
            static_cast<std::streamsize>(piece.size()));
  if (!out) {
    throw ToolError("cannot write the output");
  }
}

}  // namespace

void AdvanceCounter(AesBlock& counter, uint64_t blocks) {
  unsigned carry = 0;
  // Works from the last byte up and stops once neither blocks nor a carry is left. Adding 1 to a
  // counter ending in 00 FF gives 0x100 in the last byte, stored as 00 with carry 1, and so an
  // ending of 01 00. A carry out of byte 0 is dropped.
  for (size_t i = kAesBlockSize; i-- > 0 && (blocks != 0 || carry != 0); blocks >>= 8) {
    unsigned sum = counter[i] + static_cast<unsigned>(blocks & 0xFF) + carry;
    counter[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

std::string NotWholeBlocks(const std::string& input, uint64_t bytes) {
  return input + ": " + std::to_string(bytes) +
         " bytes, not a multiple of 16: AES-CBC ciphertext is " + "whole 16-byte blocks";
}

Bytes Pkcs7Pad(ByteView data) {
  // Data that already fills its blocks still gets padding: 20 bytes get 12 more, 32 bytes get 16
  // more.
  auto padding = static_cast<uint8_t>(kAesBlockSize - data.size() % kAesBlockSize);
  Bytes padded(data.begin(), data.end());
  padded.insert(padded.end(), padding, padding);
  return padded;
}

AesPieceChain::AesPieceChain(AesDirection direction, AesMode mode, const AesBlock& iv)
    : direction_(direction), mode_(mode), chain_(iv) {}

AesPiece AesPieceChain::Next(Bytes data, bool last) {
  if (!last) {
    RequireWholeBlocks(data);
  } else if (mode_ == AesMode::kCbc && direction_ == AesDirection::kDecrypt) {
    if (data.empty()) {
      throw ToolError("the input is empty: AES-CBC ciphertext has at least one block");
    }
    // Checked before the piece goes out, so that the service's padding check does not speak
    // for it.
    if (data.size() % kAesBlockSize != 0) {
      throw UsageError(NotWholeBlocks("the input", bytesIn_ + data.size()));
    }
  }
  bytesIn_ += data.size();
  AesPiece piece{.data = std::move(data), .chain = chain_, .last = last};
  if (mode_ == AesMode::kCtr) {
    AdvanceCounter(chain_, piece.data.size() / kAesBlockSize);
  } else if (direction_ == AesDirection::kDecrypt) {
    chain_ = LastBlock(piece.data);
  }
  return piece;
}

AesPieceResult AesPieceChain::Run(AesService& service, const AesPiece& piece) const {
  AesPieceResult result{.bytesIn = piece.data.size()};
  if (mode_ == AesMode::kCtr) {
    if (!piece.data.empty()) {
      result.data =
          Request(service, direction_, piece.chain, piece.data, piece.data.size(), result);
    }
  } else if (direction_ == AesDirection::kEncrypt) {
    EncryptCbcWholeBlocks(service, piece.chain, piece.last ? Pkcs7Pad(piece.data) : piece.data,
                          result);
  } else if (!piece.last) {
    DecryptCbcMiddle(service, piece, result);
  } else {
    // The service checks and removes the padding, so the size of the answer is its own business.
    result.data = Request(service, direction_, piece.chain, piece.data, 0, result);
  }
  return result;
}

void AesPieceChain::Answered(const AesPieceResult& result) {
  if (Chained()) {
    chain_ = LastBlock(result.data);
  }
}

void AesPieceChain::EncryptCbcWholeBlocks(AesService& service, const AesBlock& iv, ByteView blocks,
                                          AesPieceResult& result) const {
  result.data =
      Request(service, AesDirection::kEncrypt, iv, blocks, blocks.size() + kAesBlockSize, result);
  result.data.resize(blocks.size());
}

void AesPieceChain::DecryptCbcMiddle(AesService& service, const AesPiece& piece,
                                     AesPieceResult& result) const {
  const Bytes fullPadding(kAesBlockSize, kFullPadding);
  Bytes padder = Request(service, AesDirection::kEncrypt, LastBlock(piece.data), fullPadding,
                         2 * kAesBlockSize, result);
  Bytes extended;
  extended.reserve(piece.data.size() + kAesBlockSize);
  extended.assign(piece.data.begin(), piece.data.end());
  extended.insert(extended.end(), padder.begin(), padder.begin() + kAesBlockSize);
  result.data =
      Request(service, AesDirection::kDecrypt, piece.chain, extended, piece.data.size(), result);
}

// expected 0 accepts any size.
Bytes AesPieceChain::Request(AesService& service, AesDirection direction, const AesBlock& iv,
                             ByteView data, size_t expected, AesPieceResult& result) const {
  Bytes out = service.Run(direction, mode_, iv, data);
  ++result.requests;
  if (expected != 0 && out.size() != expected) {
    throw ToolError("the service answered " + std::to_string(out.size()) + " bytes for " +
                    std::to_string(data.size()) + " (expected " + std::to_string(expected) + ")");
  }
  return out;
}

namespace {

// Reads the input one piece ahead: only a piece followed by an empty read is the last one.
class PieceReader {
 public:
  PieceReader(std::istream& in, size_t pieceSize)
      : in_(in), pieceSize_(pieceSize), next_(ReadPiece(in, pieceSize)) {}

  bool done() const { return done_; }

  // The next piece and whether it is the last.
  std::pair<Bytes, bool> Take() {
    Bytes current = std::move(next_);
    next_ = current.empty() ? Bytes{} : ReadPiece(in_, pieceSize_);
    done_ = next_.empty();
    return {std::move(current), done_};
  }

 private:
  std::istream& in_;
  size_t pieceSize_;
  Bytes next_;
  bool done_ = false;
};

class PieceWriter {
 public:
  PieceWriter(std::ostream& out, const std::function<void(uint64_t)>& progress)
      : out_(out), progress_(progress) {}

  void Write(const AesPieceResult& result) {
    WritePiece(out_, result.data);
    totals_.bytesIn += result.bytesIn;
    totals_.bytesOut += result.data.size();
    totals_.requests += result.requests;
    progress_(totals_.bytesIn);
  }
  const AesStreamTotals& totals() const { return totals_; }

 private:
  std::ostream& out_;
  const std::function<void(uint64_t)>& progress_;
  AesStreamTotals totals_;
};

AesStreamTotals RunInOrder(PieceReader& reader, PieceWriter& writer, AesPieceChain& chain,
                           AesService& service) {
  while (!reader.done()) {
    auto [data, last] = reader.Take();
    AesPieceResult result = chain.Run(service, chain.Next(std::move(data), last));
    chain.Answered(result);
    writer.Write(result);
  }
  return writer.totals();
}

// Blocks every signal on the calling thread for its lifetime: threads started meanwhile take
// none, so that the main thread, which blocks some of them around its own work, gets them all.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// Threads that run the pieces of a chain that is not Chained(), each with its own connection to
// the service (the transport keeps one per thread). Pieces are taken in the order submitted and
// handed back in that order.
class PieceWorkers {
 public:
  PieceWorkers(const AesPieceChain& chain, AesService& service, size_t jobs)
      : chain_(chain), service_(service) {
    SignalsBlocked blocked;
    threads_.reserve(jobs);
    try {
      for (size_t i = 0; i < jobs; ++i) {
        threads_.emplace_back([this] { Work(); });
      }
    } catch (...) {
      Stop();
      throw;
    }
  }
  PieceWorkers(const PieceWorkers&) = delete;
  PieceWorkers& operator=(const PieceWorkers&) = delete;
  // Pieces in flight end first; none starts any more.
  ~PieceWorkers() { Stop(); }

  size_t pending() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  void Submit(AesPiece piece) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{.piece = std::move(piece)});
    }
    submitted_.notify_one();
  }

  // The result of the oldest piece not taken yet, once it is there; throws the first failure of
  // any piece.
  AesPieceResult TakeOldest() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return failure_ || slots_.front().result; });
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    AesPieceResult result = std::move(*slots_.front().result);
    slots_.pop_front();
    ++firstSlot_;
    return result;
  }

 private:
  struct Slot {
    AesPiece piece;
    std::optional<AesPieceResult> result{};
  };

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    submitted_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    threads_.clear();
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      submitted_.wait(lock, [this] {
        return stopping_ || failure_ || nextToRun_ < firstSlot_ + slots_.size();
      });
      if (stopping_ || failure_) {
        return;
      }
      uint64_t index = nextToRun_++;
      // A deque keeps its elements in place as others come and go; this one stays until its
      // result is taken.
      Slot& slot = slots_[index - firstSlot_];
      lock.unlock();
      std::optional<AesPieceResult> result;
      std::exception_ptr failure;
      try {
        result = chain_.Run(service_, slot.piece);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !failure_) {
        failure_ = failure;
      }
      slot.result = std::move(result);
      finished_.notify_all();
    }
  }

  const AesPieceChain& chain_;
  AesService& service_;
  mutable std::mutex mutex_;
  std::condition_variable submitted_;
  std::condition_variable finished_;
  std::deque<Slot> slots_;
  uint64_t firstSlot_ = 0;  // the number of slots_.front() among all pieces submitted
  uint64_t nextToRun_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

AesStreamTotals RunInParallel(PieceReader& reader, PieceWriter& writer, AesPieceChain& chain,
                              AesService& service, size_t jobs) {
  PieceWorkers workers(chain, service, jobs);
  // Twice the jobs: a piece waits for each job while the one before it is written.
  const size_t window = 2 * jobs;
  while (!reader.done()) {
    auto [data, last] = reader.Take();
    workers.Submit(chain.Next(std::move(data), last));
    if (workers.pending() >= window) {
      writer.Write(workers.TakeOldest());
    }
  }
  while (workers.pending() > 0) {
    writer.Write(workers.TakeOldest());
  }
  return writer.totals();
}

}  // namespace

AesStreamTotals RunAesStream(std::istream& in, std::ostream& out, AesPieceChain& chain,
                             AesService& service, const AesStreamPlan& plan,
                             const std::function<void(uint64_t)>& progress) {
  PieceReader reader(in, plan.pieceSize);
  PieceWriter writer(out, progress);
  if (plan.jobs <= 1 || chain.Chained()) {
    return RunInOrder(reader, writer, chain, service);
  }
  return RunInParallel(reader, writer, chain, service, plan.jobs);
}

}  // namespace quorin_tool
