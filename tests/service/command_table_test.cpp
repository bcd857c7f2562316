// quorind's command table against the protocol's list: every code the library sends has a
// handler under the name the list gives it, and no other code has one.
#include "core/commands/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quorin_protocol.h"

namespace quorind::test {
namespace {

struct ListedCommand {
  uint32_t code;
  const char* serviceName;
};

constexpr ListedCommand kListed[] = {
#define QUORIND_TEST_LISTED(enumerator, code, operation, serviceName) {enumerator, serviceName},
    QUORIN_COMMAND_MAP(QUORIND_TEST_LISTED)
#undef QUORIND_TEST_LISTED
};

TEST(CommandTableTest, EveryListedCodeHasAHandlerUnderItsName) {
  for (const ListedCommand& listed : kListed) {
    SCOPED_TRACE("code " + std::to_string(listed.code));
    const quorind::CommandTableRow* command = quorind::FindCommand(listed.code);
    ASSERT_NE(command, nullptr);
    EXPECT_NE(command->run, nullptr);
    EXPECT_EQ(command->code, listed.code);
    EXPECT_STREQ(command->name, listed.serviceName);
  }
}

TEST(CommandTableTest, CodesOutsideTheListHaveNoHandler) {
  std::set<uint32_t> listed;
  for (const ListedCommand& command : kListed) {
    listed.insert(command.code);
  }
  for (uint32_t code = 0; code <= *listed.rbegin() + 1; ++code) {
    if (!listed.contains(code)) {
      EXPECT_EQ(quorind::FindCommand(code), nullptr) << "code " << code;
    }
  }
  EXPECT_EQ(quorind::FindCommand(0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace quorind::test
