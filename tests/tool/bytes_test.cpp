// Byte-string arguments (hex or @file) and PEM text.
#include "bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "errors.h"
#include "pem.h"
#include "test_environment.h"

namespace {

using quorin::test::TempDir;
using quorin_tool::Bytes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The prefix is dropped before the digits are paired, so "0x0102" gives two bytes and not three.
// An empty string is valid and decodes to no bytes.
TEST(HexTest, DecodesEitherCaseWithOrWithoutPrefix) {
  struct Case {
    const char* hex;
    Bytes bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"00", {0x00}},
      {"0aFf", {0x0A, 0xFF}},
      {"0x0102", {0x01, 0x02}},
      {"0XdeadBEEF", {0xDE, 0xAD, 0xBE, 0xEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(quorin_tool::HexDecode(c.hex), c.bytes);
  }
}

// A bad character is reported ahead of an odd length: "abz" has three characters, yet the error
// names 'z'. A prefix does not count towards the length, so "0x1" has one digit, and an 'x'
// without its leading 0 is just a bad character. A control character such as a tab is shown by its
// byte value, since printing it would not be readable.
TEST(HexTest, RefusesOddLengthsAndOtherCharactersNamingThePosition) {
  struct Case {
    const char* hex;
    const char* message;
  };
  const Case cases[] = {
      {"abc", "odd number of hex digits (3)"},
      {"0x1", "odd number of hex digits (1)"},
      {"0g", "'g' at position 1 is not a hex digit"},
      {"12 34 ", "' ' at position 2 is not a hex digit"},
      {"x0", "'x' at position 0 is not a hex digit"},
      {"abz", "'z' at position 2 is not a hex digit"},
      {"00\t1", "byte 0x09 at position 2 is not a hex digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    try {
      quorin_tool::HexDecode(c.hex);
      // Reached only if the call returned. ADD_FAILURE records the failure without leaving the
      // test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const quorin_tool::UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(HexTest, EncodesLowercaseAndRoundTrips) {
  // Every byte value goes in once, so the round trip covers both digits of each byte.
  Bytes all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<uint8_t>(i));
  }
  std::string hex = quorin_tool::HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // The text has 512 characters; its last four spell the bytes 254 and 255.
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(quorin_tool::HexDecode(hex), all);
}

class BytesArgumentTest : public ::testing::Test {
 protected:
  std::filesystem::path WriteTemporary(const std::string& content) {
    // The process ID keeps test processes that run at the same time from sharing one file.
    path_ = std::filesystem::temp_directory_path() /
            ("quorin-tool-bytes-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  // Runs after a failed test too. If a test wrote nothing, path_ is still empty and remove returns
  // false without throwing.
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
};

TEST_F(BytesArgumentTest, AtFileGivesTheFileBytesUnchanged) {
  // The explicit length is needed because the content starts with a NUL; without it the string
  // would be empty. The newline and the 0xFF byte show that a file is taken raw, neither trimmed
  // nor decoded as hex.
  std::string content("\x00\x01 ab\n\xff", 7);
  auto path = WriteTemporary(content);
  EXPECT_EQ(quorin_tool::ParseBytesArgument("@" + path.string(), "--key", 64),
            Bytes(content.begin(), content.end()));
}

TEST_F(BytesArgumentTest, ReportsTheArgumentAndTheFault) {
  try {
    // Four characters is an even length, so the only fault to report is the 'z'. The message has
    // to carry the option's name as well as the decoder's own text.
    quorin_tool::ParseBytesArgument("12z4", "--iv", 16);
    ADD_FAILURE() << "accepted";
  } catch (const quorin_tool::UsageError& e) {
    EXPECT_THAT(e.what(), HasSubstr("--iv: 'z' at position 2 is not a hex digit"));
    EXPECT_THAT(e.what(), HasSubstr("@FILE"));
  }
  EXPECT_THROW(quorin_tool::ParseBytesArgument("@/nonexistent/quorin-key", "--key", 32),
               quorin_tool::ToolError);
}

// A FIFO without a writer would make the read wait, a device would never end: @FILE reads a
// regular file, and no more of it than its option takes.
TEST(ArgumentFileTest, OnlyARegularFileOfAtMostTheLimitIsRead) {
  TempDir directory;
  const std::string fifo = directory.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string full = directory.File("full");
  // Exactly 32 bytes, the limit passed below, must still be read; the file of 33 bytes is the
  // smallest that must be refused.
  std::ofstream(full, std::ios::binary) << std::string(32, 'k');
  const std::string over = directory.File("over");
  std::ofstream(over, std::ios::binary) << std::string(33, 'k');
  const std::string folder = directory.path().string();
  struct Case {
    std::string path;
    std::string message;  // empty: read
  };
  const Case cases[] = {
      {full, ""},
      {over, "--key: " + over + " holds more than 32 bytes, the most that --key takes"},
      {fifo, fifo + " is a FIFO; --key @FILE reads a regular file"},
      {"/dev/zero", "/dev/zero is a device; --key @FILE reads a regular file"},
      {folder, folder + " is a folder; a file is needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      EXPECT_EQ(quorin_tool::ParseBytesArgument("@" + c.path, "--key", 32), Bytes(32, 'k'));
      // A row passes in one of two ways: the read returns and the message is empty, or it throws
      // and the text matches. An unexpected refusal therefore fails against the empty message.
      EXPECT_THAT(c.message, IsEmpty());
    } catch (const quorin_tool::UsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// With two trailing NULs one stays, so the expected string needs an explicit length of 2 to hold
// it.
TEST(AsTextTest, DropsOneTrailingNulOnly) {
  EXPECT_EQ(quorin_tool::AsText(Bytes{'a', 'b', 0}), "ab");
  EXPECT_EQ(quorin_tool::AsText(Bytes{'a', 0, 0}), std::string("a\0", 2));
  EXPECT_EQ(quorin_tool::AsText(Bytes{'a'}), "a");
  EXPECT_EQ(quorin_tool::AsText(Bytes{}), "");
}

std::string OpenSslBase64(const Bytes& bytes) {
  // EVP_EncodeBlock writes 4 characters for each 3 bytes begun, then a NUL. For 100 bytes that is
  // 4 * 34 = 136 characters, plus 1 for the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  text.resize(static_cast<size_t>(written));
  return text;
}

// The 136 characters split into lines of 64, 64 and 8. The expected base64 comes from OpenSSL, so
// the encoder is not checked against itself.
TEST(PemTest, WrapsAt64ColumnsBetweenTheLabelLines) {
  Bytes der(100, 0xAB);
  std::string pem = quorin_tool::PemEncode("CERTIFICATE", der);
  std::string base64 = OpenSslBase64(der);
  ASSERT_EQ(base64.size(), 136u);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + base64.substr(0, 64) + "\n" +
                     base64.substr(64, 64) + "\n" + base64.substr(128) + "\n" +
                     "-----END CERTIFICATE-----\n");
  // A body of exactly 64 characters is one line, with no empty line after it.
  Bytes exact(48, 0);
  EXPECT_EQ(quorin_tool::PemEncode("PUBLIC KEY", exact),
            "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'A') + "\n-----END PUBLIC KEY-----\n");
}

}  // namespace
