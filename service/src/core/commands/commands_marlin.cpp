#include "core/commands/commands_marlin.h"

#include <algorithm>
#include <cstring>

#include "core/commands/session_keys.h"
#include "core/crypto.h"
#include "quorin_protocol.h"

namespace quorind::marlin {

namespace {

using crypto::AesMode;
using crypto::Direction;
using crypto::kAesBlock;
using crypto::kWrapInitialValue;
using Status = QuorindStatus;

// Counts the variable-length parts only. ImportStarfishKey uses it for the old and the new key
// alike, so the session's size stays consistent when a slot is overwritten.
size_t MemoryOf(const StarfishKey& key) {
  return key.key.size() + key.keyId.size() + key.label.size();
}

struct Range {
  size_t offset;
  size_t length;
};

// The protected ranges of a map of (clear, protected) 32-bit little-endian pairs, which must
// cover the sample exactly.
bool ProtectedRanges(ByteView map, size_t sampleSize, std::vector<Range>& ranges) {
  if (map.size() % 8 != 0) {
    return false;
  }
  // For a 32-byte sample, the pairs (4, 16) and (0, 12) give ranges at offset 4 with length 16 and
  // at offset 20 with length 12, ending at 32. The 64-bit position keeps sums of 32-bit lengths
  // from wrapping.
  uint64_t position = 0;
  for (size_t at = 0; at < map.size(); at += 8) {
    position += LoadLittleEndian32(map.data() + at);
    const uint32_t length = LoadLittleEndian32(map.data() + at + 4);
    if (length != 0) {
      ranges.push_back({static_cast<size_t>(position), length});
    }
    position += length;
  }
  // The position never decreases, so ending exactly at the sample size proves that each range lies
  // inside the sample. An empty map fits only an empty sample.
  return position == sampleSize;
}

// Decrypts protected ranges as one stream, from the request straight into the response. A cipher
// block that spans ranges is gathered, decrypted and put back in its places, so that every byte
// is read once and written once.
class RangeDecryptor {
 public:
  explicit RangeDecryptor(crypto::AesStream& stream) : stream_(stream) {}

  // Ranges of 20 and then 12 bytes show the path: the first call decrypts 16 bytes directly and
  // carries 4, the second adds its 12 to complete the block, which is decrypted and scattered back
  // over both ranges.
  bool Decrypt(const uint8_t* input, uint8_t* output, size_t length) {
    for (; carried_ > 0 && length > 0; --length) {
      Carry(*input++, output++);
      if (carried_ == kAesBlock && !DecryptCarried()) {
        return false;
      }
    }
    // If bytes are left at this point, nothing is carried any more, so whole blocks line up with
    // the cipher stream and the tail below is always shorter than a block.
    const size_t whole = length - length % kAesBlock;
    if (whole > 0 && !stream_.Run(input, output, whole)) {
      return false;
    }
    for (size_t i = whole; i < length; ++i) {
      Carry(input[i], output + i);
    }
    return true;
  }

  // The last, partial block: CTR only, since CBC data comes in whole blocks.
  bool Finish() { return carried_ == 0 || DecryptCarried(); }

 private:
  void Carry(uint8_t byte, uint8_t* place) {
    carriedBytes_[carried_] = byte;
    places_[carried_++] = place;
  }

  // Runs on a full block, or on a shorter one from Finish. Nothing is put back if the cipher
  // fails.
  bool DecryptCarried() {
    uint8_t clear[kAesBlock];
    const bool decrypted = stream_.Run(carriedBytes_, clear, carried_);
    for (size_t i = 0; decrypted && i < carried_; ++i) {
      *places_[i] = clear[i];
    }
    Wipe(clear, sizeof clear);
    carried_ = 0;
    return decrypted;
  }

  crypto::AesStream& stream_;
  uint8_t carriedBytes_[kAesBlock] = {};
  // Points into the response buffer, which must therefore stay in place until Finish has run.
  uint8_t* places_[kAesBlock] = {};
  size_t carried_ = 0;
};

// Copies the clear ranges and decrypts the protected ones as one stream: CTR runs its counter on,
// CBC chains its blocks.
Status DecryptSample(uint32_t mode, ByteView key, ByteView iv, ByteView map, ByteView sample,
                     ResponseWriter& response) {
  std::vector<Range> ranges;
  if (mode >= QUORIN_STARFISH_MODE_COUNT || iv.size() != kAesBlock ||
      !ProtectedRanges(map, sample.size(), ranges)) {
    return QUORIND_UNSUPPORTED;
  }
  size_t protectedBytes = 0;
  for (const Range& range : ranges) {
    protectedBytes += range.length;
  }
  // The total counts, not the single range: CBC ranges of 20 and 12 bytes pass because they make
  // 32 together.
  if (mode == QUORIN_STARFISH_MODE_CBC && protectedBytes % kAesBlock != 0) {
    return QUORIND_UNSUPPORTED;
  }
  crypto::AesStream stream(
      mode == QUORIN_STARFISH_MODE_CTR ? AesMode::kCtr : AesMode::kCbcNoPadding,
      Direction::kDecrypt, key, iv);
  if (!stream.ok()) {
    return QUORIND_CRYPTO_FAILURE;
  }
  uint8_t* output = response.BeginByteString(sample.size()).data();
  RangeDecryptor decryptor(stream);
  size_t clearFrom = 0;
  for (const Range& range : ranges) {
    // Copies the clear gap before this range. Ranges are ascending and don't overlap, so the
    // difference can't go below zero.
    std::memcpy(output + clearFrom, sample.data() + clearFrom, range.offset - clearFrom);
    if (!decryptor.Decrypt(sample.data() + range.offset, output + range.offset, range.length)) {
      return QUORIND_CRYPTO_FAILURE;
    }
    clearFrom = range.offset + range.length;
  }
  // Copies the clear bytes after the last range, or the whole sample if nothing is protected.
  std::memcpy(output + clearFrom, sample.data() + clearFrom, sample.size() - clearFrom);
  if (!decryptor.Finish()) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.EndByteString(sample.size());
  return QUORIND_OK;
}

}  // namespace

Status StarfishDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  uint32_t slot = 0, mode = 0;
  ByteView keyId, iv, map, sample;
  if (Status status =
          ParseInSession(context, request, session, slot, mode, keyId, iv, map, sample)) {
    return status;
  }
  if (slot >= kStarfishSlots) {
    return QUORIND_UNSUPPORTED;
  }
  const std::optional<StarfishKey>& key = session->starfish[slot];
  // An empty slot and a differing key id give the same answer. Comparing the id keeps a client
  // from decrypting with a key that has since replaced the one it means.
  if (!key || !std::ranges::equal(key->keyId, keyId)) {
    return QUORIND_UNKNOWN_KEY;
  }
  return DecryptSample(mode, key->key.view(), iv, map, sample, response);
}

Status Identifier(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  uint32_t selector = 0;
  if (Status status = ParseInSession(context, request, session, selector)) {
    return status;
  }
  switch (selector) {
    case 0:
      response.ByteString(AsBytes(context.device.nodeId));
      return QUORIND_OK;
    case 1:
      response.ByteString(context.device.deviceId);
      return QUORIND_OK;
    case 2:
      response.ByteString(context.device.serial);
      return QUORIND_OK;
    default:
      return QUORIND_UNSUPPORTED;
  }
}

Status ImportStarfishKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  uint32_t slot = 0, generation = 0;
  ByteView keyId, kekName, initialValue, label, wrapped;
  const SecretBytes* kek = nullptr;
  if (Status status = ParseInSession(context, request, session, slot, generation, keyId, kekName,
                                     initialValue, label, wrapped)) {
    return status;
  }
  // Sizes are checked before the key is looked up and unwrapped, which bounds what a slot can
  // hold.
  if (slot >= kStarfishSlots || keyId.size() > kMaxKeyName || label.size() > kMaxKeyName) {
    return QUORIND_UNSUPPORTED;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (initialValue.size() != kWrapInitialValue) {
    return QUORIND_UNSUPPORTED;
  }
  // The client supplies the initial value, and unwrapping fails unless it is the one used for
  // wrapping.
  std::optional<SecretBytes> key = crypto::AesKeyUnwrap(kek->view(), initialValue, wrapped);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  if (!IsAesKeySize(key->size())) {
    return QUORIND_WRONG_KEY;
  }
  std::optional<StarfishKey>& held = session->starfish[slot];
  const size_t before = held ? MemoryOf(*held) : 0;
  StarfishKey stored{std::move(*key), Bytes(keyId.begin(), keyId.end()), generation,
                     Bytes(label.begin(), label.end())};
  // The size change must be granted before the slot is overwritten, so a refusal keeps the old key
  // usable. An empty slot counts as 0 bytes before.
  if (Status status = ResizeSession(context, *session, before, MemoryOf(stored))) {
    return status;
  }
  held = std::move(stored);
  return QUORIND_OK;
}

}  // namespace quorind::marlin
