#include "commands_marlin.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"
#include "session_keys.h"

namespace quorind::marlin {

namespace {

using crypto::AesMode;
using crypto::Direction;
using crypto::kAesBlock;
using crypto::kWrapInitialValue;
using Status = QuorindStatus;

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
  uint64_t position = 0;
  for (size_t at = 0; at < map.size(); at += 8) {
    position += LoadLittleEndian32(map.data() + at);
    const uint32_t length = LoadLittleEndian32(map.data() + at + 4);
    if (length != 0) {
      ranges.push_back({static_cast<size_t>(position), length});
    }
    position += length;
  }
  return position == sampleSize;
}

// Decrypts the protected ranges as one stream: CTR runs its counter on, CBC chains its blocks.
Status DecryptSample(uint32_t mode, ByteView key, ByteView iv, ByteView map, ByteView sample,
                     ResponseWriter& response) {
  std::vector<Range> ranges;
  if (mode > 1 || iv.size() != kAesBlock || !ProtectedRanges(map, sample.size(), ranges)) {
    return QUORIND_UNSUPPORTED;
  }
  SecretBytes joined;
  for (const Range& range : ranges) {
    const size_t at = joined.size();
    joined.resize(at + range.length);
    std::memcpy(joined.data() + at, sample.data() + range.offset, range.length);
  }
  if (mode == 1 && joined.size() % kAesBlock != 0) {
    return QUORIND_UNSUPPORTED;
  }
  const AesMode aesMode = mode == 0 ? AesMode::kCtr : AesMode::kCbcNoPadding;
  std::optional<SecretBytes> clear =
      crypto::AesCrypt(aesMode, Direction::kDecrypt, key, iv, joined.view());
  if (!clear) {
    return QUORIND_CRYPTO_FAILURE;
  }
  Bytes output(sample.begin(), sample.end());
  size_t taken = 0;
  for (const Range& range : ranges) {
    std::memcpy(output.data() + range.offset, clear->data() + taken, range.length);
    taken += range.length;
  }
  response.ByteString(output);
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
  if (slot >= kStarfishSlots) {
    return QUORIND_UNSUPPORTED;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (initialValue.size() != kWrapInitialValue) {
    return QUORIND_UNSUPPORTED;
  }
  std::optional<SecretBytes> key = crypto::AesKeyUnwrap(kek->view(), initialValue, wrapped);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  if (!IsAesKeySize(key->size())) {
    return QUORIND_WRONG_KEY;
  }
  session->starfish[slot] = StarfishKey{std::move(*key), Bytes(keyId.begin(), keyId.end()),
                                        generation, Bytes(label.begin(), label.end())};
  return QUORIND_OK;
}

}  // namespace quorind::marlin
