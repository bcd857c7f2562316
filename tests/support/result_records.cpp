/*
 * Wraps the library's buffer and list records in owning pointers whose deleters call the matching
 * Util_ free function, and copies their contents into plain byte vectors for comparison.
 */
#include "result_records.h"

#include <gtest/gtest.h>

#include "common_quorin_api.h"

namespace quorin::test {

void BufferFree::operator()(UnsignedCharBuffer* buffer) const {
  Util_quorin_UnsignedCharBufferFree(buffer);
}

void ListFree::operator()(BufferList* list) const { Util_quorin_ListFree(list); }

OwnedBuffer NewBuffer() {
  UnsignedCharBuffer* buffer = nullptr;
  EXPECT_EQ(Util_quorin_UnsignedCharBufferAlloc(&buffer), 0);
  return OwnedBuffer(buffer);
}

OwnedList NewList() {
  BufferList* list = nullptr;
  EXPECT_EQ(Util_quorin_ListAlloc(&list), 0);
  return OwnedList(list);
}

Bytes Contents(const UnsignedCharBuffer& buffer) {
  // Null data and a zero or negative length read as empty, so the pointer range below stays valid.
  if (buffer.data == nullptr || buffer.length <= 0) {
    return {};
  }
  return Bytes(buffer.data, buffer.data + buffer.length);
}

std::vector<Bytes> Contents(const BufferList& list) {
  std::vector<Bytes> entries;
  for (int32_t i = 0; i < list.count; ++i) {
    entries.push_back(Contents(list.items[i]));
  }
  return entries;
}

}  // namespace quorin::test
