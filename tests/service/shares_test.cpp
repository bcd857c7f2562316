// How users share what quorind holds for them: the ledger's rule, and the whole service against
// hostile users who each take all that they may.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "quorin_protocol.h"
#include "service_test_support.h"
#include "share_ledger.h"

namespace quorind::test {
namespace {

using quorind::ShareLedger;

constexpr uint32_t kOwnUid = 500;  // the user quorind runs as, in these ledgers

// Users take one unit at a time, in turn or one after the other, until each is refused:
// whatever their number and order, every one of them gets a part, together they leave a fair
// share for root and one for a user yet to come, and root and quorind's own user are bounded by
// the total alone.
TEST(ShareLedgerTest, NoSetOfUsersTakesItAll) {
  for (const bool inTurn : {true, false}) {
    for (const uint32_t users : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::to_string(users) + (inTurn ? " users in turn" : " users one by one"));
      ShareLedger ledger(1000, 500, kOwnUid);
      std::vector<uint64_t> held(users, 0);
      const auto take = [&](uint32_t user) {
        const bool taken = ledger.Take(12345 + user, 1) == ShareLedger::Refusal::kNone;
        held[user] += taken ? 1 : 0;
        return taken;
      };
      for (bool took = inTurn; took;) {
        took = false;
        for (uint32_t user = 0; user < users; ++user) {
          took = take(user) || took;
        }
      }
      for (uint32_t user = 0; user < users; ++user) {
        while (take(user)) {
        }
      }
      const uint64_t fairShare = ledger.total() / (users + 2);
      EXPECT_GT(*std::min_element(held.begin(), held.end()), 0u);
      if (inTurn) {
        EXPECT_LE(*std::max_element(held.begin(), held.end()) -
                      *std::min_element(held.begin(), held.end()),
                  1u)
            << "taken in turn, taken alike";
      }
      EXPECT_GE(ledger.total() - ledger.held(), 2 * fairShare);
      EXPECT_EQ(ledger.Take(kOwnUid, 1), ShareLedger::Refusal::kNone);
      EXPECT_EQ(ledger.Take(0, ledger.total() - ledger.held()), ShareLedger::Refusal::kNone);
      EXPECT_EQ(ledger.Take(0, 1), ShareLedger::Refusal::kTotal);
    }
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

// Without --verbose a refusal by a share is told with the user, the resource and the numbers,
// once a minute for each user and resource.
TEST(ShareRefusalTest, IsToldOnceAMinutePerUserAndResource) {
  quorind::ServiceLimits limits;
  limits.sessions.maxSessionsPerUid = 1;
  TestService test(limits);
  quorind::Service& service = test.service();
  std::vector<std::string> lines;
  service.LogRefusalsTo([&](const std::string& line) { lines.push_back(line); }, false);
  const auto refuse = [&](const quorind::Client& client) {
    const Bytes open = Request().U32(0).bytes();
    const uint32_t request = service.BufferAlloc(client, static_cast<uint32_t>(open.size()));
    service.BufferWrite(client, request, 0, open);
    EXPECT_EQ(service.Call(client, request, QUORIN_COMMAND_SESSION_OPEN).status,
              QUORIND_RESOURCE_LIMIT);
    service.BufferFree(client, request);
  };
  constexpr quorind::Client kAnn{1, 12345}, kBob{2, 12346};
  test.OpenSession(kAnn);
  test.OpenSession(kBob);
  refuse(kAnn);
  refuse(kAnn);
  refuse(kBob);
  EXPECT_EQ(service.BufferAlloc(kAnn, 0), 0u) << "a limit that is no share is not told";
  test.Advance(std::chrono::seconds(59));
  refuse(kAnn);
  test.Advance(std::chrono::seconds(1));
  refuse(kAnn);
  EXPECT_THAT(lines,
              ::testing::ElementsAre(
                  "uid 12345: sessions: 1 more refused: holds 1, may hold 1 (share 1, fair share 1 "
                  "among 2 users); 2 of 256 held in all",
                  "uid 12346: sessions: 1 more refused: holds 1, may hold 1 (share 1, fair share 1 "
                  "among 2 users); 2 of 256 held in all",
                  "uid 12345: sessions: 1 more refused: holds 1, may hold 1 (share 1, fair share 1 "
                  "among 2 users); 2 of 256 held in all"));
}

// --- hostile users against root -------------------------------------------------------------

enum class Resource { kBufferCount, kBufferBytes, kSessions, kSessionMemory };

const char* NameOf(Resource resource) {
  switch (resource) {
    case Resource::kBufferCount:
      return "BufferCount";
    case Resource::kBufferBytes:
      return "BufferBytes";
    case Resource::kSessions:
      return "Sessions";
    case Resource::kSessionMemory:
      return "SessionMemory";
  }
  return "?";
}

// quorind's own limits, but for session memory: small enough that the keys of a user's sessions
// reach its share of it.
quorind::ServiceLimits HostileLimits() {
  quorind::ServiceLimits limits;
  limits.sessions.memoryBudget = 1 << 20;
  limits.sessions.memoryPerUid = 256 << 10;
  return limits;
}

// A user who takes all it may of one resource, on as many connections (each a process of its
// own) as that takes; how much it got.
class HostileUser {
 public:
  HostileUser(TestService& test, uint32_t uid, uint64_t& connections)
      : test_(test), uid_(uid), connections_(connections) {}

  size_t Take(Resource resource) {
    switch (resource) {
      case Resource::kBufferCount:
        return TakeBuffers(1);
      case Resource::kBufferBytes:
        return TakeBuffers(64 << 10);
      case Resource::kSessions:
        return TakeSessions(Fresh());
      case Resource::kSessionMemory:
        return TakeSessionMemory(Fresh());
    }
    return 0;
  }

 private:
  quorind::Client Fresh() {
    const uint64_t connection = ++connections_;
    const quorind::Client client{connection, uid_, static_cast<uint32_t>(connection)};
    test_.service().Connect(client);
    return client;
  }

  // Until a fresh connection is refused as well.
  size_t TakeBuffers(uint32_t size) {
    size_t taken = 0;
    for (size_t here = 1; here != 0; taken += here) {
      const quorind::Client client = Fresh();
      for (here = 0; test_.service().BufferAlloc(client, size) != 0; ++here) {
      }
    }
    return taken;
  }

  size_t TakeSessions(const quorind::Client& client) {
    size_t taken = 0;
    while (test_.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0), client).status == 0) {
      ++taken;
    }
    return taken;
  }

  // Keys of 256-byte names, in session after session, until one is refused before its session
  // holds all the keys a session may.
  size_t TakeSessionMemory(const quorind::Client& client) {
    size_t keys = 0;
    for (;;) {
      const quorind::CommandResult opened =
          test_.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0), client);
      if (opened.status != 0) {
        return keys;
      }
      const uint32_t session = Response(opened.response).U32();
      size_t here = 0;
      while (test_
                 .Run(QUORIN_COMMAND_INIT_AES_KEY,
                      Request().U32(session).Bs(NameOf(here)).Bs(Bytes(32, 1)), client)
                 .status == 0) {
        ++here;
      }
      keys += here;
      if (here < HostileLimits().sessions.maxKeysPerSession) {
        return keys;
      }
    }
  }

  static Bytes NameOf(size_t key) {
    Bytes name(256, 'k');
    std::memcpy(name.data(), &key, sizeof key);
    return name;
  }

  TestService& test_;
  const uint32_t uid_;
  uint64_t& connections_;
};

// Uploads a request into a new buffer of the client's; 0 when the alloc was refused.
uint32_t Upload(quorind::Service& service, const quorind::Client& client, const Request& request) {
  const Bytes bytes = request.bytes();
  const uint32_t handle = service.BufferAlloc(client, static_cast<uint32_t>(bytes.size()));
  if (handle != 0) {
    EXPECT_EQ(service.BufferWrite(client, handle, 0, bytes), bytes.size());
  }
  return handle;
}

class HostileUsersTest : public ::testing::TestWithParam<std::tuple<Resource, int>> {};

// N hostile users each hold all they may of a resource; root's fresh client still allocates,
// opens a session, runs a command and closes it, as the library does.
TEST_P(HostileUsersTest, RootsFreshClientIsServed) {
  const auto [resource, users] = GetParam();
  TestService test(HostileLimits());
  quorind::Service& service = test.service();
  uint64_t connections = 0;
  for (int user = 0; user < users; ++user) {
    HostileUser hostile(test, static_cast<uint32_t>(12345 + user), connections);
    EXPECT_GT(hostile.Take(resource), 0u) << "each user gets a part, user " << user;
  }
  const quorind::Client root{++connections, 0, 1};
  service.Connect(root);
  const uint32_t open = Upload(service, root, Request().U32(0));
  ASSERT_NE(open, 0u) << "root allocates";
  const quorind::CallResult opened = service.Call(root, open, QUORIN_COMMAND_SESSION_OPEN);
  ASSERT_EQ(opened.status, 0u) << "root opens a session";
  const uint32_t session = opened.session;
  const uint32_t ids = Upload(service, root, Request().U32(session));
  ASSERT_NE(ids, 0u);
  const quorind::CallResult answered = service.Call(root, ids, QUORIN_COMMAND_GET_DEVICE_IDS);
  ASSERT_EQ(answered.status, 0u) << "root runs a command";
  EXPECT_THAT(service.BufferRead(root, answered.responseHandle, 1024, 0).bytes,
              ::testing::SizeIs(answered.responseSize));
  EXPECT_EQ(service.Call(root, ids, QUORIN_COMMAND_SESSION_CLOSE).status, 0u) << "and closes it";
}

INSTANTIATE_TEST_SUITE_P(
    Resources, HostileUsersTest,
    ::testing::Combine(::testing::Values(Resource::kBufferCount, Resource::kBufferBytes,
                                         Resource::kSessions, Resource::kSessionMemory),
                       ::testing::Values(1, 2, 4)),
    [](const ::testing::TestParamInfo<HostileUsersTest::ParamType>& info) {
      return std::string(NameOf(std::get<0>(info.param))) + "Against" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace quorind::test
