// Buffers by handle (procedures 1 to 5) and their limits and reclaiming.
#include "buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "service_test_support.h"

namespace quorind_test {
namespace {

using quorind::BufferLimits;
using quorind::BufferStore;
using quorind::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Clock::time_point kStart{};

BufferLimits SmallLimits() {
  BufferLimits limits;
  limits.maxBuffer = 100;
  limits.totalBudget = 250;
  limits.maxBuffers = 8;
  return limits;
}

TEST(BufferStoreTest, AllocRefusesZeroAboveTheLargestBufferAndPastTheBudget) {
  BufferStore store(SmallLimits());
  EXPECT_EQ(store.Allocate(0, kStart), 0u);
  EXPECT_EQ(store.Allocate(101, kStart), 0u);
  EXPECT_NE(store.Allocate(100, kStart), 0u);
  EXPECT_NE(store.Allocate(100, kStart), 0u);
  EXPECT_EQ(store.Allocate(51, kStart), 0u) << "past the total budget";
  EXPECT_NE(store.Allocate(50, kStart), 0u);
  EXPECT_EQ(store.bytesInUse(), 250u);
}

TEST(BufferStoreTest, AllocRefusesPastTheCountOfBuffers) {
  BufferStore store(SmallLimits());
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(store.Allocate(1, kStart), 0u);
  }
  EXPECT_EQ(store.Allocate(1, kStart), 0u);
}

TEST(BufferStoreTest, HandlesAreNonZeroAndNeverThoseOfLiveBuffers) {
  BufferStore store(SmallLimits());
  std::set<uint32_t> live;
  for (int round = 0; round < 20; ++round) {
    const uint32_t handle = store.Allocate(1, kStart);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(live.insert(handle).second) << "handle " << handle << " reused while alive";
    if (live.size() == 4) {
      store.Free(*live.begin());
      live.erase(live.begin());
    }
  }
}

TEST(BufferStoreTest, WriteStoresWithinBoundsAndAnswersTheCount) {
  BufferStore store(SmallLimits());
  const uint32_t handle = store.Allocate(10, kStart);
  const Bytes four{1, 2, 3, 4};
  EXPECT_EQ(store.Write(handle, 6, four, kStart), 4u);
  EXPECT_EQ(store.Write(handle, 7, four, kStart), 0u) << "would end past the buffer";
  EXPECT_EQ(store.Write(handle, 0xFFFFFFFF, four, kStart), 0u);
  EXPECT_EQ(store.Write(handle + 1, 0, four, kStart), 0u) << "unknown handle";
  EXPECT_THAT(store.Read(handle, 0, 10, kStart), ElementsAre(0, 0, 0, 0, 0, 0, 1, 2, 3, 4));
}

TEST(BufferStoreTest, ReadAnswersWhatLiesBetweenTheOffsetAndTheEnd) {
  BufferStore store(SmallLimits());
  const uint32_t handle = store.Allocate(6, kStart);
  const Bytes bytes{1, 2, 3, 4, 5, 6};
  store.Write(handle, 0, bytes, kStart);
  EXPECT_THAT(store.Read(handle, 4, 1024, kStart), ElementsAre(5, 6));
  EXPECT_THAT(store.Read(handle, 1, 2, kStart), ElementsAre(2, 3));
  EXPECT_THAT(store.Read(handle, 6, 1, kStart), IsEmpty());
  EXPECT_THAT(store.Read(handle, 0xFFFFFFFF, 0xFFFFFFFF, kStart), IsEmpty());
  EXPECT_THAT(store.Read(handle + 1, 0, 1, kStart), IsEmpty());
}

TEST(BufferStoreTest, FreeOfAnUnknownHandleIsIgnored) {
  BufferStore store(SmallLimits());
  const uint32_t handle = store.Allocate(5, kStart);
  store.Free(handle + 1);
  store.Free(0);
  EXPECT_EQ(store.count(), 1u);
  store.Free(handle);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_EQ(store.bytesInUse(), 0u);
}

TEST(BufferStoreTest, BuffersUntouchedForAMinuteAreReclaimed) {
  BufferStore store(SmallLimits());
  const uint32_t idle = store.Allocate(5, kStart);
  const uint32_t used = store.Allocate(5, kStart);
  store.Read(used, 0, 1, kStart + std::chrono::seconds(30));
  EXPECT_EQ(store.Reclaim(kStart + std::chrono::seconds(59)), 0u);
  EXPECT_EQ(store.Reclaim(kStart + std::chrono::seconds(60)), 1u);
  EXPECT_EQ(store.Find(idle, kStart + std::chrono::seconds(60)), nullptr);
  EXPECT_NE(store.Find(used, kStart + std::chrono::seconds(60)), nullptr);
  EXPECT_EQ(store.bytesInUse(), 5u);
}

// --- procedure 5 on buffers ----------------------------------------------------------------

constexpr quorind::Client kClient{1, 1000};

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
  const Bytes session(service.BufferRead(kClient, opened.responseHandle, 4, 0).begin(),
                      service.BufferRead(kClient, opened.responseHandle, 4, 0).end());
  EXPECT_EQ(Response(session).U32(), opened.session);
  EXPECT_NE(opened.session, 0u);
}

TEST(ServiceCallTest, ACommandWithoutDataOrAFailureLeavesNoBufferBehind) {
  TestService test;
  quorind::Service& service = test.service();
  const uint32_t session = test.OpenSession();
  const size_t before = service.buffers().count();
  const uint32_t setKey = Upload(service, Request().U32(session).Bs("k").Bs(Bytes(16, 1)).bytes());
  quorind::CallResult stored = service.Call(kClient, setKey, 20);
  EXPECT_EQ(stored.status, 0u);
  EXPECT_EQ(stored.responseHandle, 0u);
  EXPECT_EQ(stored.responseSize, 0u);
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

}  // namespace
}  // namespace quorind_test
