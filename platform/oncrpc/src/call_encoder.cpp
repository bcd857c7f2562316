// The call records of the RPC stream: the call header, from the last one where it serves, the
// arguments as XDR items, and long byte runs left where they lie.
#include <cstdlib>
#include <cstring>

#include "rpc_stream.h"

namespace quorin::oncrpc {

namespace {

constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kCall = 0;
constexpr size_t kInitialCallCapacity = 4096;
constexpr uint8_t kZeros[4] = {};

}  // namespace

CallEncoder::CallEncoder() {
  data_ = static_cast<uint8_t*>(std::malloc(kInitialCallCapacity));
  capacity_ = data_ != nullptr ? kInitialCallCapacity : 0;
}

bool CallEncoder::Grow(size_t more) {
  size_t capacity = capacity_ > 0 ? capacity_ : kInitialCallCapacity;
  while (more > capacity - size_) {
    if (capacity > SIZE_MAX / 2) {
      return started_ = false;
    }
    capacity *= 2;
  }
  auto* data = static_cast<uint8_t*>(std::realloc(data_, capacity));
  if (data == nullptr) {
    return started_ = false;
  }
  data_ = data;
  capacity_ = capacity;
  return true;
}

bool CallEncoder::Append(const void* bytes, size_t count) {
  // An empty authentication body may be null, and memcpy must not be given null.
  if (count == 0) {
    return true;
  }
  if (!Reserve(count)) {
    return false;
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
  return true;
}

bool CallEncoder::PutUint32AfterGrowing(uint32_t value) {
  if (!started_ || !Reserve(sizeof value)) {
    return false;
  }
  StoreWord(data_ + size_, value);
  size_ += sizeof value;
  return true;
}

bool CallEncoder::PutOpaqueAnyhow(const void* bytes, uint32_t count) {
  if (!started_ || (count > 0 && bytes == nullptr)) {
    return false;
  }
  if (count >= kReferencedRunMin && referenceCount_ < kMaxReferences) {
    references_[referenceCount_++] = Reference{size_, bytes, count};
    referencedBytes_ += count;
  } else if (!Append(bytes, count)) {
    return false;
  }
  return Append(kZeros, Padding(count));
}

bool CallEncoder::PutAuth(const OncRpcAuth& auth) {
  if (auth.length > kMaxAuthBody) {
    return false;
  }
  return PutUint32(auth.flavor) && PutUint32(auth.length) &&
         PutOpaqueAnyhow(auth.body, auth.length);
}

bool CallEncoder::Start(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                        const OncRpcAuth& credential, const OncRpcAuth& verifier) {
  return StartFromTemplate(xid, program, version, procedure, credential, verifier) ||
         StartAfresh(xid, program, version, procedure, credential, verifier);
}

bool CallEncoder::StartAfresh(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                              const OncRpcAuth& credential, const OncRpcAuth& verifier) {
  const bool plain = credential.length == 0 && verifier.length == 0;
  header_.valid = false;
  size_ = 0;
  started_ = Reserve(kHeaderBytes);
  if (!started_) {
    return false;
  }
  // The record mark, known once the record is complete, then the call header (RFC 5531).
  uint8_t* out = data_;
  StoreWord(out, 0);
  StoreWord(out + 4, xid);
  StoreWord(out + 8, kCall);
  StoreWord(out + 12, kRpcVersion);
  StoreWord(out + 16, program);
  StoreWord(out + 20, version);
  StoreWord(out + 24, procedure);
  if (plain) {
    // Bodiless authentication, as every call of the stubs: the whole header in 11 stores, kept
    // for the next call.
    StoreWord(out + 28, credential.flavor);
    StoreWord(out + 32, 0);
    StoreWord(out + 36, verifier.flavor);
    StoreWord(out + 40, 0);
    size_ = kHeaderBytes;
    header_ = HeaderKey{program, version, credential.flavor, verifier.flavor, true};
    return true;
  }
  size_ = 28;
  started_ = PutAuth(credential) && PutAuth(verifier);
  return started_;
}

std::span<iovec> CallEncoder::FinishWithReferences() {
  const uint64_t length = size_ - 4 + referencedBytes_;
  if (!started_ || length > kMaxFragment) {
    return {};
  }
  StoreWord(data_, kLastFragment | static_cast<uint32_t>(length));
  if (referenceCount_ == 1) {
    // A call with one long run, as a buffer write is.
    const Reference& reference = references_[0];
    pieces_[0] = iovec{data_, reference.position};
    pieces_[1] = iovec{const_cast<void*>(reference.bytes), reference.count};
    pieces_[2] = iovec{data_ + reference.position, size_ - reference.position};
    return {pieces_.data(), 3};
  }
  size_t pieceCount = 0;
  size_t from = 0;
  for (size_t i = 0; i < referenceCount_; ++i) {
    const Reference& reference = references_[i];
    pieces_[pieceCount++] = iovec{data_ + from, reference.position - from};
    pieces_[pieceCount++] = iovec{const_cast<void*>(reference.bytes), reference.count};
    from = reference.position;
  }
  pieces_[pieceCount++] = iovec{data_ + from, size_ - from};
  return {pieces_.data(), pieceCount};
}

}  // namespace quorin::oncrpc
