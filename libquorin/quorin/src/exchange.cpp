#include "exchange.h"

#include "internal.h"

namespace quorin {

int32_t Exchange::Fail(int line, int32_t status) const {
  LogError({file_, line, name_});
  return status;
}

int32_t Exchange::Run(int line, std::initializer_list<Step> steps) {
  uint32_t size = 0;
  for (const Step& step : steps) {
    size += step.IsField() ? step.Size() : 0;
  }
  if (quorin_BufferAlloc(&request_, size) != QUORIN_OK) {
    return Fail(line, QUORIN_ERR_NOMEM);
  }
  const Step* step = steps.begin();
  for (; step != steps.end() && step->IsField(); ++step) {
    if (const int32_t status = Write(*step); status != QUORIN_OK) {
      return Release(step->line, status);
    }
  }
  if (step == steps.end()) {
    return Release(line, QUORIN_ERR_ARG);  // an exchange without its call: nothing to run
  }
  if (const int32_t status = quorin_Call(&request_, &response_, step->value); status != QUORIN_OK) {
    return Release(step->line, status);
  }
  if (++step == steps.end()) {
    quorin_BufferFree(&request_);
    return QUORIN_OK;
  }
  int32_t status = QUORIN_OK;
  for (; step != steps.end() && status == QUORIN_OK; ++step) {
    if ((status = Read(*step)) != QUORIN_OK) {
      Fail(step->line, status);
    }
  }
  quorin_BufferFree(&response_);
  quorin_BufferFree(&request_);
  return status;
}

int32_t Exchange::Write(const Step& field) {
  return field.kind == Step::Kind::kByteString
             ? operations_.writeByteString(&request_, field.length, field.bytes)
             : operations_.writeWord(&request_, &field.value);
}

int32_t Exchange::Read(const Step& read) {
  switch (read.kind) {
    case Step::Kind::kReadWord:
      return operations_.readWord(&response_, static_cast<uint32_t*>(read.target));
    case Step::Kind::kReadByteString:
      return operations_.readByteString(&response_, static_cast<UnsignedCharBuffer*>(read.target));
    default:
      return operations_.readList(&response_, static_cast<BufferList*>(read.target));
  }
}

int32_t Exchange::Release(int line, int32_t status) {
  Fail(line, status);
  quorin_BufferFree(&request_);
  return status;
}

}  // namespace quorin
