// Known-answer tests of every algorithm that the commands use, run once at start-up. Their
// results are the table that command 0 answers.
#ifndef QUORIND_SELF_TEST_H_
#define QUORIND_SELF_TEST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quorind {

struct SelfTestResult {
  std::string name;  // at most 29 bytes
  bool passed = false;
  uint32_t vectors = 0;
};

std::vector<SelfTestResult> RunSelfTests();

}  // namespace quorind

#endif  // QUORIND_SELF_TEST_H_
