// The domain whitelist: read from the system properties into a caller's list, one NUL-terminated
// entry per domain that is set, never touching the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "log_capture.h"
#include "platform_double.h"
#include "properties_file.h"
#include "quorin_api.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests match log lines against this text exactly, so any change to the wording or the path inside
// it breaks them.
constexpr char kStep[] = "libquorin/quorin/src/quorin_api.cpp : Tavo_quorin_GetWhiteList error";

// Builds the string from the stored length and not up to the first NUL, so a terminator counted in
// the length stays in the result and can be compared. The caller must have checked that index is
// below count.
std::string Entry(const BufferList& list, int32_t index) {
  const UnsignedCharBuffer& entry = list.items[index];
  return std::string(reinterpret_cast<const char*>(entry.data), entry.length);
}

class WhiteListTest : public ::testing::Test {
 protected:
  // The double is shared by the whole process, so events left by an earlier test have to be
  // cleared before the check in TearDown can mean anything.
  void SetUp() override {
    PlatformDouble::Get().Reset();
    ASSERT_EQ(Tavo_quorin_ListAlloc(&list_), 0);
  }
  // Checking here applies the no-service rule to each test of the fixture, including the ones that
  // expect an error.
  void TearDown() override {
    Tavo_quorin_ListFree(list_);
    EXPECT_THAT(PlatformDouble::Get().ServiceEvents(), IsEmpty());
  }

  // Starts as null because gtest runs TearDown even after a fatal failure in SetUp, and TearDown
  // reads this pointer.
  BufferList* list_ = nullptr;
};

TEST_F(WhiteListTest, NullListIsRefused) {
  LogCapture log;
  EXPECT_EQ(Tavo_quorin_GetWhiteList(nullptr), -3);
  EXPECT_THAT(LogSteps(log), ElementsAre(kStep));
}

TEST_F(WhiteListTest, DomainsAreCopiedWithTheirTerminatorAndGapsSkipped) {
  // The count is the range of indexes to try, not the number of entries to expect: 0, 1 and 2 are
  // looked up, 1 is unset, and domain 2 moves up to items[1].
  PropertiesFile file(
      "ro.drm.whitelist.num=3\n"
      "ro.drm.whitelist.domain.0=media.tld\n"
      "ro.drm.whitelist.domain.2=drm.test.org\n");
  LogCapture log;
  EXPECT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
  ASSERT_EQ(list_->count, 2);
  // "media.tld" has 9 characters and "drm.test.org" has 12; the terminator makes the lengths 10
  // and 13.
  EXPECT_EQ(list_->items[0].length, 10);
  EXPECT_EQ(list_->items[1].length, 13);
  EXPECT_EQ(Entry(*list_, 0), std::string("media.tld", 10));
  EXPECT_EQ(Entry(*list_, 1), std::string("drm.test.org", 13));
  EXPECT_THAT(LogSteps(log), ElementsAre(std::string(kStep) + " 0"));
}

TEST_F(WhiteListTest, AbsentCountLeavesTheListEmptyWithOneLine) {
  PropertiesFile file("ro.drm.whitelist.domain.0=media.tld\n");
  LogCapture log;
  EXPECT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
  EXPECT_EQ(list_->count, 0);
  EXPECT_EQ(list_->items, nullptr);
  EXPECT_THAT(LogSteps(log), ElementsAre(kStep));
}

TEST_F(WhiteListTest, CountThatIsNotAPositiveNumberLeavesTheListEmptySilently) {
  // The last value is -(2^32 + 1), which is still negative (-1) when cut to 32 bits. Domain 0 is
  // set each time, so an empty list can only come from the count.
  for (const char* count : {"0", "-1", "abc", "-4294967297"}) {
    SCOPED_TRACE(count);
    PropertiesFile file(std::string("ro.drm.whitelist.num=") + count +
                        "\nro.drm.whitelist.domain.0=media.tld\n");
    LogCapture log;
    EXPECT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
    EXPECT_EQ(list_->count, 0);
    EXPECT_EQ(list_->items, nullptr);
    EXPECT_THAT(LogSteps(log), IsEmpty());
  }
}

TEST_F(WhiteListTest, CountIsReadAsAtoiDoes) {
  // Leading blanks are skipped and reading stops after the 2, so domains 0 and 1 are taken and
  // domain 2 is left out although it is set.
  PropertiesFile file(
      "ro.drm.whitelist.num= 2 domains\n"
      "ro.drm.whitelist.domain.0=a.tld\n"
      "ro.drm.whitelist.domain.1=b.tld\n"
      "ro.drm.whitelist.domain.2=c.tld\n");
  EXPECT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
  ASSERT_EQ(list_->count, 2);
  EXPECT_EQ(Entry(*list_, 1), std::string("b.tld", 6));
}

// Run under LeakSanitizer in the asan preset: what a list held before is released, not lost.
TEST_F(WhiteListTest, ReadingIntoAFilledListReleasesWhatItHeld) {
  {
    PropertiesFile file(
        "ro.drm.whitelist.num=2\n"
        "ro.drm.whitelist.domain.0=first.tld\n"
        "ro.drm.whitelist.domain.1=second.tld\n");
    ASSERT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
    ASSERT_EQ(list_->count, 2);
  }
  {
    // The second read goes from two entries to one, which would expose entries appended to the old
    // ones or a count left over.
    PropertiesFile file(
        "ro.drm.whitelist.num=1\n"
        "ro.drm.whitelist.domain.0=third.tld\n");
    ASSERT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
    ASSERT_EQ(list_->count, 1);
    EXPECT_EQ(Entry(*list_, 0), std::string("third.tld", 10));
  }
  // Without a count the list must still be emptied of the entry it holds from the read before.
  PropertiesFile none("");
  EXPECT_EQ(Tavo_quorin_GetWhiteList(list_), 0);
  EXPECT_EQ(list_->count, 0);
}

// A count too large for memory is an allocation failure, also where atoi would have wrapped it to
// a small number (2^32 + 1 -> 1). Each runs in a child whose address space is capped just above
// what it uses, so that the entry array cannot be had on a 64-bit host either.
TEST_F(WhiteListTest, CountTooLargeForMemoryIsNoMemory) {
#ifdef QUORIN_TESTS_UNDER_EMULATOR
  GTEST_SKIP() << "qemu-user ignores RLIMIT_AS: the child's address space cannot be capped";
#endif
  for (const char* count : {"2147483647", "4294967297"}) {
    SCOPED_TRACE(count);
    PropertiesFile file(std::string("ro.drm.whitelist.num=") + count +
                        "\nro.drm.whitelist.domain.0=media.tld\n");
    // The statement runs in a child process, so the lowered limit ends with it and does not starve
    // the tests that follow.
    EXPECT_EXIT(
        {
          rlimit limit{};
          getrlimit(RLIMIT_AS, &limit);
          long pages = 0;
          std::ifstream("/proc/self/statm") >> pages;
          limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256u << 20);
          setrlimit(RLIMIT_AS, &limit);
          const int32_t status = Tavo_quorin_GetWhiteList(list_);
          std::fprintf(stderr, "status %d count %d\n", status, list_->count);
          std::_Exit(status == -2 && list_->count == 0 && list_->items == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "status -2 count 0");
  }
}

}  // namespace
}  // namespace quorin::test
