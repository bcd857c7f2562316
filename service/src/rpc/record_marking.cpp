#include "record_marking.h"

#include <algorithm>
#include <cstring>

#include "rpc_program.h"

namespace quorind {

namespace {

// The least room a read is given, so that a stream of small records needs few reads.
constexpr size_t kLeastReadRoom = 4096;

}  // namespace

std::span<uint8_t> ByteQueue::Room(size_t size) {
  if (storage_.size() - end_ < size && begin_ > 0) {
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (storage_.size() - end_ < size) {
    SecretBytes grown(std::max({baseCapacity_, 2 * storage_.size(), end_ + size}));
    if (end_ > 0) {
      std::memcpy(grown.data(), storage_.data(), end_);
    }
    storage_ = std::move(grown);
  }
  return storage_.span().subspan(end_);
}

void ByteQueue::Consume(size_t size) {
  begin_ += std::min(size, end_ - begin_);
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (storage_.size() > baseCapacity_) {
      storage_ = SecretBytes();
    }
  }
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
  tooLong_ = fragmentLeft_ > maxRecord_ - (joined_ - start_);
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
