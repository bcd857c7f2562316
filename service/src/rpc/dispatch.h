// Answers the calls of the program: decodes a call record, runs its procedure on the service on
// behalf of the calling client and queues the reply record.
#ifndef QUORIND_DISPATCH_H_
#define QUORIND_DISPATCH_H_

#include <chrono>

#include "options.h"
#include "record_marking.h"
#include "rpc_program.h"
#include "service.h"

namespace quorind {

class Dispatcher {
 public:
  Dispatcher(const Options& options, Service& service) : options_(options), service_(service) {}

  // Queues the reply to one record. False when the record is not a call message: nothing can be
  // answered to it, and the stream is not to be trusted further.
  bool Answer(const Client& client, ByteView record, ByteQueue& replies);

 private:
  void Serve(const Client& client, const CallHeader& header, XdrReader& arguments,
             ByteQueue& replies);
  void ServeAlloc(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeFree(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeRead(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeWrite(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeCall(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeVersions(uint32_t xid, XdrReader& arguments, ByteQueue& replies);

  const Options& options_;
  Service& service_;
};

}  // namespace quorind

#endif  // QUORIND_DISPATCH_H_
