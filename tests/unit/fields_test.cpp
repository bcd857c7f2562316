// The field encoding: the bytes each writer puts into a request, what each reader makes of a
// response, and the chain of log lines that a failed field leaves, innermost first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common_quorin_api.h"
#include "log_capture.h"
#include "platform_double.h"
#include "wire_bytes.h"

namespace {

using quorin::test::Bytes;
using quorin::test::Concat;
using quorin::test::kTransportRead;
using quorin::test::kTransportWrite;
using quorin::test::Le32;
using quorin::test::LogCapture;
using quorin::test::LogSteps;
using quorin::test::PlatformDouble;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the log line that a failed function leaves: Step("Util_quorin_ListRead") ends in " :
// Util_quorin_ListRead error".
std::string Step(const char* name) {
  return std::string("libquorin/quorin/src/common_quorin_api.cpp : ") + name + " error";
}

// The tests share one platform double, so its state has to be reset before each test. Tests that
// loop over cases call SetUp() again themselves, which keeps one case's responses, faults and
// transfers out of the next.
class FieldsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_.Reset(); }

  // Writes with write() into a request of exactly size bytes; returns what the service holds.
  template <typename Write>
  Bytes Request(uint32_t size, Write write) {
    // The record starts zeroed and the allocation gives it its handle. The checks here are EXPECT,
    // not ASSERT, because a function that returns a value cannot use ASSERT.
    TransportBuffer request{};
    EXPECT_EQ(quorin_BufferAlloc(&request, size), 0);
    write(&request);
    // Copies what reached the service, not what the local record holds, so bytes that were written
    // but never transferred would be missing here.
    return *platform_.Buffer(request.handle);
  }

  // Opens a response holding bytes.
  TransportBuffer& Response(Bytes bytes) {
    // Scripts command 9 to answer with status 0 and these bytes, then runs that command to get a
    // response record ready for reading from position 0.
    platform_.RespondTo(9, 0, std::move(bytes));
    TransportBuffer request{};
    EXPECT_EQ(quorin_Call(&request, &response_, 9), 0);
    return response_;
  }

  PlatformDouble& platform_ = PlatformDouble::Get();
  // The one record that Response() fills and returns by reference. A further call overwrites it,
  // so earlier references then show the new response; a test has to finish with one response
  // before it asks for the next.
  TransportBuffer response_{};
};

TEST_F(FieldsTest, WritersEncodeByteForByte) {
  const int32_t one = 1;
  // As a 32-bit two's complement number, -3 is 0xFFFFFFFD. With the lowest byte first it goes out
  // as FD FF FF FF.
  const int32_t minusThree = -3;
  EXPECT_EQ(
      Request(4,
              [&](TransportBuffer* b) { EXPECT_EQ(Util_quorin_BufferWriteData(b, 4, &one), 0); }),
      (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(Request(4,
                    [&](TransportBuffer* b) {
                      EXPECT_EQ(Util_quorin_BufferWriteData(b, 4, &minusThree), 0);
                    }),
            (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Request(7,
                    [](TransportBuffer* b) {
                      // The length goes first as four little-endian bytes, then the data without a
                      // terminating zero: 4 + 3 = 7, the exact size of this request.
                      EXPECT_EQ(Util_quorin_BufferWriteLengthData(b, 3, "abc"), 0);
                    }),
            (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST_F(FieldsTest, EmptyByteStringWritesItsLengthOnly) {
  LogCapture log;
  const Bytes stored = Request(
      4, [](TransportBuffer* b) { EXPECT_EQ(Util_quorin_BufferWriteLengthData(b, 0, ""), 0); });
  EXPECT_EQ(stored, (Bytes{0, 0, 0, 0}));
  // The transport logs the write of zero bytes as an error although the writer returns 0, so this
  // line in a log does not by itself mean that the field failed.
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportWrite));
}

TEST_F(FieldsTest, WriteBeyondTheRequestFailsWithAChain) {
  LogCapture log;
  // The length takes 4 of the 6 bytes, which leaves 2 for the 3 bytes of data: the second half of
  // the field is what fails.
  Request(
      6, [](TransportBuffer* b) { EXPECT_EQ(Util_quorin_BufferWriteLengthData(b, 3, "abc"), -1); });
  Request(2, [](TransportBuffer* b) {
    // In a request of 2 bytes even the 4-byte length does not fit. The chain names the
    // length-and-data writer and has no line for Util_quorin_BufferWriteData, so it looks the same
    // as when the data fails.
    EXPECT_EQ(Util_quorin_BufferWriteLengthData(b, 3, "abc"), -1);
    EXPECT_EQ(Util_quorin_BufferWriteData(b, 4, "abcd"), -1);
  });
  EXPECT_THAT(LogSteps(log), ElementsAre(kTransportWrite, Step("Util_quorin_BufferWriteLengthData"),
                                         kTransportWrite, Step("Util_quorin_BufferWriteLengthData"),
                                         kTransportWrite, Step("Util_quorin_BufferWriteData")));
}

TEST_F(FieldsTest, ByteStringReaderFillsAndResizesTheRecord) {
  UnsignedCharBuffer* target = nullptr;
  ASSERT_EQ(Util_quorin_UnsignedCharBufferAlloc(&target), 0);
  // The block has to come from malloc, because the library takes it over: the reader may replace
  // it and Util_quorin_UnsignedCharBufferFree releases it. The record goes in with length 10 and
  // must come out with 5.
  target->data = static_cast<unsigned char*>(std::malloc(10));
  target->length = 10;
  TransportBuffer& response = Response(Concat({Le32(5), Bytes{1, 2, 3, 4, 5}}));
  EXPECT_EQ(Util_quorin_UnsignedCharBufferRead(&response, target), 0);
  EXPECT_EQ(Bytes(target->data, target->data + target->length), (Bytes{1, 2, 3, 4, 5}));
  Util_quorin_UnsignedCharBufferFree(target);
}

TEST_F(FieldsTest, EndedByteStringLeavesTheRecordUntouched) {
  // A length of 0 or below ends the field. This counts as success, status 0, and the log line with
  // the length is the one trace of it.
  for (int32_t length : {0, -1}) {
    SCOPED_TRACE(length);
    UnsignedCharBuffer target{};
    // Four more bytes follow the length, so the reader leaves the record alone because of the
    // length and not because the response has run out.
    TransportBuffer& response = Response(Concat({Le32(length), Le32(99)}));
    LogCapture log;
    EXPECT_EQ(Util_quorin_UnsignedCharBufferRead(&response, &target), 0);
    EXPECT_EQ(target.length, 0);
    EXPECT_EQ(target.data, nullptr);
    EXPECT_THAT(LogSteps(log), ElementsAre("libquorin/quorin/src/common_quorin_api.cpp : "
                                           "Util_quorin_UnsignedCharBufferRead end " +
                                           std::to_string(length)));
  }
}

TEST_F(FieldsTest, ShortResponsesFailWithTheirChains) {
  const std::string readData = Step("Util_quorin_BufferReadData");
  const std::string byteString = Step("Util_quorin_UnsignedCharBufferRead");
  const std::string list = Step("Util_quorin_ListRead");
  // chain holds the expected log lines innermost first: the transport if it was reached, then the
  // reader that called it, then the caller of that reader.
  struct Case {
    const char* name;
    Bytes response;
    bool asList;
    std::vector<std::string> chain;
  };
  // In "no length" 2 bytes cannot supply a 4-byte length. In "length beyond the bytes" 5 are
  // announced and 2 remain. In "entry cut short" the first of two entries is complete, with the
  // byte 7, and the second announces 3 bytes where 1 remains, so the byte string reader fails
  // inside the list reader.
  const std::vector<Case> cases = {
      {"no length", Bytes{1, 0}, false, {kTransportRead, readData, byteString}},
      // Refused before any transfer: the unread response cannot hold the bytes.
      {"length beyond the bytes", Concat({Le32(5), Bytes{1, 2}}), false, {byteString}},
      {"no count", Bytes{}, true, {kTransportRead, readData, list}},
      {"entry cut short",
       Concat({Le32(2), Le32(1), Bytes{7}, Le32(3), Bytes{1}}),
       true,
       {byteString, list}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TransportBuffer& response = Response(c.response);
    UnsignedCharBuffer target{};
    BufferList entries{};
    LogCapture log;
    EXPECT_EQ(c.asList ? Util_quorin_ListRead(&response, &entries)
                       : Util_quorin_UnsignedCharBufferRead(&response, &target),
              -1);
    EXPECT_EQ(LogSteps(log), c.chain);
    EXPECT_EQ(target.length, 0);
    std::free(target.data);
    // Entries read before the failure stay in the list and belong to the caller. The list lives on
    // the stack, so its blocks are released one by one, then the array. For the byte string cases
    // count is 0 and free gets null.
    for (int32_t i = 0; i < entries.count; ++i) {
      std::free(entries.items[i].data);
    }
    std::free(entries.items);
  }
}

// A failed read leaves a record exactly as it was, whatever it held: never a length that its
// block does not hold, and never a block taken for bytes that cannot arrive.
TEST_F(FieldsTest, FailedByteStringReadLeavesTheRecordAsItWas) {
  struct Case {
    const char* name;
    Bytes response;
    uint32_t
        skipped;  // read before the byte string, so that its bytes need a transfer of their own
    quorin::test::Faults faults;
  };
  // In the last case 1020 skipped bytes and the 4-byte length fill the first transfer of 1024
  // bytes. The five data bytes lie behind it, so the length arrives in full and the fault hits the
  // transfer that fetches the data.
  const std::vector<Case> cases = {
      {"length beyond the response", Concat({Le32(5), Bytes{1, 2}}), 0, {}},
      {"length of 2 GiB", Concat({Le32(INT32_MAX), Bytes{1, 2}}), 0, {}},
      {"transfer cut short",
       Concat({quorin::test::Filled(1020), Le32(5), Bytes{1, 2, 3, 4, 5}}),
       1020,
       {.readCount = 3}},
  };
  for (const Case& c : cases) {
    // Each response is read into a new record and into one with 1000 bytes, since a reader that
    // frees or resizes too early would damage only the second.
    for (const bool filled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (filled ? ", record held 1000 bytes" : ", new record"));
      SetUp();
      UnsignedCharBuffer* target = nullptr;
      ASSERT_EQ(Util_quorin_UnsignedCharBufferAlloc(&target), 0);
      const Bytes held = quorin::test::Filled(1000);
      if (filled) {
        target->data = static_cast<unsigned char*>(std::malloc(held.size()));
        std::copy(held.begin(), held.end(), target->data);
        target->length = static_cast<int32_t>(held.size());
      }
      // Kept to compare the pointer itself afterwards: equal contents in a different block would
      // mean that the reader had replaced the block before it failed.
      unsigned char* const block = target->data;
      TransportBuffer& response = Response(c.response);
      Bytes skipped(c.skipped);
      if (c.skipped > 0) {
        // This read has to come before the fault is injected, or the fault would hit the first
        // transfer and the length would not arrive.
        ASSERT_EQ(Util_quorin_BufferReadData(&response, c.skipped, skipped.data()), 0);
      }
      platform_.Inject(3, c.faults);
      EXPECT_EQ(Util_quorin_UnsignedCharBufferRead(&response, target), -1);
      EXPECT_EQ(target->data, block);
      EXPECT_EQ(target->length, filled ? 1000 : 0);
      if (filled) {
        EXPECT_EQ(Bytes(target->data, target->data + target->length), held);
      }
      Util_quorin_UnsignedCharBufferFree(target);
    }
  }
}

// A hostile service may announce a response of up to 4 GiB. The readers take no result past the
// largest response there is, whatever the announced size: the read fails before a block or a
// further transfer is taken for it.
TEST_F(FieldsTest, ResultPastTheLargestResponseFailsBeforeAnyBlockIsTaken) {
  // The second length is the smallest that goes too far for the byte string: it starts at position
  // 4, and 4 + (QUORIN_MAX_RESPONSE_SIZE - 3) is one byte more than the largest response.
  for (const int32_t length : {INT32_MAX, static_cast<int32_t>(QUORIN_MAX_RESPONSE_SIZE) - 3}) {
    SCOPED_TRACE(length);
    // A byte string right after its length (at position 4), and a list's second entry.
    TransportBuffer& byteString = Response(Concat({Le32(length), quorin::test::Filled(1020)}));
    // Raises the announced size by hand after the call. The check against the bytes left in the
    // response now lets the length through, so the limit on the largest response has to refuse it.
    byteString.size = UINT32_MAX;
    UnsignedCharBuffer target{};
    EXPECT_EQ(Util_quorin_UnsignedCharBufferRead(&byteString, &target), -1);
    EXPECT_EQ(target.data, nullptr);
    // The one transfer is the 1024 bytes that brought the length: 4 + 1020. A second would mean
    // that the reader had started to fetch the data.
    EXPECT_EQ(platform_.Transfers(3, byteString.handle).size(), 1u);

    // This is the same record as byteString, whose checks are therefore done first. The second
    // entry's data starts at 4 + 4 + 1 + 4 = 13, and with 1011 bytes of filler the response again
    // fills one transfer of 1024.
    TransportBuffer& list = Response(
        Concat({Le32(2), Le32(1), Bytes{'a'}, Le32(length - 5), quorin::test::Filled(1011)}));
    list.size = UINT32_MAX;
    BufferList entries{};
    EXPECT_EQ(Util_quorin_ListRead(&list, &entries), -1);
    // The first entry was complete and is kept, so its block has to be released below.
    EXPECT_EQ(entries.count, 1);
    EXPECT_EQ(platform_.Transfers(3, list.handle).size(), 1u);
    std::free(entries.items[0].data);
    std::free(entries.items);
  }
}

TEST_F(FieldsTest, ListOfThreeWithTheSecondCutShortKeepsOne) {
  BufferList* list = nullptr;
  ASSERT_EQ(Util_quorin_ListAlloc(&list), 0);
  TransportBuffer& response =
      Response(Concat({Le32(3), Le32(2), Bytes{'a', 'b'}, Le32(4), Bytes{'c'}}));
  // The first entry is complete. The second announces 4 bytes where only 'c' remains, so the third
  // is never reached and count stops at 1.
  EXPECT_EQ(Util_quorin_ListRead(&response, list), -1);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(Bytes(list->items[0].data, list->items[0].data + 2), (Bytes{'a', 'b'}));
  Util_quorin_ListFree(list);  // the cut entry's block was released by the reader
}

TEST_F(FieldsTest, EndedListLeavesTheListUntouched) {
  // A negative count is handled like 0: the list ends, the status is 0, and no array is allocated.
  for (int32_t count : {0, -5}) {
    SCOPED_TRACE(count);
    BufferList list{};
    TransportBuffer& response = Response(Le32(count));
    LogCapture log;
    EXPECT_EQ(Util_quorin_ListRead(&response, &list), 0);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_THAT(LogSteps(log), ElementsAre("libquorin/quorin/src/common_quorin_api.cpp : "
                                           "Util_quorin_ListRead end " +
                                           std::to_string(count)));
  }
}

TEST_F(FieldsTest, ListReadAgainReleasesWhatItReplaces) {
  BufferList* list = nullptr;
  ASSERT_EQ(Util_quorin_ListAlloc(&list), 0);
  // The third entry is empty. It still counts as an entry, so the list has three, but it gets no
  // block.
  const Bytes three = Concat({Le32(3), Le32(1), Bytes{'a'}, Le32(2), Bytes{'b', 'b'}, Le32(0)});
  ASSERT_EQ(Util_quorin_ListRead(&Response(three), list), 0);
  ASSERT_EQ(list->count, 3);
  EXPECT_EQ(list->items[2].data, nullptr);  // an empty entry holds no block
  // Goes from three entries to one, so the blocks of the old entries have to be released and not
  // merely dropped from the count.
  ASSERT_EQ(Util_quorin_ListRead(&Response(Concat({Le32(1), Le32(1), Bytes{'z'}})), list), 0);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(list->items[0].data[0], 'z');
  ASSERT_EQ(Util_quorin_ListRead(&Response(three), list), 0);
  // The second entry announces 9 bytes and none follow. A failed list read does not restore what
  // was there: count goes from 3 to 1, the entry read before the failure. The byte string reader,
  // in contrast, leaves its record as it was.
  EXPECT_EQ(Util_quorin_ListRead(&Response(Concat({Le32(2), Le32(1), Bytes{'q'}, Le32(9)})), list),
            -1);
  EXPECT_EQ(list->count, 1);
  Util_quorin_ListFree(list);  // LeakSanitizer checks that no block of the earlier reads is lost
}

TEST_F(FieldsTest, ListCountBeyondTheResponseTakesNoRoomForItsEntries) {
  BufferList list{};
  // The response is 9 bytes long: the count, a length of 1 and 'a'. A second entry would find no
  // length to read.
  TransportBuffer& response = Response(Concat({Le32(INT32_MAX), Le32(1), Bytes{'a'}}));
  // The size of INT32_MAX entries wraps a 32-bit size_t: no memory. On a wider host the entries
  // run out instead, after the one the response holds.
  EXPECT_EQ(Util_quorin_ListRead(&response, &list), sizeof(size_t) == 4 ? -2 : -1);
  EXPECT_EQ(list.count, sizeof(size_t) == 4 ? 0 : 1);
  for (int32_t i = 0; i < list.count; ++i) {
    std::free(list.items[i].data);
  }
  std::free(list.items);
}

// Random sequences of fields of random sizes, written through the window into a request of
// exactly their size and read back from a response holding those bytes.
TEST_F(FieldsTest, RandomFieldSequencesRoundTrip) {
  // A fixed seed lets a failing round be run again with the same fields, as long as the standard
  // library is the same: the distributions may differ between libraries.
  std::mt19937 random(20261222);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    SetUp();
    std::vector<std::variant<uint32_t, Bytes>> fields;
    Bytes expected;
    const int fieldCount = std::uniform_int_distribution<int>(1, 12)(random);
    for (int i = 0; i < fieldCount; ++i) {
      // About one field in three is a plain 32-bit value, the others are byte strings. Mixing them
      // shifts the strings to uneven positions, so that lengths and values can also fall across
      // the edge between two transfers.
      if (random() % 3 == 0) {
        const uint32_t value = random();
        fields.emplace_back(value);
        const Bytes encoded = Le32(value);
        expected.insert(expected.end(), encoded.begin(), encoded.end());
      } else {
        // The range includes 0, a field of only its length, and sizes that need several transfers
        // of 1024 bytes.
        Bytes bytes(std::uniform_int_distribution<size_t>(0, 5000)(random));
        for (auto& b : bytes) {
          b = static_cast<uint8_t>(random());
        }
        const Bytes length = Le32(static_cast<uint32_t>(bytes.size()));
        expected.insert(expected.end(), length.begin(), length.end());
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        // The bytes are moved away here, so this has to come after they are added to expected.
        fields.emplace_back(std::move(bytes));
      }
    }
    TransportBuffer request{};
    // The request has exactly the size of its fields. The last write reaches its end, and no
    // separate call is needed to send a partly filled window.
    ASSERT_EQ(quorin_BufferAlloc(&request, static_cast<uint32_t>(expected.size())), 0);
    for (const auto& field : fields) {
      if (const auto* value = std::get_if<uint32_t>(&field)) {
        ASSERT_EQ(Util_quorin_BufferWriteData(&request, 4, value), 0);
      } else {
        const Bytes& bytes = std::get<Bytes>(field);
        // For an empty vector data() may be null, so the writer has to accept null together with
        // length 0.
        ASSERT_EQ(Util_quorin_BufferWriteLengthData(&request, static_cast<uint32_t>(bytes.size()),
                                                    bytes.data()),
                  0);
      }
    }
    EXPECT_EQ(*platform_.Buffer(request.handle), expected);
    uint32_t next = 0;
    // The transfers must follow each other without gap or overlap, each of 1024 bytes except for a
    // shorter last one. A request of 2500 bytes gives (0, 1024), (1024, 1024) and (2048, 452).
    for (const auto& [offset, length] : platform_.Transfers(4, request.handle)) {
      EXPECT_EQ(offset, next);
      EXPECT_TRUE(length == 1024 || offset + length == expected.size());
      next += length;
    }
    EXPECT_EQ(next, expected.size());

    TransportBuffer& response = Response(expected);
    // The bytes carry no field types, so the fields have to be read in the order in which they
    // were written.
    for (const auto& field : fields) {
      if (const auto* value = std::get_if<uint32_t>(&field)) {
        uint32_t read = 0;
        ASSERT_EQ(Util_quorin_BufferReadData(&response, 4, &read), 0);
        EXPECT_EQ(read, *value);
      } else {
        // A new record for each string: an empty one leaves the record untouched, and a reused
        // record would then still show the previous string.
        UnsignedCharBuffer target{};
        ASSERT_EQ(Util_quorin_UnsignedCharBufferRead(&response, &target), 0);
        EXPECT_EQ(Bytes(target.data, target.data + target.length), std::get<Bytes>(field));
        std::free(target.data);
      }
    }
    // Every byte was used, so no reader stopped short or skipped ahead.
    EXPECT_EQ(response.readPos, expected.size());
  }
}

}  // namespace
