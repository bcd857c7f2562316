// The record helpers, once for each family: what they store, what they refuse, what they
// release, and which name and source file each failure logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common_quorin_api.h"
#include "log_capture.h"
#include "platform_double.h"
#include "quorin_api.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the same record tests over two sets of C functions that share the record types. A Family
// gathers one set's function pointers with the name prefix and source path its failures log, and
// RecordsTest takes a Family as its parameter. ThreeEntryList builds the filled list that several
// tests read, damage or free. A last test mixes the two sets on the same records.
struct Family {
  const char* prefix;
  const char* source;
  int32_t (*bufferAlloc)(UnsignedCharBuffer**);
  int32_t (*listAlloc)(BufferList**);
  int32_t (*getData)(const UnsignedCharBuffer*, unsigned char**);
  int32_t (*getDataLength)(const UnsignedCharBuffer*, int32_t*);
  int32_t (*getNumberOfItems)(const BufferList*, int32_t*);
  int32_t (*getItem)(const BufferList*, int32_t, UnsignedCharBuffer**);
  void (*bufferFree)(UnsignedCharBuffer*);
  void (*listFree)(BufferList*);

  // For kTavo and "ListAlloc" this gives "libquorin/quorin/src/quorin_api.cpp :
  // Tavo_quorin_ListAlloc error", the form in which LogSteps returns a line.
  std::string Failure(const char* operation) const {
    return std::string(source) + " : " + prefix + operation + " error";
  }
};

const Family kTavo{"Tavo_quorin_",
                   "libquorin/quorin/src/quorin_api.cpp",
                   Tavo_quorin_UnsignedCharBufferAlloc,
                   Tavo_quorin_ListAlloc,
                   Tavo_quorin_UnsignedCharBufferGetData,
                   Tavo_quorin_UnsignedCharBufferGetDataLength,
                   Tavo_quorin_ListGetNumberOfItems,
                   Tavo_quorin_ListGetItem,
                   Tavo_quorin_UnsignedCharBufferFree,
                   Tavo_quorin_ListFree};
const Family kUtil{"Util_quorin_",
                   "libquorin/quorin/src/common_quorin_api.cpp",
                   Util_quorin_UnsignedCharBufferAlloc,
                   Util_quorin_ListAlloc,
                   Util_quorin_UnsignedCharBufferGetData,
                   Util_quorin_UnsignedCharBufferGetDataLength,
                   Util_quorin_ListGetNumberOfItems,
                   Util_quorin_ListGetItem,
                   Util_quorin_UnsignedCharBufferFree,
                   Util_quorin_ListFree};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// parameter as raw bytes.
void PrintTo(const Family& family, std::ostream* out) { *out << family.prefix; }

// A list of three entries "a", "bb", "ccc" on the heap, as a reader would leave it.
BufferList* ThreeEntryList(const Family& family) {
  BufferList* list = nullptr;
  EXPECT_EQ(family.listAlloc(&list), 0);
  // The array and each entry's data are separate heap blocks that pass to the list, so listFree
  // has to release both levels.
  list->items = static_cast<UnsignedCharBuffer*>(std::calloc(3, sizeof(UnsignedCharBuffer)));
  // Entry i holds i + 1 copies of the letter 'a' + i, so i = 2 gives "ccc" with length 3. There is
  // no terminator; the length alone bounds the data.
  for (int32_t i = 0; i < 3; ++i) {
    list->items[i].length = i + 1;
    list->items[i].data = static_cast<unsigned char*>(std::malloc(i + 1));
    std::memset(list->items[i].data, 'a' + i, i + 1);
  }
  list->count = 3;
  return list;
}

class RecordsTest : public ::testing::TestWithParam<Family> {};

TEST_P(RecordsTest, NewRecordsAreEmpty) {
  const Family& f = GetParam();
  UnsignedCharBuffer* buffer = nullptr;
  BufferList* list = nullptr;
  ASSERT_EQ(f.bufferAlloc(&buffer), 0);
  ASSERT_EQ(f.listAlloc(&list), 0);
  // The pointer starts as its own address, which is not null, and the numbers start at -1, so the
  // empty results below can only come from the getters writing them.
  unsigned char* data = reinterpret_cast<unsigned char*>(&data);
  int32_t length = -1;
  int32_t count = -1;
  EXPECT_EQ(f.getData(buffer, &data), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(f.getDataLength(buffer, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(f.getNumberOfItems(list, &count), 0);
  EXPECT_EQ(count, 0);
  f.bufferFree(buffer);
  f.listFree(list);
}

TEST_P(RecordsTest, GetItemPointsIntoTheList) {
  const Family& f = GetParam();
  BufferList* list = ThreeEntryList(f);
  UnsignedCharBuffer* last = nullptr;
  UnsignedCharBuffer* again = nullptr;
  ASSERT_EQ(f.getItem(list, 2, &last), 0);
  ASSERT_EQ(f.getItem(list, 2, &again), 0);
  // The getter hands out the list's own entry, not a copy, so the caller must not free the item
  // and must not use it after listFree.
  EXPECT_EQ(last, list->items + 2);
  EXPECT_EQ(last, again);
  last->data[0] = 'z';
  EXPECT_EQ(list->items[2].data[0], 'z');
  f.listFree(list);
}

TEST_P(RecordsTest, BadArgumentsAreRefusedWithOneLineEach) {
  const Family& f = GetParam();
  BufferList* list = ThreeEntryList(f);
  BufferList* empty = nullptr;
  ASSERT_EQ(f.listAlloc(&empty), 0);
  UnsignedCharBuffer* buffer = nullptr;
  ASSERT_EQ(f.bufferAlloc(&buffer), 0);
  UnsignedCharBuffer* item = nullptr;
  unsigned char* data = nullptr;
  int32_t number = 0;
  struct Case {
    const char* operation;
    int32_t status;
  };
  // The capture starts after the three allocations, so it holds what the refused calls log.
  LogCapture log;
  // A braced list is evaluated from left to right, so the calls run, and log, in the order of the
  // rows. For a list of three the valid indexes are 0 to 2, which makes -1 and 3 the nearest
  // refused ones; the empty list refuses even 0.
  const Case cases[] = {
      {"UnsignedCharBufferAlloc", f.bufferAlloc(nullptr)},
      {"ListAlloc", f.listAlloc(nullptr)},
      {"UnsignedCharBufferGetData", f.getData(nullptr, &data)},
      {"UnsignedCharBufferGetData", f.getData(buffer, nullptr)},
      {"UnsignedCharBufferGetDataLength", f.getDataLength(nullptr, &number)},
      {"UnsignedCharBufferGetDataLength", f.getDataLength(buffer, nullptr)},
      {"ListGetNumberOfItems", f.getNumberOfItems(nullptr, &number)},
      {"ListGetNumberOfItems", f.getNumberOfItems(list, nullptr)},
      {"ListGetItem", f.getItem(nullptr, 0, &item)},
      {"ListGetItem", f.getItem(list, 0, nullptr)},
      {"ListGetItem", f.getItem(empty, 0, &item)},
      {"ListGetItem", f.getItem(list, -1, &item)},
      {"ListGetItem", f.getItem(list, 3, &item)},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.status, -3);
    expected.push_back(f.Failure(c.operation));
  }
  // Comparing the whole sequence also catches a refusal that logs twice or not at all.
  EXPECT_EQ(LogSteps(log), expected);
  // A refused getItem leaves the caller's pointer as it was.
  EXPECT_EQ(item, nullptr);
  f.listFree(list);
  f.listFree(empty);
  f.bufferFree(buffer);
}

TEST_P(RecordsTest, FreeOfNullLogsAndReturns) {
  const Family& f = GetParam();
  LogCapture log;
  f.bufferFree(nullptr);
  f.listFree(nullptr);
  EXPECT_THAT(LogSteps(log),
              ElementsAre(f.Failure("UnsignedCharBufferFree"), f.Failure("ListFree")));
}

// LeakSanitizer shows what ListFree misses; these cases show it frees nothing it must not.
TEST_P(RecordsTest, ListFreeReleasesOnlyTheCountedEntries) {
  const Family& f = GetParam();
  BufferList* list = ThreeEntryList(f);
  // The pointer is saved first because listFree releases the items array through which it is
  // reached.
  unsigned char* uncounted = list->items[2].data;
  list->count = 2;
  f.listFree(list);
  std::free(uncounted);  // still the caller's: a double free would show under the sanitizers

  BufferList* withoutItems = nullptr;
  ASSERT_EQ(f.listAlloc(&withoutItems), 0);
  // A count without an items array must not make listFree walk entries through a null pointer, and
  // it is not treated as a failure, so nothing is logged.
  withoutItems->count = 5;
  LogCapture log;
  f.listFree(withoutItems);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// The first four characters of the prefix, "Tavo" or "Util", become the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(BothFamilies, RecordsTest, ::testing::Values(kTavo, kUtil),
                         [](const auto& info) { return std::string(info.param.prefix, 4); });

TEST(RecordsAcrossFamilies, RecordsOfOneFamilyWorkWithTheOther) {
  // The platform double is shared by the whole process, so it is reset before the response is
  // scripted.
  auto& platform = PlatformDouble::Get();
  platform.Reset();
  // The response is a little-endian 4-byte length, 3, followed by its three bytes, and it answers
  // the call with code 9 below.
  platform.RespondTo(9, 0, Bytes{3, 0, 0, 0, 'x', 'y', 'z'});
  UnsignedCharBuffer* buffer = nullptr;
  ASSERT_EQ(Tavo_quorin_UnsignedCharBufferAlloc(&buffer), 0);
  TransportBuffer request{};
  TransportBuffer response{};
  ASSERT_EQ(quorin_Call(&request, &response, 9), 0);
  ASSERT_EQ(Util_quorin_UnsignedCharBufferRead(&response, buffer), 0);
  int32_t length = 0;
  EXPECT_EQ(Tavo_quorin_UnsignedCharBufferGetDataLength(buffer, &length), 0);
  EXPECT_EQ(length, 3);
  // The buffer was allocated by the other family, so both must use matching allocators.
  Util_quorin_UnsignedCharBufferFree(buffer);

  BufferList* list = ThreeEntryList(kUtil);
  int32_t count = 0;
  EXPECT_EQ(Tavo_quorin_ListGetNumberOfItems(list, &count), 0);
  EXPECT_EQ(count, 3);
  Tavo_quorin_ListFree(list);
}

}  // namespace
}  // namespace quorin::test
