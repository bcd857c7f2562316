#include "rpc/record_marking.h"

#include <algorithm>
#include <cstring>

#include "rpc/rpc_program.h"

namespace quorind {

namespace {

// The least room a read is given, so that a stream of small records needs few reads.
constexpr size_t kLeastReadRoom = 4096;

}  // namespace

std::span<uint8_t> ByteQueue::Room(size_t size) {
  if (capacity_ - end_ < size && begin_ > 0) {
    std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < size) {
    const size_t grown = std::max({baseCapacity_, 2 * capacity_, end_ + size});
    // Left unset: every byte is written before it is read, and a fill would touch pages that a
    // small exchange never needs.
    std::unique_ptr<uint8_t[]> storage(new uint8_t[grown]);
    if (end_ > 0) {
      std::memcpy(storage.get(), storage_.get(), end_);
    }
    const size_t kept = end_;
    Release();
    storage_ = std::move(storage);
    capacity_ = grown;
    end_ = written_ = kept;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ByteQueue::Consume(size_t size) {
  begin_ += std::min(size, end_ - begin_);
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ > baseCapacity_) {
      Release();
    }
  }
}

void ByteQueue::Release() {
  if (storage_ != nullptr) {
    Wipe(storage_.get(), written_);
  }
  storage_.reset();
  capacity_ = begin_ = end_ = written_ = 0;
}

std::span<uint8_t> RecordReader::ReadRoom() {
  // Room grows with what arrives, never with what a mark merely announces.
  return queue_.Room(kLeastReadRoom);
}

bool RecordReader::ReadMark() {
  std::span<uint8_t> stream = queue_.bytes();
  if (stream.size() - scanned_ < kRecordMarkSize) {
    return false;
  }
  const uint32_t mark = LoadBigEndian32(stream.data() + scanned_);
  scanned_ += kRecordMarkSize;
  if (start_ == 0) {  // the first mark of the record
    start_ = joined_ = scanned_;
  }
  lastFragment_ = (mark & kLastFragment) != 0;
  fragmentLeft_ = mark & ~kLastFragment;
  // Every mark of the record stays in the queue until the record is done, so the marks count
  // as well as the payload: a stream of empty fragments is as long as its marks.
  const size_t held = scanned_ - start_ + kRecordMarkSize;
  tooLong_ = held > maxRecord_ || fragmentLeft_ > maxRecord_ - held;
  inFragment_ = true;
  return true;
}

RecordReader::Next RecordReader::Take(ByteView& record) {
  for (;;) {
    if (!inFragment_ && !ReadMark()) {
      return Next::kIncomplete;
    }
    if (tooLong_) {
      return Next::kTooLong;
    }
    std::span<uint8_t> stream = queue_.bytes();
    const size_t take = std::min<size_t>(fragmentLeft_, stream.size() - scanned_);
    if (scanned_ != joined_ && take > 0) {
      std::memmove(stream.data() + joined_, stream.data() + scanned_, take);
    }
    joined_ += take;
    scanned_ += take;
    fragmentLeft_ -= static_cast<uint32_t>(take);
    if (fragmentLeft_ > 0) {
      return Next::kIncomplete;
    }
    inFragment_ = false;
    if (lastFragment_) {
      record = stream.subspan(start_, joined_ - start_);
      return Next::kRecord;
    }
  }
}

void RecordReader::Done() {
  queue_.Consume(scanned_);
  start_ = joined_ = scanned_ = 0;
  lastFragment_ = false;
}

}  // namespace quorind
