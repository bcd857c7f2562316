// What the tests of the built tool share: a private quorind for the tests of a process, a runner
// of the tool against it, and small helpers for bytes and the tool's JSON.
#ifndef QUORIN_TESTS_TOOL_TOOL_FIXTURE_H_
#define QUORIN_TESTS_TOOL_TOOL_FIXTURE_H_

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "quorind_fixture.h"
#include "service_test_support.h"
#include "test_environment.h"
#include "text_files.h"
#include "tool_runner.h"

namespace quorin_tool::test {

using quorin::test::TempDir;
using quorind::test::Bytes;

// The value of a string member of a one-line JSON object: enough for the tool's own output,
// whose strings hold no quotes.
inline std::string JsonString(const std::string& json, const std::string& key) {
  std::smatch match;
  std::regex member("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(json, match, member) ? match[1].str() : std::string();
}

inline std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += {kDigits[byte >> 4], kDigits[byte & 15]};
  }
  return hex;
}

inline Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string WriteBytes(const TempDir& directory, const std::string& name,
                              const Bytes& bytes) {
  std::string path = directory.File(name);
  WriteText(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// One private quorind for the tests of a process; each test runs the tool against it.
class ToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quorind::test::QuorindOptions options;
    options.stateTemplate = quorind::test::SharedStateFolder();
    quorind::test::SharedDeviceState();  // makes the template on first use
    quorind_ = new quorind::test::QuorindProcess(options);
    ASSERT_TRUE(quorind_->Start()) << quorind_->error();
  }
  static void TearDownTestSuite() {
    delete quorind_;
    quorind_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(quorind_ != nullptr && quorind_->running()); }

  ToolResult Tool(const std::vector<std::string>& arguments, const std::string& stdinFile = "") {
    return runner_.Run(arguments, stdinFile);
  }

  // The device public key (DER SubjectPublicKeyInfo), as the tool exports it.
  Bytes DevicePublicKey() {
    std::string path = directory_.File("device-public.der");
    EXPECT_EQ(Tool({"export-key", "--format", "der", "-o", path}).exitStatus, 0);
    return AsBytes(ReadText(path));
  }

  static inline quorind::test::QuorindProcess* quorind_ = nullptr;
  TempDir directory_;
  ToolRunner runner_{QUORIN_TOOL_UNDER_TEST,
                     {{"QUORIN_SERVICE", quorind_ ? quorind_->serviceAddress() : ""},
                      {"QUORIN_SERVICE_RETRY_MS", "20"}}};
};

}  // namespace quorin_tool::test

#endif  // QUORIN_TESTS_TOOL_TOOL_FIXTURE_H_
