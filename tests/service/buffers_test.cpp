// Buffers by handle (procedures 1 to 5) and their limits and reclaiming.
#include "buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quorin_protocol.h"
#include "service_test_support.h"

namespace quorind::test {
namespace {

using quorind::BufferLimits;
using quorind::BufferStore;
using quorind::Clock;
using quorind::Limit;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Every store call takes the time as an argument, so these tests move time by adding to this fixed
// point and never sleep.
constexpr Clock::time_point kStart{};
// Connections of root, whom only the total bounds: the shares of users have tests of their own.
constexpr BufferStore::Owner kOwner{1, 0};
// Differs from kOwner by the connection number alone, so whatever the store denies kOther below is
// decided by the connection and not by the user.
constexpr BufferStore::Owner kOther{2, 0};

// Every connection may take all of it.
BufferLimits SmallLimits() {
  // Two buffers of the largest size leave 50 of the 250 bytes, so a test can run into the total
  // with a request that is within the size limit for one buffer. With a connection share of 100
  // percent, the refusal then names the total and not the share.
  BufferLimits limits;
  limits.maxBuffer = 100;
  limits.totalBudget = 250;
  limits.maxBuffers = 8;
  limits.connectionSharePercent = 100;
  return limits;
}

// Keeps only the handle, which is 0 when the store refused. Tests that need the reason call
// store.Allocate themselves and look at refused.
uint32_t Allocate(BufferStore& store, uint32_t size, BufferStore::Owner owner = kOwner) {
  return store.Allocate(owner, size, kStart).handle;
}

TEST(BufferStoreTest, AllocRefusesZeroAboveTheLargestBufferAndPastTheBudget) {
  BufferStore store(SmallLimits());
  EXPECT_EQ(store.Allocate(kOwner, 0, kStart).refused, Limit::kEmptyBuffer);
  EXPECT_EQ(store.Allocate(kOwner, 101, kStart).refused, Limit::kBufferSize);
  EXPECT_NE(Allocate(store, 100), 0u);
  EXPECT_NE(Allocate(store, 100, kOther), 0u);
  // 100 + 100 + 51 is 251, one byte past the budget. The 50 bytes asked for afterwards bring the
  // total to exactly 250 and are granted, so the limit is inclusive and a refused request takes
  // nothing from the budget.
  const BufferStore::Allocation past = store.Allocate(kOwner, 51, kStart);
  EXPECT_EQ(past.handle, 0u);
  EXPECT_EQ(past.refused, Limit::kTotalBytes);
  EXPECT_NE(Allocate(store, 50), 0u);
  EXPECT_EQ(store.bytesInUse(), 250u);
}

TEST(BufferStoreTest, AllocRefusesPastTheCountOfBuffers) {
  BufferStore store(SmallLimits());
  // One-byte buffers use 8 of the 250 bytes, so only the count can refuse the ninth. The two
  // connections take turns to show that the count covers all of them together: kOwner holds just
  // four when it is refused.
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(Allocate(store, 1, i % 2 == 0 ? kOwner : kOther), 0u);
  }
  EXPECT_EQ(store.Allocate(kOwner, 1, kStart).refused, Limit::kTotalBuffers);
}

TEST(BufferStoreTest, OneConnectionHoldsAtMostItsShareOfTheBudgetAndOfTheCount) {
  BufferLimits limits = SmallLimits();
  limits.totalBudget = 400;
  limits.connectionSharePercent = 25;  // 100 bytes, 2 buffers
  BufferStore store(limits);
  EXPECT_NE(Allocate(store, 60), 0u);
  // 60 + 41 is 101, one past the share of 100 bytes, while the store as a whole has 340 bytes
  // left. The 40 bytes that follow fill the share exactly.
  EXPECT_EQ(store.Allocate(kOwner, 41, kStart).refused, Limit::kConnectionBytes);
  EXPECT_NE(Allocate(store, 40), 0u);
  // The connection now holds 100 bytes in 2 buffers, so one more byte would break both shares. The
  // expected answer fixes which one is named: the count comes before the bytes.
  EXPECT_EQ(store.Allocate(kOwner, 1, kStart).refused, Limit::kConnectionBuffers);
  // Adopt turns bytes that already exist into a buffer, which is how a response gets a handle. It
  // has to obey the same shares as Allocate, or a client could pass its share by collecting
  // responses.
  EXPECT_EQ(store.Adopt(kOwner, quorind::SecretBytes(Bytes{1}), kStart).refused,
            Limit::kConnectionBuffers)
      << "a response counts against the share of the connection that ran the call";
  EXPECT_NE(Allocate(store, 100, kOther), 0u) << "another connection has a share of its own";
}

TEST(BufferStoreTest, HandlesAreRandomNonZeroAndNeverThoseOfLiveBuffers) {
  BufferStore store(SmallLimits());
  std::set<uint32_t> live;
  uint32_t previous = 0;
  for (int round = 0; round < 20; ++round) {
    const uint32_t handle = Allocate(store, 1);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(live.insert(handle).second) << "handle " << handle << " reused while alive";
    // Since previous starts at 0, a first handle of 1 fails here as well, so a plain counter is
    // caught in the first round.
    EXPECT_NE(handle, previous + 1) << "a handle that follows the last one can be guessed";
    previous = handle;
    // Twenty rounds would run past the limit of 8 buffers, so at most four stay alive. The freed
    // handle also leaves the set, because only a clash with a live buffer is an error; a freed
    // value may come up again.
    if (live.size() == 4) {
      store.Free(kOwner, *live.begin());
      live.erase(live.begin());
    }
  }
}

TEST(BufferStoreTest, WriteStoresWithinBoundsAndAnswersTheCount) {
  BufferStore store(SmallLimits());
  const uint32_t handle = Allocate(store, 10);
  const Bytes four{1, 2, 3, 4};
  // 6 + 4 is 10, exactly the end of the buffer, so this is the last offset at which four bytes
  // fit.
  EXPECT_EQ(store.Write(kOwner, handle, 6, four, kStart), 4u);
  EXPECT_EQ(store.Write(kOwner, handle, 7, four, kStart), 0u) << "would end past the buffer";
  // In 32 bits, 0xFFFFFFFF + 4 wraps to 3, which would look as if it were inside the buffer. The
  // bounds check must hold without relying on that sum.
  EXPECT_EQ(store.Write(kOwner, handle, 0xFFFFFFFF, four, kStart), 0u);
  EXPECT_EQ(store.Write(kOwner, handle + 1, 0, four, kStart), 0u) << "unknown handle";
  // Also shows that the refused writes left no trace: the write at offset 7 did not store the
  // three bytes that would have fitted.
  EXPECT_THAT(store.Read(kOwner, handle, 0, 10, kStart).bytes,
              ElementsAre(0, 0, 0, 0, 0, 0, 1, 2, 3, 4));
}

TEST(BufferStoreTest, BytesThatNobodyWroteReadAsZeros) {
  BufferStore store(SmallLimits());
  const uint32_t read = Allocate(store, 100);
  EXPECT_THAT(store.Read(kOwner, read, 90, 10, kStart).bytes, Each(0));
  EXPECT_THAT(store.Read(kOwner, read, 0, 100, kStart).bytes, Each(0));
  // Contents is a second way to get at the bytes, so it is checked apart from Read. The write
  // covers offsets 10 to 14, and the expectations look at what lies on either side: the 85 bytes
  // from 15 on and the first 10.
  const uint32_t called = Allocate(store, 100);
  store.Write(kOwner, called, 10, Bytes(5, 7), kStart);
  EXPECT_THAT(store.Contents(kOwner, called, kStart).bytes.subspan(15), Each(0));
  EXPECT_THAT(store.Contents(kOwner, called, kStart).bytes.first(10), Each(0));
}

TEST(BufferStoreTest, ReadAnswersWhatLiesBetweenTheOffsetAndTheEnd) {
  BufferStore store(SmallLimits());
  const uint32_t handle = Allocate(store, 6);
  const Bytes bytes{1, 2, 3, 4, 5, 6};
  store.Write(kOwner, handle, 0, bytes, kStart);
  // The count is cut to what is left: 1024 bytes asked for at offset 4 of 6 give two. Unlike a
  // write, which is refused whole when it does not fit, a read that reaches past the end is
  // answered in part.
  EXPECT_THAT(store.Read(kOwner, handle, 4, 1024, kStart).bytes, ElementsAre(5, 6));
  EXPECT_THAT(store.Read(kOwner, handle, 1, 2, kStart).bytes, ElementsAre(2, 3));
  EXPECT_THAT(store.Read(kOwner, handle, 6, 1, kStart).bytes, IsEmpty());
  // Taking the offset from the size before comparing them would go wrong here: 6 - 0xFFFFFFFF
  // wraps to 7 in 32 bits, which looks like seven bytes left to read.
  EXPECT_THAT(store.Read(kOwner, handle, 0xFFFFFFFF, 0xFFFFFFFF, kStart).bytes, IsEmpty());
  EXPECT_THAT(store.Read(kOwner, handle + 1, 0, 1, kStart).bytes, IsEmpty());
}

TEST(BufferStoreTest, FreeOfAnUnknownHandleIsIgnored) {
  BufferStore store(SmallLimits());
  const uint32_t handle = Allocate(store, 5);
  store.Free(kOwner, handle + 1);
  // 0 is what a refused allocation gives as its handle, so a client that frees it without checking
  // must do no harm.
  store.Free(kOwner, 0);
  EXPECT_EQ(store.count(), 1u);
  store.Free(kOwner, handle);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_EQ(store.bytesInUse(), 0u);
}

// Each procedure with the handle of another connection finds nothing and changes nothing.
TEST(BufferStoreTest, AnotherConnectionsHandleIsUnknown) {
  BufferStore store(SmallLimits());
  const uint32_t handle = Allocate(store, 4);
  const Bytes secret{1, 2, 3, 4};
  ASSERT_EQ(store.Write(kOwner, handle, 0, secret, kStart), 4u);
  EXPECT_THAT(store.Read(kOther, handle, 0, 4, kStart).bytes, IsEmpty());
  EXPECT_THAT(store.Contents(kOther, handle, kStart).bytes, IsEmpty());
  EXPECT_EQ(store.Write(kOther, handle, 0, Bytes(4, 9), kStart), 0u);
  store.Free(kOther, handle);
  // The owner reads last, so this one check covers both attempts before it: neither the nines
  // written by kOther nor its Free took effect.
  EXPECT_THAT(store.Read(kOwner, handle, 0, 4, kStart).bytes, ElementsAre(1, 2, 3, 4));
}

TEST(BufferStoreTest, ReleaseDropsEveryBufferOfTheConnectionAndItsShare) {
  BufferLimits limits = SmallLimits();
  limits.connectionSharePercent = 50;  // 125 bytes, 4 buffers
  BufferStore store(limits);
  // These two fill the share of 125 bytes, and kOther's buffer brings the total to 225 of 250. The
  // new 100 bytes after the release therefore fit only if both the share and the total were given
  // back.
  ASSERT_NE(Allocate(store, 100), 0u);
  ASSERT_NE(Allocate(store, 25), 0u);
  const uint32_t kept = Allocate(store, 100, kOther);
  ASSERT_NE(kept, 0u);
  store.Release(kOwner.connection);
  EXPECT_EQ(store.count(), 1u);
  EXPECT_EQ(store.bytesInUse(), 100u);
  EXPECT_NE(Allocate(store, 100), 0u) << "the released share is free again";
  EXPECT_THAT(store.Read(kOther, kept, 0, 1, kStart).bytes, ElementsAre(0));
}

TEST(BufferStoreTest, BuffersUntouchedForAMinuteAreReclaimed) {
  BufferStore store(SmallLimits());
  const uint32_t idle = Allocate(store, 5);
  const uint32_t used = Allocate(store, 5);
  // A read counts as use. It moves the start of this buffer's minute to 30 s, so at 60 s it has
  // been idle for only 30 s and stays, while the other has reached its full minute. The limit is
  // inclusive: 59 s is too early, 60 s is enough.
  store.Read(kOwner, used, 0, 1, kStart + std::chrono::seconds(30));
  EXPECT_EQ(store.Reclaim(kStart + std::chrono::seconds(59)), 0u);
  EXPECT_EQ(store.Reclaim(kStart + std::chrono::seconds(60)), 1u);
  EXPECT_THAT(store.Read(kOwner, idle, 0, 1, kStart + std::chrono::seconds(60)).bytes, IsEmpty());
  EXPECT_THAT(store.Read(kOwner, used, 0, 1, kStart + std::chrono::seconds(60)).bytes,
              ElementsAre(0));
  EXPECT_EQ(store.bytesInUse(), 5u);
}

// --- procedure 5 on buffers ----------------------------------------------------------------

constexpr quorind::Client kClient{1, 1000};

// Does what a client does before a call: allocates a buffer of the request's exact size and fills
// it. Call does not free that buffer, so it counts against the limits until the test frees it or
// the connection ends. The size must not be 0, since empty buffers are refused.
uint32_t Upload(quorind::Service& service, ByteView request) {
  const uint32_t handle = service.BufferAlloc(kClient, static_cast<uint32_t>(request.size()));
  EXPECT_EQ(service.BufferWrite(kClient, handle, 0, request), request.size());
  return handle;
}

TEST(ServiceCallTest, ACommandWithDataAnswersAResponseBufferHoldingIt) {
  TestService test;
  quorind::Service& service = test.service();
  const uint32_t request = Upload(service, Request().U32(0).bytes());
  quorind::CallResult opened = service.Call(kClient, request, 8);
  ASSERT_EQ(opened.status, 0u);
  ASSERT_NE(opened.responseHandle, 0u);
  EXPECT_EQ(opened.responseSize, 4u);
  // BufferRead takes the count before the offset, the reverse of BufferStore::Read. Here that
  // means 4 bytes from offset 0.
  const Bytes session(service.BufferRead(kClient, opened.responseHandle, 4, 0).bytes.begin(),
                      service.BufferRead(kClient, opened.responseHandle, 4, 0).bytes.end());
  EXPECT_EQ(Response(session).U32(), opened.session);
  EXPECT_NE(opened.session, 0u);
}

TEST(ServiceCallTest, ACommandWithoutDataOrAFailureLeavesNoBufferBehind) {
  TestService test;
  quorind::Service& service = test.service();
  const uint32_t session = test.OpenSession(kClient);
  // Counted once the session is open, so that whatever opening it left behind does not enter the
  // comparison at the end.
  const size_t before = service.buffers().count();
  const uint32_t setKey = Upload(service, Request().U32(session).Bs("k").Bs(Bytes(16, 1)).bytes());
  quorind::CallResult stored = service.Call(kClient, setKey, 20);
  EXPECT_EQ(stored.status, 0u);
  EXPECT_EQ(stored.responseHandle, 0u);
  EXPECT_EQ(stored.responseSize, 0u);
  // Uses the same request buffer a second time, which works because the first call left it in
  // place. The failure is about the command number alone.
  quorind::CallResult unknown = service.Call(kClient, setKey, 11);
  EXPECT_EQ(unknown.status, QUORIND_UNKNOWN_COMMAND);
  EXPECT_EQ(unknown.responseHandle, 0u);
  EXPECT_EQ(service.buffers().count(), before + 1) << "only the request buffer";
}

TEST(ServiceCallTest, CommandZeroRunsWithRequestHandleZero) {
  TestService test;
  quorind::CallResult table = test.service().Call(kClient, 0, 0);
  EXPECT_EQ(table.status, 0u);
  EXPECT_NE(table.responseHandle, 0u);
  // A request handle of 0 stands for an empty request, not for an unknown buffer. The command is
  // therefore looked up and fails only when it tries to read its arguments.
  EXPECT_EQ(test.service().Call(kClient, 0, 20).status, QUORIND_MALFORMED_REQUEST)
      << "handle 0 carries no request bytes";
}

TEST(ServiceCallTest, ResponsesCountAgainstTheBudget) {
  quorind::ServiceLimits limits;
  limits.buffers = SmallLimits();
  TestService test(limits);
  EXPECT_EQ(test.service().Call(kClient, 0, 0).status, QUORIND_RESOURCE_LIMIT)
      << "the self-test table does not fit a budget of 250 bytes";
}

// --- connections ----------------------------------------------------------------------------

constexpr quorind::Client kIntruder{2, 1001};

// What a second connection gets with the handles of the first: nothing of its bytes, no change.
TEST(ServiceConnectionTest, AnotherConnectionsHandlesAreRefusedByEveryProcedure) {
  TestService test;
  quorind::Service& service = test.service();
  const uint32_t session = test.OpenSession(kClient);
  const uint32_t setKey = Upload(service, Request().U32(session).Bs("k").Bs(Bytes(16, 1)).bytes());
  // A response buffer, so that the loop covers both kinds: one the client allocated and one the
  // service made for it.
  const uint32_t table = service.Call(kClient, 0, 0).responseHandle;
  for (const uint32_t handle : {setKey, table}) {
    EXPECT_THAT(service.BufferRead(kIntruder, handle, 1024, 0).bytes, IsEmpty());
    EXPECT_EQ(service.BufferWrite(kIntruder, handle, 0, Bytes(4, 9)), 0u);
    service.BufferFree(kIntruder, handle);
    EXPECT_THAT(service.BufferRead(kClient, handle, 4, 0).bytes, SizeIs(4)) << "still there";
  }
  EXPECT_EQ(service.Call(kIntruder, setKey, 20).status, QUORIND_UNKNOWN_BUFFER) << "nothing runs";
  // Succeeds only if the intruder's four nines did not land at offset 0, where the session
  // identifier stands in this request.
  EXPECT_EQ(service.Call(kClient, setKey, 20).status, 0u) << "the request is unchanged";
}

// A session belongs to the uid that opened it (a client of unknown uid owns it by its
// connection); to everyone else it answers as an identifier never issued.
TEST(ServiceSessionTest, ASessionServesItsOwnerOnly) {
  constexpr quorind::Client kOwnerClient{1, 1000};
  constexpr quorind::Client kSameUser{3, 1000};
  constexpr quorind::Client kUnknown{4, quorind::kUnknownUid};
  constexpr quorind::Client kOtherUnknown{5, quorind::kUnknownUid};
  const struct {
    const char* name;
    quorind::Client opener;
    quorind::Client caller;
    bool served;
  } cases[] = {
      {"the owner", kOwnerClient, kOwnerClient, true},
      {"the same uid on another connection", kOwnerClient, kSameUser, true},
      {"another uid", kOwnerClient, kIntruder, false},
      {"an unknown uid", kOwnerClient, kUnknown, false},
      {"an unknown uid on its own connection", kUnknown, kUnknown, true},
      {"an unknown uid on another connection", kUnknown, kOtherUnknown, false},
      {"a known uid in an unknown uid's session", kUnknown, kOwnerClient, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, since the commands below add a key and may close the session.
    TestService test;
    const uint32_t session = test.OpenSession(c.opener);
    const auto run = [&](uint32_t command, const Request& request) {
      return test.Run(command, request, c.caller).status;
    };
    // A caller who is not served gets the same status as for a session that does not exist, so the
    // answer does not tell it that the identifier is in use.
    const uint32_t expected = c.served ? QUORIND_OK : QUORIND_UNKNOWN_SESSION;
    // The order matters: the export names the key that this command stores, and the close has to
    // come last because the other commands need the session open.
    EXPECT_EQ(run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("kek").Bs(Bytes(16, 1))),
              expected);
    EXPECT_EQ(run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session)), expected);
    EXPECT_EQ(run(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
                  Request().U32(session).Bs("kek").Bs("kek").Bs(Bytes(12, 1))),
              expected);
    EXPECT_EQ(run(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(session)), expected);
    // Asks again as the opener to see whether the close took effect. After a served caller the
    // session is gone even for the opener; after a refused one it must still answer.
    EXPECT_EQ(test.Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session), c.opener).status,
              c.served ? QUORIND_UNKNOWN_SESSION : QUORIND_OK)
        << "closed by a caller it serves, and only by one";
  }
}

// A session lives for the idle lifetime from its last use, whether its owner stays connected or
// not: quorind closing an idle connection (--idle-timeout 5, say) does not shorten it.
TEST(ServiceSessionTest, ASessionLivesTenMinutesFromItsLastUseWithOrWithoutAConnection) {
  constexpr quorind::Client kFirst{1, 1000}, kLater{2, 1000}, kLast{3, 1000};
  TestService test;
  quorind::Service& service = test.service();
  service.Connect(kFirst);
  const uint32_t session = test.OpenSession(kFirst);
  test.Advance(std::chrono::seconds(5));
  service.Disconnect(kFirst);  // idle past the connection's timeout
  test.Advance(std::chrono::seconds(35));
  // Reclaiming while no connection of the user is open gives the service its chance to drop the
  // session, which must survive at 40 s.
  service.Reclaim();
  service.Connect(kLater);
  EXPECT_EQ(test.Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session), kLater).status, 0u)
      << "40 s after its last use, on a new connection";
  service.Disconnect(kLater);
  // The command above restarted the lifetime. This stops at 9 min 59 s after it, already more than
  // ten minutes after the session was opened, so a lifetime counted from the opening would fail
  // here. One more second reaches the limit and ends the session.
  test.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  service.Reclaim();
  ASSERT_EQ(service.sessions().count(), 1u) << "the lifetime counts from the last use";
  test.Advance(std::chrono::seconds(1));
  service.Reclaim();
  EXPECT_EQ(service.sessions().count(), 0u);
  service.Connect(kLast);
  EXPECT_EQ(test.Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session), kLast).status,
            QUORIND_UNKNOWN_SESSION);
}

// No other connection can reach the session of a client whose uid is unknown: it ends with the
// connection, and what it held comes back.
TEST(ServiceSessionTest, ASessionOfAnUnknownUidEndsWithItsConnection) {
  constexpr quorind::Client kUnknown{1, quorind::kUnknownUid};
  TestService test;
  quorind::Service& service = test.service();
  service.Connect(kUnknown);
  test.OpenSession(kUnknown);
  // kClient has the same connection number as kUnknown but a known uid. Its session must outlive
  // the disconnect, so the number alone may not decide which sessions end.
  const uint32_t kept = test.OpenSession(kClient);
  service.Disconnect(kUnknown);
  EXPECT_EQ(service.sessions().count(), 1u);
  EXPECT_EQ(service.sessions().counts().heldBy(quorind::kUnknownUid), 0u);
  EXPECT_EQ(test.Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(kept), kClient).status, 0u);
}

// Guessing at sessions ends the connection; a client that meets a few unknown sessions does not.
TEST(ServiceSessionTest, AConnectionThatKeepsGuessingSessionsIsClosed) {
  TestService test;
  quorind::Service& service = test.service();
  service.Connect(kClient);
  std::vector<std::string> lines;
  service.LogRefusalsTo([&](const std::string& line) { lines.push_back(line); });
  uint32_t answered = 0;
  // The bound lies above the expected 256 answers, so the loop normally ends at the break. If the
  // connection were never closed, answered would reach 300 and the check below would fail.
  for (uint32_t guess = 1; guess <= 300; ++guess) {
    const uint32_t request = Upload(service, Request().U32(guess).bytes());
    const quorind::CallResult result =
        service.Call(kClient, request, QUORIN_COMMAND_GET_DEVICE_IDS);
    // Without this the request buffers would pile up, and a buffer limit could stop the loop
    // before the guesses do.
    service.BufferFree(kClient, request);
    ASSERT_EQ(result.status, QUORIND_UNKNOWN_SESSION);
    if (result.closeConnection) {
      break;
    }
    // Not reached for the answer that closes the connection. That one still carries the unknown
    // session status, so 256 answers are counted and the 257th guess ends the connection.
    ++answered;
  }
  EXPECT_EQ(answered, quorind::kMaxUnknownSessionAnswers);
  EXPECT_THAT(lines, ElementsAre("connection 1 (uid 1000): closed after 256 answers of unknown "
                                 "session"));
}

TEST(ServiceConnectionTest, AClosedConnectionsBuffersAreReleasedAtOnce) {
  quorind::ServiceLimits limits;
  limits.buffers.maxBuffer = 100;
  limits.buffers.totalBudget = 400;
  TestService test(limits);
  quorind::Service& service = test.service();
  // Four connections with 100 bytes each take the whole budget of 400, so the fifth is refused
  // even a single byte although its own share is untouched.
  for (uint64_t connection = 1; connection <= 4; ++connection) {
    ASSERT_NE(service.BufferAlloc({connection, 0}, 100), 0u) << "a full share each";
  }
  const quorind::Client next{5, 0};
  EXPECT_EQ(service.BufferAlloc(next, 1), 0u) << "the budget is taken";
  // This client gives no pid, so no later connection could claim its buffers, and its 100 bytes
  // come back without a wait. The count at the end is the three remaining buffers and the new one.
  service.Disconnect({2, 0});
  EXPECT_NE(service.BufferAlloc(next, 100), 0u);
  EXPECT_EQ(service.buffers().count(), 4u);
}

// A process that re-opens its connection in the middle of an operation finds its buffers on the
// new one for a grace; every other client, and the process once the grace has passed, finds
// the handle unknown: a call naming it answers unknown buffer and runs nothing.
TEST(ServiceConnectionTest, AProcessFindsItsBuffersOnItsNextConnectionWithinTheGrace) {
  constexpr quorind::Client kBefore{1, 1000, 4242}, kAfter{2, 1000, 4242};
  const struct {
    const char* name;
    quorind::Client caller;
    std::chrono::seconds pause;
    bool holds;
  } cases[] = {
      {"the same process", kAfter, std::chrono::seconds(4), true},
      {"the same process after the grace", kAfter, std::chrono::seconds(5), false},
      {"another process of the user", {3, 1000, 4343}, std::chrono::seconds(0), false},
      {"the same pid of another user", {4, 1001, 4242}, std::chrono::seconds(0), false},
      {"a client whose pid is unknown", {5, 1000, 0}, std::chrono::seconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService test;
    quorind::Service& service = test.service();
    service.Connect(kBefore);
    const Bytes open = Request().U32(0).bytes();
    const uint32_t request = service.BufferAlloc(kBefore, static_cast<uint32_t>(open.size()));
    ASSERT_EQ(service.BufferWrite(kBefore, request, 0, open), open.size());
    service.Disconnect(kBefore);
    test.Advance(c.pause);
    service.Reclaim();
    service.Connect(c.caller);
    EXPECT_EQ(service.BufferWrite(c.caller, request, 0, open), c.holds ? open.size() : 0u);
    EXPECT_THAT(service.BufferRead(c.caller, request, 4, 0).bytes, SizeIs(c.holds ? 4 : 0));
    // The request opens a session, so the number of sessions afterwards shows whether the command
    // really ran, which the status alone would not prove.
    const quorind::CallResult opened = service.Call(c.caller, request, QUORIN_COMMAND_SESSION_OPEN);
    EXPECT_EQ(opened.status, c.holds ? QUORIND_OK : QUORIND_UNKNOWN_BUFFER);
    EXPECT_EQ(service.sessions().count(), c.holds ? 1u : 0u) << "run once, or not at all";
  }
}

// While another connection of the process is open, its buffers stay however long ago one closed.
TEST(ServiceConnectionTest, AProcessKeepsItsBuffersWhileAConnectionOfItIsOpen) {
  constexpr quorind::Client kThread{1, 1000, 4242}, kOtherThread{2, 1000, 4242};
  TestService test;
  quorind::Service& service = test.service();
  service.Connect(kThread);
  service.Connect(kOtherThread);
  const uint32_t handle = service.BufferAlloc(kThread, 8);
  service.Disconnect(kThread);
  // Well past the grace of 5 s but short of the minute after which untouched buffers are
  // reclaimed, so only the grace could wrongly remove the buffer here.
  test.Advance(std::chrono::seconds(30));
  service.Reclaim();
  EXPECT_THAT(service.BufferRead(kOtherThread, handle, 8, 0).bytes, SizeIs(8));
  // The read just above counts as use, so 5 s later the buffer is far from its idle minute. Its
  // removal can only come from the grace that starts when the last connection of the process
  // closes.
  service.Disconnect(kOtherThread);
  test.Advance(std::chrono::seconds(5));
  service.Reclaim();
  EXPECT_EQ(service.buffers().count(), 0u) << "then the grace of its last connection";
}

TEST(ServiceConnectionTest, OneUidHoldsAtMostItsShareOfSessions) {
  quorind::ServiceLimits limits;
  limits.sessions.maxSessionsPerUid = 2;
  TestService test(limits);
  const Bytes open = Request().U32(0).bytes();
  // Everyone comes in on connection 7, so the differing results below can only come from the uid.
  const auto openAs = [&](uint32_t uid) {
    return test.Run(QUORIN_COMMAND_SESSION_OPEN, open, {7, uid});
  };
  ASSERT_EQ(openAs(1000).status, 0u);
  const quorind::CommandResult second = openAs(1000);
  ASSERT_EQ(second.status, 0u);
  const quorind::CommandResult refused = openAs(1000);
  EXPECT_EQ(refused.status, QUORIND_RESOURCE_LIMIT);
  EXPECT_EQ(refused.refused, Limit::kUidSessions);
  EXPECT_EQ(openAs(1001).status, 0u) << "another uid has a share of its own";
  EXPECT_EQ(openAs(quorind::kUnknownUid).status, 0u);
  EXPECT_EQ(openAs(quorind::kUnknownUid).status, 0u);
  EXPECT_EQ(openAs(quorind::kUnknownUid).status, QUORIND_RESOURCE_LIMIT)
      << "every client whose uid is unknown counts as one uid";
  ASSERT_EQ(test.Run(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(second.session).bytes(), {7, 1000})
                .status,
            0u);
  EXPECT_EQ(openAs(1000).status, 0u) << "a closed session gives its place back";
}

// With --verbose, each refusal by a limit names the limit.
TEST(ServiceConnectionTest, ARefusalNamesTheLimitThatRefused) {
  quorind::ServiceLimits limits;
  limits.buffers.maxBuffer = 100;
  limits.buffers.totalBudget = 400;
  limits.buffers.maxBuffers = 8;
  limits.sessions.maxSessionsPerUid = 1;
  TestService test(limits);
  quorind::Service& service = test.service();
  std::vector<std::string> lines;
  service.LogRefusalsTo([&](const std::string& line) { lines.push_back(line); });
  // With a largest buffer of 100, a budget of 400 and 8 buffers, the default connection share
  // comes to 100 bytes and 2 buffers. 101 and 0 break the size rules; 60 is granted; 41 would make
  // 101 bytes; 1 is granted as the second buffer; the last 1 would be a third.
  service.BufferAlloc(kClient, 101);
  service.BufferAlloc(kClient, 0);
  service.BufferAlloc(kClient, 60);
  service.BufferAlloc(kClient, 41);
  service.BufferAlloc(kClient, 1);
  service.BufferAlloc(kClient, 1);
  const Bytes open = Request().U32(0).bytes();
  // The first round opens the one session the uid may hold, and the second is refused.
  for (int i = 0; i < 2; ++i) {
    const uint32_t request = service.BufferAlloc(kIntruder, 4);
    service.BufferWrite(kIntruder, request, 0, open);
    service.Call(kIntruder, request, 8);
    // The response of the first round stays and takes one of the connection's two buffers. If the
    // request stayed too, the second round could not allocate its own, and the log would show a
    // buffer refusal instead of the session one.
    service.BufferFree(kIntruder, request);
  }
  // ElementsAre wants exactly these lines in this order, so it also checks that the granted calls
  // logged nothing.
  EXPECT_THAT(
      lines,
      ElementsAre(
          "connection 1 (uid 1000): buffer alloc of 101 bytes refused: larger than the largest "
          "buffer (100 bytes)",
          "connection 1 (uid 1000): buffer alloc of 0 bytes refused: a buffer holds at least 1 "
          "byte",
          "connection 1 (uid 1000): buffer alloc of 41 bytes refused: past the connection's share "
          "of the buffer budget (100 bytes)",
          "connection 1 (uid 1000): buffer alloc of 1 bytes refused: past the connection's share "
          "of the buffer count (2 buffers)",
          "connection 2 (uid 1001): command 8 refused: past the uid's share of sessions (holds "
          "1, may hold 1 (share 1, fair share 1 among 1 user); 1 of 256 held in all)"));
}

}  // namespace
}  // namespace quorind::test
