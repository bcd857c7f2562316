// Large data end to end: 1 MiB through the 1024-byte window, about a thousand chunks each way
// per call. The times are recorded for the notes; speed itself is the benchmarks' business.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "e2e_support.h"

namespace quorin::e2e {
namespace {

using LargeDataTest = EndToEndTest<>;

constexpr size_t kMebibyte = 1 << 20;

TEST_F(LargeDataTest, OneMebibyteEncryptsAsOpenSslAndDecryptsBack) {
  KeySession session;
  ASSERT_EQ(session.status(), 0);
  const Bytes key = RandomBytes(16);
  const Bytes iv = RandomBytes(16);
  const Bytes plaintext = RandomBytes(kMebibyte);
  ASSERT_EQ(InitAesKey(session.id(), "bulk", key), 0);

  const auto start = std::chrono::steady_clock::now();
  const Result encrypted = AesEncrypt(session.id(), "bulk", iv, plaintext, 0);
  const auto encryptedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(encrypted.status, 0);
  // Compared as a whole: a failure message should not print a mebibyte.
  EXPECT_TRUE(encrypted.bytes == Aes(AesMode::kCbcPkcs7, true, key, iv, plaintext));

  const auto decryptStart = std::chrono::steady_clock::now();
  const Result decrypted = AesDecrypt(session.id(), "bulk", iv, encrypted.bytes, 0);
  const auto decryptedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(decrypted.status, 0);
  EXPECT_TRUE(decrypted.bytes == plaintext);

  using Milliseconds = std::chrono::duration<double, std::milli>;
  const double encryptMs = Milliseconds(encryptedAt - start).count();
  const double decryptMs = Milliseconds(decryptedAt - decryptStart).count();
  RecordProperty("encrypt_1MiB_ms", std::to_string(encryptMs));
  RecordProperty("decrypt_1MiB_ms", std::to_string(decryptMs));
  std::printf("1 MiB round trip through quorind: encrypt %.1f ms, decrypt %.1f ms\n", encryptMs,
              decryptMs);
}

}  // namespace
}  // namespace quorin::e2e
