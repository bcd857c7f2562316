#include "core/commands/commands_keys.h"

#include "core/commands/session_keys.h"
#include "core/crypto.h"
#include "quorin_protocol.h"

namespace quorind::keys {

namespace {

using crypto::AesMode;
using crypto::Direction;
using crypto::kAesBlock;
using crypto::kGcmTag;
using Status = QuorindStatus;

// Bounds the work a single AppUniqueKey request can demand.
constexpr uint32_t kMaxAppKeyIterations = 1'000'000;
constexpr size_t kAppKeyBytes = 16;

// Runs one whole AES operation in either direction. No cipher state is kept in the session, so
// each request brings its own IV and its data is complete in itself.
Status AesCipher(CommandContext& context, RequestReader& request, ResponseWriter& response,
                 Direction direction) {
  Session* session = nullptr;
  ByteView name, iv, data;
  uint32_t flag = 0;
  const SecretBytes* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name, iv, data, flag)) {
    return status;
  }
  if (Status status = FindAesKey(*session, name, key)) {
    return status;
  }
  // The range check must come before the mode is chosen below, where every accepted flag other
  // than CBC is taken as CTR. A further mode would need its own branch there.
  if (flag >= QUORIN_AES_MODE_COUNT || iv.size() != kAesBlock) {
    return QUORIND_UNSUPPORTED;
  }
  const AesMode mode = flag == QUORIN_AES_MODE_CBC ? AesMode::kCbcPkcs7 : AesMode::kCtr;
  // The cipher writes straight into the response. Room is reserved first because the final length
  // is known only afterwards: with CBC padding, 20 bytes encrypt to 32 and decrypt back to 20,
  // while CTR keeps 20 at 20. EndByteString then records the true length.
  std::span<uint8_t> output = response.BeginByteString(crypto::AesOutputRoom(data.size()));
  std::optional<size_t> length =
      crypto::AesCryptInto(mode, direction, key->view(), iv, data, output);
  if (!length) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.EndByteString(*length);
  return QUORIND_OK;
}

}  // namespace

Status AesDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  return AesCipher(context, request, response, Direction::kDecrypt);
}

Status RsaDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name, data;
  EVP_PKEY* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name, data)) {
    return status;
  }
  if (Status status = FindRsaKey(context, *session, name, key)) {
    return status;
  }
  // Padding and encoding parameter come from the session, not the request. The cast requires
  // crypto::RsaPadding to be numbered like the protocol's encryption schemes.
  std::optional<SecretBytes> plaintext =
      crypto::RsaDecrypt(key, static_cast<crypto::RsaPadding>(session->encryptionScheme),
                         session->encodingParameter, data);
  if (!plaintext) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(plaintext->view());
  return QUORIND_OK;
}

Status SetSignScheme(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  uint32_t scheme = 0;
  if (Status status = ParseInSession(context, request, session, scheme)) {
    return status;
  }
  // This check is what lets Sign cast the stored number without checking it again. A refused value
  // leaves the earlier scheme in force.
  if (scheme >= QUORIN_SIGN_SCHEME_COUNT) {
    return QUORIND_UNSUPPORTED;
  }
  session->signScheme = scheme;
  return QUORIND_OK;
}

Status SetEncryptionScheme(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  uint32_t scheme = 0;
  if (Status status = ParseInSession(context, request, session, scheme)) {
    return status;
  }
  // RsaDecrypt and ImportRsaEncryptedKey both cast this number to a padding, so nothing outside
  // the protocol's range may reach the session.
  if (scheme >= QUORIN_ENCRYPTION_SCHEME_COUNT) {
    return QUORIND_UNSUPPORTED;
  }
  session->encryptionScheme = scheme;
  return QUORIND_OK;
}

Status SetEncodingParameter(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView parameter;
  if (Status status = ParseInSession(context, request, session, parameter)) {
    return status;
  }
  if (parameter.size() > kMaxEncodingParameter) {
    return QUORIND_UNSUPPORTED;
  }
  // The session's size is adjusted before the bytes are replaced, so a refusal leaves the old
  // parameter untouched. Going from 10 to 30 bytes passes 10 and 30; an empty parameter passes 0
  // as the new size and clears the old one.
  if (Status status =
          ResizeSession(context, *session, session->encodingParameter.size(), parameter.size())) {
    return status;
  }
  session->encodingParameter.assign(parameter.begin(), parameter.end());
  return QUORIND_OK;
}

Status InitRsaKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, der;
  if (Status status = ParseInSession(context, request, session, name, der)) {
    return status;
  }
  crypto::PKey key = crypto::ParseRsaPrivateKeyDer(der);
  // A key that fails to parse counts as 0 bits, so the range check below refuses it along with
  // keys that are too small or too large. Both 1024 and 4096 bits are accepted.
  const int bits = key != nullptr ? crypto::KeyBits(key.get()) : 0;
  if (bits < 1024 || bits > 4096) {
    return QUORIND_WRONG_KEY;
  }
  return StoreKey(context, *session, name, RsaKey{std::move(key)});
}

Status InitAesKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, key;
  if (Status status = ParseInSession(context, request, session, name, key)) {
    return status;
  }
  return StoreAesKey(context, *session, name, SecretBytes(key));
}

Status CleanupKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name;
  if (Status status = ParseInSession(context, request, session, name)) {
    return status;
  }
  return DeleteKey(context, *session, name);
}

// Opens an AES key that was encrypted to an RSA key and stores it under a name. The plaintext goes
// only to the session; the client learns the status alone.
Status ImportRsaEncryptedKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView wrapped, name, rsaName;
  EVP_PKEY* rsa = nullptr;
  if (Status status = ParseInSession(context, request, session, wrapped, name, rsaName)) {
    return status;
  }
  if (Status status = FindRsaKey(context, *session, rsaName, rsa)) {
    return status;
  }
  std::optional<SecretBytes> key =
      crypto::RsaDecrypt(rsa, static_cast<crypto::RsaPadding>(session->encryptionScheme),
                         session->encodingParameter, wrapped);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  return StoreAesKey(context, *session, name, std::move(*key));
}

Status ImportAesEncryptedKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, kekName, iv, aad, wrapped;
  const SecretBytes* kek = nullptr;
  if (Status status = ParseInSession(context, request, session, name, kekName, iv, aad, wrapped)) {
    return status;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (iv.empty()) {
    return QUORIND_UNSUPPORTED;
  }
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (wrapped.size() < kGcmTag) {
    return QUORIND_CRYPTO_FAILURE;
  }
  // The tag is the end of the wrapped field: with a 16-byte tag, 32 bytes split into 16 of
  // ciphertext and 16 of tag. The key is stored only if the tag matches the ciphertext, IV and
  // additional data.
  const size_t cut = wrapped.size() - kGcmTag;
  std::optional<SecretBytes> key =
      crypto::AesGcmOpen(kek->view(), iv, aad, wrapped.first(cut), wrapped.subspan(cut));
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  return StoreAesKey(context, *session, name, std::move(*key));
}

Status ExportKey(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name;
  EVP_PKEY* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name)) {
    return status;
  }
  // Only public keys leave the service in the clear.
  if (Status status = FindRsaKey(context, *session, name, key)) {
    // A name that holds the wrong kind of key is reported as a refusal to export; other lookup
    // failures pass through unchanged.
    return status == QUORIND_WRONG_KEY ? QUORIND_NOT_PERMITTED : status;
  }
  std::optional<Bytes> der = crypto::PublicKeyDer(key);
  if (!der) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(*der);
  return QUORIND_OK;
}

Status ExportAesEncryptedKey(CommandContext& context, RequestReader& request,
                             ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name, kekName, iv;
  const SecretBytes* key = nullptr;
  const SecretBytes* kek = nullptr;
  if (Status status = ParseInSession(context, request, session, name, kekName, iv)) {
    return status;
  }
  // The device key's name is turned away before any lookup, so the client gets this status and not
  // one from FindAesKey.
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  if (Status status = FindAesKey(*session, name, key)) {
    return status;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (iv.empty()) {
    return QUORIND_UNSUPPORTED;
  }
  // No additional data is sealed in, so importing the result again requires an empty aad field.
  std::optional<crypto::GcmSealed> sealed = crypto::AesGcmSeal(kek->view(), iv, {}, key->view());
  if (!sealed) {
    return QUORIND_CRYPTO_FAILURE;
  }
  // Ciphertext and tag are separate fields here, whereas ImportAesEncryptedKey expects them joined
  // in one, ciphertext first.
  response.ByteString(sealed->ciphertext);
  response.ByteString(sealed->tag);
  return QUORIND_OK;
}

// Derives a key bound to this device and stores it in the session without returning it. The same
// application id, info and iteration count give the same key again, as long as the device secret
// is unchanged.
Status AppUniqueKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, applicationId, info;
  uint32_t iterations = 0;
  if (Status status =
          ParseInSession(context, request, session, name, applicationId, iterations, info)) {
    return status;
  }
  if (iterations == 0 || iterations > kMaxAppKeyIterations) {
    return QUORIND_UNSUPPORTED;
  }
  // Checked before the derivation, so a refused name doesn't cost up to a million iterations.
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  // The salt is the application id followed directly by info; changing this order would change
  // every derived key.
  Bytes salt(applicationId.begin(), applicationId.end());
  salt.insert(salt.end(), info.begin(), info.end());
  std::optional<SecretBytes> key =
      crypto::Pbkdf2Sha256(context.device.secret.view(), salt, iterations, kAppKeyBytes);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  return StoreAesKey(context, *session, name, std::move(*key));
}

Status AesEncrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  return AesCipher(context, request, response, Direction::kEncrypt);
}

}  // namespace quorind::keys
