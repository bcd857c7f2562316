/*
 * oncrpc.h - the ONC RPC client platform as libquorin's RPC stubs use it.
 *
 * On the device the platform's own header and library (liboncrpc) are this
 * interface, and libquorin compiles against that header: every layout is
 * the platform's. This file is the host's stand-in, for the host transport
 * (platform/oncrpc) and the scripted test double (tests/support); no device
 * module has it on its include path.
 *
 * What the library relies on is names, and nothing else:
 *  - the functions oncrpc_init, oncrpc_task_start, rpc_clnt_lookup2,
 *    oncrpcxdr_mem_free, oncrpcxdr_mem_alloc and oncrpc_xdr_call_msg_start,
 *    called with the arguments declared below;
 *  - the types OncRpcClient, OncRpcAuth (a value-initialised one, all zero,
 *    is the null authentication) and RpcReplyHeader;
 *  - the client's member ops, a pointer to the platform's table of stream
 *    operations, whose members callBracket, finishReply, sendCall,
 *    sendUint8, sendUint32, sendBytes, recvUint32 and recvBytes (in the
 *    order of the platform's table) it calls by name;
 *  - the reply header's fields replyStatus, rejectDetail and acceptStatus,
 *    of which acceptStatus is read for an accepted reply only;
 *  - the five texts xdr_clnt_lookup_err_msg, xdr_call_rejected_err_msg,
 *    xdr_err_on_server_err_msg, xdr_op_err_msg and xdr_msg_send_err_msg,
 *    arrays or pointers, each a printf format taking three ints;
 *  - the constants ONCRPC_MSG_ACCEPTED and ONCRPC_SUCCESS.
 * The order, padding and size of every record below, and the form of the
 * texts and constants, are this stand-in's own: the library and its unit
 * tests also build and pass on tests/platform_layout/include/oncrpc.h, which
 * lays each of them out otherwise.
 *
 * Every stream operation takes the client first and returns non-zero on
 * success, 0 on failure. Data items travel as XDR (RFC 4506) inside ONC RPC
 * version 2 messages (RFC 5531); how they are framed is the platform's
 * business.
 */
#ifndef QUORIN_PLATFORM_ONCRPC_H_
#define QUORIN_PLATFORM_ONCRPC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An authentication record (opaque_auth of RFC 5531): flavour 0 with an
 * empty body is AUTH_NONE. */
typedef struct OncRpcAuth {
  uint32_t flavor;
  const void *body;
  uint32_t length;
} OncRpcAuth;

/* reply_stat of RFC 5531. */
enum { ONCRPC_MSG_ACCEPTED = 0, ONCRPC_MSG_DENIED = 1 };

/* accept_stat of RFC 5531. */
enum {
  ONCRPC_SUCCESS = 0,
  ONCRPC_PROG_UNAVAIL = 1,
  ONCRPC_PROG_MISMATCH = 2,
  ONCRPC_PROC_UNAVAIL = 3,
  ONCRPC_GARBAGE_ARGS = 4,
  ONCRPC_SYSTEM_ERR = 5
};

/* reject_stat of RFC 5531. The host platform adds ONCRPC_NO_REPLY for a call
 * that went out but got no whole reply in time: such a call counts as sent
 * (the service may have run it) and fails through the error-reply path. */
enum { ONCRPC_RPC_MISMATCH = 0, ONCRPC_AUTH_ERROR = 1, ONCRPC_NO_REPLY = 0x7FFFFFFF };

/* The header of one reply, as sendCall fills it. For a denied call only
 * rejectDetail and rejectInfo are meaningful; for an accepted call only
 * verifier, acceptStatus and mismatchInfo. */
typedef struct RpcReplyHeader {
  uint32_t replyStatus;     /* ONCRPC_MSG_ACCEPTED or ONCRPC_MSG_DENIED */
  uint32_t rejectDetail;    /* reject_stat */
  uint32_t rejectInfo[2];   /* RPC_MISMATCH: low, high; AUTH_ERROR: auth_stat */
  OncRpcAuth verifier;      /* reply verifier; its body is not kept */
  uint32_t acceptStatus;    /* accept_stat */
  uint32_t mismatchInfo[2]; /* PROG_MISMATCH: low, high */
} RpcReplyHeader;

typedef struct OncRpcClient OncRpcClient;

/* The client's stream, in the order of the platform's table. */
typedef struct OncRpcStreamOps {
  /* 1 before a call message is started, 0 once its reply is finished. A
   * second 1 may follow a failed sendCall without a 0 in between. */
  int (*callBracket)(OncRpcClient *client, int start);
  /* Ends the reading of the reply; unread results are discarded. */
  int (*finishReply)(OncRpcClient *client);
  /* Sends the call built so far, waits for the reply and fills its header.
   * 0 only when nothing of the call was sent; a call that went out is never
   * to be sent again, whatever became of its reply. After a 0 the stubs start
   * the call over, at most five times in all: a platform that waits between
   * the tries spends its own budget by time (the host one does, within the
   * call's timeout) and need not count them. */
  int (*sendCall)(OncRpcClient *client, RpcReplyHeader *reply);
  int (*sendUint8)(OncRpcClient *client, const uint8_t *value);
  int (*sendUint32)(OncRpcClient *client, const uint32_t *value);
  /* Appends a fixed-length opaque of count bytes (no length item). The bytes
   * stay as they are until sendCall has returned: the host platform sends runs
   * of 1 KiB and more from where they lie, without copying them. */
  int (*sendBytes)(OncRpcClient *client, const void *bytes, uint32_t count);
  int (*recvUint32)(OncRpcClient *client, uint32_t *value);
  /* Takes a fixed-length opaque of count bytes into bytes. */
  int (*recvBytes)(OncRpcClient *client, void *bytes, uint32_t count);
} OncRpcStreamOps;

/* Implementations embed this as the first member of their own client. */
struct OncRpcClient {
  const OncRpcStreamOps *ops;
};

/* Prepare the library; cheap to call again and again. */
int oncrpc_init(void);
/* Prepare the calling thread; cheap to call again and again. */
int oncrpc_task_start(void);
/* A client for program and version, or null when none can be had. flags is
 * reserved and 0. The platform owns the client. */
OncRpcClient *rpc_clnt_lookup2(uint32_t program, uint32_t version, uint32_t flags);
/* Releases all decode memory handed out on the client. */
void oncrpcxdr_mem_free(OncRpcClient *client);
/* Decode memory, valid until the next oncrpcxdr_mem_free on the client. */
void *oncrpcxdr_mem_alloc(OncRpcClient *client, uint32_t size);
/* Starts a call message; non-zero on success. */
int oncrpc_xdr_call_msg_start(OncRpcClient *client, uint32_t program, uint32_t version,
                              uint32_t procedure, const OncRpcAuth *credential,
                              const OncRpcAuth *verifier);

/* Diagnostic texts; each is a printf format taking three int arguments. */
extern const char xdr_clnt_lookup_err_msg[];
extern const char xdr_call_rejected_err_msg[];
extern const char xdr_err_on_server_err_msg[];
extern const char xdr_op_err_msg[];
extern const char xdr_msg_send_err_msg[];

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_PLATFORM_ONCRPC_H_ */
