// The caller's result records as the tests hold them: owned, and read back as bytes.
#ifndef QUORIN_TESTS_SUPPORT_RESULT_RECORDS_H_
#define QUORIN_TESTS_SUPPORT_RESULT_RECORDS_H_

#include <memory>
#include <vector>

#include "byte_strings.h"
#include "quorin_types.h"

namespace quorin::test {

struct BufferFree {
  void operator()(UnsignedCharBuffer* buffer) const;
};
struct ListFree {
  void operator()(BufferList* list) const;
};
using OwnedBuffer = std::unique_ptr<UnsignedCharBuffer, BufferFree>;
using OwnedList = std::unique_ptr<BufferList, ListFree>;

// Empty records of the Util_ family; a refused allocation fails the test.
OwnedBuffer NewBuffer();
OwnedList NewList();

Bytes Contents(const UnsignedCharBuffer& buffer);
std::vector<Bytes> Contents(const BufferList& list);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_RESULT_RECORDS_H_
