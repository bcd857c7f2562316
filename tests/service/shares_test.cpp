// How users share what quorind holds for them: the ledger's rule, and the whole service against
// hostile users who each take all that they may.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quorin_protocol.h"
#include "service_test_support.h"
#include "share_ledger.h"

namespace quorind::test {
namespace {

using quorind::ShareLedger;

constexpr uint32_t kOwnUid = 500;  // the user quorind runs as, in these ledgers

// Users take one unit in turn until each is refused: whatever their number, every one of them
// gets a part, together they leave a fair share for root and one for a user yet to come, and
// root and quorind's own user are bounded by the total alone.
TEST(ShareLedgerTest, NoSetOfUsersTakesItAll) {
  for (const uint32_t users : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(users) + " users");
    ShareLedger ledger(100, 50, kOwnUid);
    std::vector<uint64_t> held(users, 0);
    for (bool took = true; took;) {
      took = false;
      for (uint32_t user = 0; user < users; ++user) {
        if (ledger.Take(12345 + user, 1) == ShareLedger::Refusal::kNone) {
          ++held[user];
          took = true;
        }
      }
    }
    const uint64_t fairShare = std::min<uint64_t>(50, 100 / (users + 2));
    EXPECT_GT(*std::min_element(held.begin(), held.end()), 0u);
    EXPECT_LE(
        *std::max_element(held.begin(), held.end()) - *std::min_element(held.begin(), held.end()),
        1u)
        << "taken in turn, taken alike";
    EXPECT_GE(ledger.total() - ledger.held(), 2 * fairShare);
    EXPECT_EQ(ledger.Take(kOwnUid, 1), ShareLedger::Refusal::kNone);
    EXPECT_EQ(ledger.Take(0, ledger.total() - ledger.held()), ShareLedger::Refusal::kNone);
    EXPECT_EQ(ledger.Take(0, 1), ShareLedger::Refusal::kTotal);
  }
}

// A user's cap is the smaller of its share and what the others' fair shares leave (a total of
// 100 here).
TEST(ShareLedgerTest, AUsersCapIsItsShareOrWhatTheOthersFairSharesLeave) {
  const struct {
    const char* name;
    uint64_t perUid;
    uint64_t rootHolds;
    uint64_t otherHolds;  // by uid 12346
    uint64_t cap;         // of uid 12345
  } cases[] = {
      {"alone: the fair shares of root and of a newcomer (33 each) bound it", 80, 0, 0, 34},
      {"alone: its share bounds it", 20, 0, 0, 20},
      {"root past its fair share counts at what it holds", 80, 50, 0, 17},
      {"another user below its fair share (25) counts at its fair share", 80, 0, 10, 25},
      {"another user past its fair share counts at what it holds", 80, 0, 30, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareLedger ledger(100, c.perUid, kOwnUid);
    ASSERT_EQ(ledger.Take(0, c.rootHolds), ShareLedger::Refusal::kNone);
    ASSERT_EQ(ledger.Take(12346, c.otherHolds), ShareLedger::Refusal::kNone);
    EXPECT_EQ(ledger.capOf(12345), c.cap);
    EXPECT_EQ(ledger.Take(12345, c.cap + 1), ShareLedger::Refusal::kUidShare);
    EXPECT_EQ(ledger.Take(12345, c.cap), ShareLedger::Refusal::kNone);
    EXPECT_EQ(ledger.capOf(0), 100u);
  }
}

// A refusal is told with the user, the resource and the numbers.
TEST(ShareLedgerTest, ARefusalTellsHowTheUserStood) {
  ShareLedger ledger(256, 64, kOwnUid);
  for (uint32_t user = 12345; user < 12349; ++user) {
    while (ledger.Take(user, 1) == ShareLedger::Refusal::kNone) {
    }
  }
  ShareLedger::Account account;
  ASSERT_EQ(ledger.Take(12348, 1, account), ShareLedger::Refusal::kUidShare);
  EXPECT_EQ(DescribeShareRefusal("sessions", 12348, account),
            "uid 12348: sessions: 1 more refused: holds " + std::to_string(account.held) +
                ", may hold " + std::to_string(account.cap) +
                " (share 64, fair share 42 among 4 users); " + std::to_string(ledger.held()) +
                " of 256 held in all");
  EXPECT_EQ(account.held, ledger.heldBy(12348));
  EXPECT_EQ(ledger.Take(0, 1, account), ShareLedger::Refusal::kNone);
  EXPECT_EQ(account.fairShare, 0u) << "root is bounded by the total alone";
}

}  // namespace
}  // namespace quorind::test
