#include "echo_client.h"

#include <cstdio>

namespace quorin::test {

namespace {

const OncRpcAuth kNone{};
constexpr uint32_t kLongestTraced = 64;
constexpr uint32_t kLongestEcho = 1u << 24;

}  // namespace

EchoItem U8(uint8_t value) { return {kUint8, value, {}}; }
EchoItem U32(uint32_t value) { return {kUint32, value, {}}; }
EchoItem Opaque(Bytes bytes) { return {kBytes, 0, std::move(bytes)}; }
EchoItem End() { return {kEnd, 0, {}}; }

Bytes Pattern(size_t count, uint8_t seed) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>((i + seed) % 251);
  }
  return bytes;
}

std::string ExpectedTrace(const std::vector<EchoItem>& items) {
  std::string trace;
  char word[64];
  for (const EchoItem& item : items) {
    trace += trace.empty() ? "" : " ";
    if (item.tag == kUint8) {
      std::snprintf(word, sizeof word, "u8:%u", item.value);
    } else if (item.tag == kUint32) {
      std::snprintf(word, sizeof word, "u32:%08x", item.value);
    } else if (item.bytes.size() > kLongestTraced) {
      std::snprintf(word, sizeof word, "bytes:%zu:~%08x", item.bytes.size(),
                    TraceHash(item.bytes.data(), item.bytes.size()));
    } else {
      std::snprintf(word, sizeof word, "bytes:%zu:", item.bytes.size());
      trace += word;
      for (uint8_t byte : item.bytes) {
        std::snprintf(word, sizeof word, "%02x", byte);
        trace += word;
      }
      continue;
    }
    trace += word;
  }
  return trace;
}

DirectCall::DirectCall(uint32_t procedure, uint32_t program, uint32_t version)
    : client_(rpc_clnt_lookup2(program, version, 0)) {
  if (client_ != nullptr) {
    oncrpcxdr_mem_free(client_);
    client_->ops->callBracket(client_, 1);
    oncrpc_xdr_call_msg_start(client_, program, version, procedure, &kNone, &kNone);
  }
}

DirectCall::~DirectCall() {
  if (client_ != nullptr && !finished_) {
    client_->ops->callBracket(client_, 0);
  }
}

bool DirectCall::Put(const EchoItem& item) {
  const uint32_t tag = item.tag;
  const uint8_t byte = static_cast<uint8_t>(item.value);
  const uint32_t length = static_cast<uint32_t>(item.bytes.size());
  const OncRpcStreamOps& ops = *client_->ops;
  if (!ops.sendUint32(client_, &tag)) {
    return false;
  }
  switch (item.tag) {
    case kUint8:
      return ops.sendUint8(client_, &byte);
    case kUint32:
      return ops.sendUint32(client_, &item.value);
    case kBytes:
      // The bytes must stay until the call is sent: the stream may send them from where they are.
      kept_.push_back(item.bytes);
      return ops.sendUint32(client_, &length) &&
             ops.sendBytes(client_, kept_.back().data(), length);
    default:
      return true;
  }
}

bool DirectCall::Send() { return client_ != nullptr && client_->ops->sendCall(client_, &reply_); }

bool DirectCall::ReadEcho(std::string* trace, std::vector<EchoItem>* items) {
  uint32_t length = 0;
  if (!Get(&length) || length > kLongestEcho) {
    return false;
  }
  trace->resize(length);
  if (!Get(trace->data(), length)) {
    return false;
  }
  for (;;) {
    EchoItem item{};
    uint32_t tag = 0;
    if (!Get(&tag)) {
      return false;
    }
    if (tag == kEnd) {
      return true;
    }
    item.tag = static_cast<EchoTag>(tag);
    if (!Get(&item.value)) {
      return false;
    }
    if (item.tag == kBytes) {
      if (item.value > kLongestEcho) {
        return false;
      }
      item.bytes.resize(item.value);
      if (!Get(item.bytes.data(), item.value)) {
        return false;
      }
      item.value = 0;
    }
    items->push_back(std::move(item));
  }
}

bool DirectCall::Finish() {
  finished_ = true;
  const bool finished = client_->ops->finishReply(client_) != 0;
  client_->ops->callBracket(client_, 0);
  return finished;
}

bool Echo(const std::vector<EchoItem>& items, std::string* trace, std::vector<EchoItem>* echoed) {
  DirectCall call(kEchoProcedure);
  for (const EchoItem& item : items) {
    if (!call.Put(item)) {
      return false;
    }
  }
  return call.Put(End()) && call.Send() && call.reply().replyStatus == ONCRPC_MSG_ACCEPTED &&
         call.reply().acceptStatus == ONCRPC_SUCCESS && call.ReadEcho(trace, echoed) &&
         call.Finish();
}

}  // namespace quorin::test
