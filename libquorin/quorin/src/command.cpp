/*
 * Carries a command as far as its answer: Send sizes, fills and runs the request, and Run in the
 * header goes on to the results only when Send returns QUORIN_OK.
 */
#include "command.h"

#include "quorin_log.h"

namespace quorin {

int32_t Command::Fail(int line, int32_t status) const {
  quorin_Err(file_, line, "%s(%d) error", name_, line);
  return status;
}

int32_t Command::Send(int line, CommandCode code, std::initializer_list<Field> fields) {
  uint32_t size = 0;
  for (const Field& field : fields) {
    size += field.Size();
  }
  if (quorin_BufferAlloc(&request_, size) != QUORIN_OK) {
    return Fail(line, QUORIN_ERR_NOMEM);
  }
  for (const Field& field : fields) {
    const int32_t status = field.prefixed
                               ? operations_.writeByteString(&request_, field.length, field.bytes)
                               : operations_.writeWord(&request_, &field.word);
    if (status != QUORIN_OK) {
      return Release(line, status);
    }
  }
  if (const int32_t status = quorin_Call(&request_, &response_, code); status != QUORIN_OK) {
    return Release(line, status);
  }
  // The request is still allocated here; Run frees it, after the reads if there are any. The
  // failure paths above have already released it.
  return QUORIN_OK;
}

int32_t Command::Release(int line, int32_t status) {
  Fail(line, status);
  quorin_BufferFree(&request_);
  return status;
}

}  // namespace quorin
