// Status names: the library's own failures and the service's status words are told apart.
#include "status.h"

#include <gtest/gtest.h>

#include "errors.h"

namespace {

using quorin_tool::StatusOrigin;

// Checks how status numbers become words. DescribeStatus gives origin, name and message,
// StatusSummary joins them into one phrase, and StatusError puts the operation in front while
// keeping operation and number readable on their own. The sign decides the origin: negative is the
// library, positive the service, zero neither.
TEST(StatusTest, NamesEachStatusWithItsOrigin) {
  struct Case {
    int32_t status;
    StatusOrigin origin;
    const char* name;
  };
  // -4 and 12 lie just past the named values, and 0x7FFFFFFF is the largest int32_t: a number
  // without a name still gets its origin from its sign and a message that is not empty.
  const Case cases[] = {
      {0, StatusOrigin::kNone, "ok"},
      {-1, StatusOrigin::kLibrary, "io-error"},
      {-2, StatusOrigin::kLibrary, "allocation-failed"},
      {-3, StatusOrigin::kLibrary, "bad-argument"},
      {-4, StatusOrigin::kLibrary, "unknown-library-status"},
      {1, StatusOrigin::kService, "unknown-command"},
      {3, StatusOrigin::kService, "unknown-session"},
      {7, StatusOrigin::kService, "crypto-failure"},
      {10, StatusOrigin::kService, "not-permitted"},
      {11, StatusOrigin::kService, "unknown-buffer"},
      {12, StatusOrigin::kService, "unknown-service-status"},
      {0x7FFFFFFF, StatusOrigin::kService, "unknown-service-status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    quorin_tool::StatusDescription description = quorin_tool::DescribeStatus(c.status);
    EXPECT_EQ(description.origin, c.origin);
    EXPECT_EQ(description.name, c.name);
    EXPECT_FALSE(description.message.empty());
  }
}

TEST(StatusTest, SummaryAndErrorSayWhoFailed) {
  EXPECT_EQ(quorin_tool::StatusSummary(0), "success");
  EXPECT_EQ(quorin_tool::StatusSummary(3), "service failure 3 (unknown-session: unknown session)");
  EXPECT_EQ(quorin_tool::StatusSummary(-3),
            "library failure -3 (bad-argument: the library refused an argument)");
  // A service that cannot be reached gives no buffer: the name of -2 says so.
  EXPECT_EQ(quorin_tool::StatusSummary(-2),
            "library failure -2 (allocation-failed: allocation failed (a heap block, or the "
            "service gave no buffer: a service that cannot be reached shows as this))");
  quorin_tool::StatusError error("Quorin_AES_Encrypt", 4);
  EXPECT_STREQ(error.what(),
               "Quorin_AES_Encrypt failed: service failure 4 (unknown-key: unknown key)");
  // Kept apart from the text, so that a caller can report them as separate values, as the tool's
  // JSON errors do.
  EXPECT_EQ(error.operation(), "Quorin_AES_Encrypt");
  EXPECT_EQ(error.status(), 4);
}

}  // namespace
