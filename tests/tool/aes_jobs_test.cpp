// aes-encrypt and aes-decrypt with several pieces in flight, against a private quorind: the output
// is the one of a single AES operation (OpenSSL) whatever --jobs is, and a failure leaves none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "openssl_aes.h"
#include "tool_fixture.h"

namespace {

using quorin_tool::AesBlock;
using quorin_tool::AesDirection;
using quorin_tool::AesMode;
using quorin_tool::test::AsBytes;
using quorin_tool::test::Hex;
using quorin_tool::test::OpenSslAes;
using quorin_tool::test::ReadText;
using quorin_tool::test::ToolResult;
using quorin_tool::test::ToolTest;
using quorin_tool::test::WriteBytes;
using quorind::test::Bytes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr size_t kPiece = 4096;

class AesJobsTest : public ToolTest {
 protected:
  std::vector<std::string> Arguments(const char* subcommand, const char* mode,
                                     const std::string& input, const std::string& output,
                                     size_t jobs) {
    return {subcommand,
            "--key",
            Hex(key_),
            "--iv",
            Hex(iv_),
            "--mode",
            mode,
            "-i",
            input,
            "-o",
            output,
            "--piece-size",
            std::to_string(kPiece),
            "--jobs",
            std::to_string(jobs),
            "--json"};
  }
  const Bytes key_ = quorind::test::RandomBytes(32);
  const Bytes iv_ = quorind::test::RandomBytes(16);
  AesBlock Iv() const {
    AesBlock iv;
    std::copy(iv_.begin(), iv_.end(), iv.begin());
    return iv;
  }
};

TEST_F(AesJobsTest, EveryJobCountGivesWhatOpenSslGives) {
  struct Case {
    const char* mode;
    AesMode aes;
    AesDirection direction;
  };
  const Case cases[] = {
      {"ctr", AesMode::kCtr, AesDirection::kEncrypt},
      {"ctr", AesMode::kCtr, AesDirection::kDecrypt},
      {"cbc", AesMode::kCbc, AesDirection::kDecrypt},
  };
  // Around the piece boundaries, and more pieces than jobs.
  const size_t sizes[] = {1, kPiece, kPiece + 16, 3 * kPiece - 1, 9 * kPiece + 5};
  for (const Case& c : cases) {
    bool encrypt = c.direction == AesDirection::kEncrypt;
    for (size_t size : sizes) {
      Bytes plain = quorind::test::RandomBytes(size);
      Bytes input = encrypt ? plain : OpenSslAes(AesDirection::kEncrypt, c.aes, key_, Iv(), plain);
      Bytes expected =
          encrypt ? OpenSslAes(AesDirection::kEncrypt, c.aes, key_, Iv(), plain) : plain;
      std::string in = WriteBytes(directory_, "in", input);
      for (size_t jobs : {1, 2, 4, 7}) {
        SCOPED_TRACE(std::string(c.mode) + (encrypt ? " encryption of " : " decryption of ") +
                     std::to_string(input.size()) + " bytes with " + std::to_string(jobs) +
                     " jobs");
        std::string out = directory_.File("out");
        ToolResult run =
            Tool(Arguments(encrypt ? "aes-encrypt" : "aes-decrypt", c.mode, in, out, jobs));
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_TRUE(AsBytes(ReadText(out)) == expected);
        size_t pieces = (input.size() + kPiece - 1) / kPiece;
        EXPECT_THAT(run.out, HasSubstr("\"jobs\":" + std::to_string(std::min(jobs, pieces))));
      }
    }
  }
}

// Also through standard output, where the library's diagnostics must not go.
TEST_F(AesJobsTest, StandardOutputCarriesTheDataInOrder) {
  Bytes plain = quorind::test::RandomBytes(20 * kPiece + 3);
  std::string in = WriteBytes(directory_, "in", plain);
  ToolResult run = Tool({"aes-encrypt", "--key", Hex(key_), "--iv", Hex(iv_), "--mode", "ctr", "-i",
                         in, "--piece-size", std::to_string(kPiece), "--jobs", "4"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(AsBytes(run.out) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCtr, key_, Iv(), plain));
  EXPECT_THAT(run.err, IsEmpty());
}

TEST_F(AesJobsTest, CbcEncryptionRunsAsOneStreamAndSaysSo) {
  Bytes plain = quorind::test::RandomBytes(5 * kPiece);
  std::string in = WriteBytes(directory_, "in", plain);
  std::string out = directory_.File("out");
  ToolResult run = Tool(Arguments("aes-encrypt", "cbc", in, out, 4));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(AsBytes(ReadText(out)) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, key_, Iv(), plain));
  EXPECT_THAT(run.out, HasSubstr(R"("jobs":1)"));
  EXPECT_EQ(run.err,
            "quorin: --jobs 4: AES-CBC encryption chains each piece to the ciphertext before it, "
            "so it runs as one stream\n");
}

// The last piece fails the padding check while the others are in flight or done: no output file.
TEST_F(AesJobsTest, AFailingPieceLeavesNoOutput) {
  Bytes cipher = OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, key_, Iv(),
                            quorind::test::RandomBytes(12 * kPiece));
  cipher.back() ^= 0x5A;
  std::string in = WriteBytes(directory_, "bad.enc", cipher);
  std::string out = directory_.File("out");
  ToolResult run = Tool(Arguments("aes-decrypt", "cbc", in, out, 4));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_THAT(run.out, HasSubstr(R"("name":"crypto-failure")"));
  EXPECT_FALSE(std::filesystem::exists(out));
  for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("out")) << entry.path();
  }
}

TEST_F(AesJobsTest, JobsOutsideOneToSixtyFourAreAUsageError) {
  for (const char* jobs : {"0", "65", "two"}) {
    SCOPED_TRACE(jobs);
    ToolResult run = Tool({"aes-encrypt", "--key", Hex(key_), "--iv", Hex(iv_), "--jobs", jobs});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_THAT(run.err, HasSubstr("--jobs"));
  }
}

}  // namespace
