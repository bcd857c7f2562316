// The byte streams of one connection: records taken out of what arrives (record marking, RFC
// 5531 section 11) and replies queued until the peer takes them. Both keep their storage between
// records, so that steady traffic allocates nothing, and wipe what was written of it when they
// let it go: requests and replies carry key material.
#ifndef QUORIND_RECORD_MARKING_H_
#define QUORIND_RECORD_MARKING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"

namespace quorind {

// Bytes filled at the end and drained from the front. Its storage is taken from the heap only
// when first needed, and wiped only as far as it was ever written, so that an idle or short-lived
// connection costs no more memory than it used.
class ByteQueue {
 public:
  explicit ByteQueue(size_t baseCapacity) : baseCapacity_(baseCapacity) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Release(); }

  // Contiguous room at the end for at least size bytes (all the free room there is), moving or
  // growing the storage when needed. Bytes written there count once committed.
  std::span<uint8_t> Room(size_t size);
  void Commit(size_t size) {
    end_ += size;
    written_ = end_ > written_ ? end_ : written_;
  }
  // Drops bytes from the front; storage grown past the base capacity is let go once empty.
  void Consume(size_t size);

  std::span<uint8_t> bytes() { return {storage_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  // The heap block it holds, written or not.
  size_t capacity() const { return capacity_; }

 private:
  // Wipes what was written and gives the block back.
  void Release();

  size_t baseCapacity_;
  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t written_ = 0;  // how far from the start the block was ever written
};

// Joins the fragments of each record in place, behind the first record mark, so that a record
// sent as one fragment is never moved.
class RecordReader {
 public:
  RecordReader(size_t baseCapacity, uint32_t maxRecord)
      : queue_(baseCapacity), maxRecord_(maxRecord) {}

  // Where the next read from the connection goes, and how much of it arrived.
  std::span<uint8_t> ReadRoom();
  void Received(size_t count) { queue_.Commit(count); }

  enum class Next { kRecord, kIncomplete, kTooLong };
  // The next whole record, valid until Done. kTooLong when a record, with the marks of its
  // fragments, would hold more than the largest record: the stream cannot be followed past it.
  Next Take(ByteView& record);
  // Drops the record that Take gave.
  void Done();
  // The bytes of requests that arrived and are not yet answered.
  size_t held() const { return queue_.size(); }
  // Whether bytes of a record that has not come whole are waiting.
  bool partial() const { return !queue_.empty(); }

 private:
  bool ReadMark();

  ByteQueue queue_;
  uint32_t maxRecord_;
  // Offsets from the front of the queue: where the record's bytes start and end, and how far
  // the stream was read.
  size_t start_ = 0;
  size_t joined_ = 0;
  size_t scanned_ = 0;
  uint32_t fragmentLeft_ = 0;
  bool inFragment_ = false;
  bool lastFragment_ = false;
  bool tooLong_ = false;
};

}  // namespace quorind

#endif  // QUORIND_RECORD_MARKING_H_
