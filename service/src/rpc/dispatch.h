// Answers the calls of the program: decodes a call record, runs its procedure on the service on
// behalf of the calling client and queues the reply record.
#ifndef QUORIND_DISPATCH_H_
#define QUORIND_DISPATCH_H_

#include <chrono>

#include "connection.h"
#include "options.h"
#include "record_marking.h"
#include "rpc_program.h"
#include "service.h"

namespace quorind {

// A command call (procedure 5) taken from a record: it runs off the serving loop, and its reply
// is queued when it is done.
struct PendingCommand {
  uint32_t xid = 0;
  uint32_t requestHandle = 0;
  uint32_t command = 0;
};

class Dispatcher {
 public:
  Dispatcher(const Options& options, Service& service) : options_(options), service_(service) {}

  enum class Outcome {
    kAnswered,  // the reply is queued
    kCommand,   // pending holds a command to run; nothing is queued yet
    kNotACall,  // nothing can be answered, and the stream is not to be trusted further
  };
  // Answers one record, or hands its command back.
  Outcome Answer(const Client& client, ByteView record, ByteQueue& replies,
                 PendingCommand& pending);
  // Runs a command that Answer handed back (thread-safe), logging it with --verbose.
  CallResult Run(const Client& client, const PendingCommand& pending) const;
  // Answers the first call of a refused connection with its refusal: AUTH_TOOWEAK for a user
  // that is not served, SYSTEM_ERR for a connection past a cap. False when the record is no call.
  static bool ReplyRefused(ByteView record, Admission admission, ByteQueue& replies);
  // Queues the reply of a command that ran.
  static void ReplyCall(ByteQueue& replies, uint32_t xid, const CallResult& result);

 private:
  Outcome Serve(const Client& client, const CallHeader& header, XdrReader& arguments,
                ByteQueue& replies, PendingCommand& pending);
  void ServeAlloc(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeFree(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeRead(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeWrite(const Client& client, uint32_t xid, XdrReader& arguments, ByteQueue& replies);
  void ServeVersions(uint32_t xid, XdrReader& arguments, ByteQueue& replies);

  const Options& options_;
  Service& service_;
};

}  // namespace quorind

#endif  // QUORIND_DISPATCH_H_
