/*
 * oncrpc.h - an ONC RPC client platform laid out unlike the host's.
 *
 * A test header: the library and the scripted platform compile against it
 * in place of platform/oncrpc/include/oncrpc.h, and the unit tests run on
 * the result. It declares every name that libquorin uses, with the same
 * function signatures, but nothing where the host's header puts it:
 *  - the reply header follows RFC 5531's union, so rejectDetail and
 *    acceptStatus share their storage, and it is larger and padded;
 *  - the authentication record, the operations table and the client have
 *    their members in another order, with entries the library does not use;
 *  - the constants are macros, and the five texts are pointers.
 * Code that assumes a layout instead of using the names breaks here.
 */
#ifndef QUORIN_TESTS_PLATFORM_LAYOUT_ONCRPC_H_
#define QUORIN_TESTS_PLATFORM_LAYOUT_ONCRPC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ONCRPC_MSG_ACCEPTED 0u
#define ONCRPC_MSG_DENIED 1u

#define ONCRPC_SUCCESS 0u
#define ONCRPC_PROG_UNAVAIL 1u
#define ONCRPC_PROG_MISMATCH 2u
#define ONCRPC_PROC_UNAVAIL 3u
#define ONCRPC_GARBAGE_ARGS 4u
#define ONCRPC_SYSTEM_ERR 5u

#define ONCRPC_RPC_MISMATCH 0u
#define ONCRPC_AUTH_ERROR 1u

typedef struct OncRpcAuth {
  uint16_t reserved;
  uint64_t length;
  const void *body;
  uint8_t flavorKnown;
  uint32_t flavor;
} OncRpcAuth;

typedef struct RpcReplyHeader {
  uint64_t transactionId;
  uint8_t direction;
  uint32_t replyStatus;
  uint8_t padding[5];
  union {
    uint32_t rejectDetail;
    uint32_t acceptStatus;
  };
  OncRpcAuth verifier;
  uint32_t low;
  uint32_t high;
  uint8_t reserved[24];
} RpcReplyHeader;

typedef struct OncRpcClient OncRpcClient;

typedef struct OncRpcStreamOps {
  void (*destroy)(OncRpcClient *client);
  int (*recvBytes)(OncRpcClient *client, void *bytes, uint32_t count);
  int (*sendUint32)(OncRpcClient *client, const uint32_t *value);
  int (*sendCall)(OncRpcClient *client, RpcReplyHeader *reply);
  int (*control)(OncRpcClient *client, int request, void *argument);
  int (*finishReply)(OncRpcClient *client);
  int (*sendBytes)(OncRpcClient *client, const void *bytes, uint32_t count);
  int (*recvUint32)(OncRpcClient *client, uint32_t *value);
  int (*callBracket)(OncRpcClient *client, int start);
  int (*sendUint8)(OncRpcClient *client, const uint8_t *value);
} OncRpcStreamOps;

struct OncRpcClient {
  uint32_t magic;
  void *transport;
  OncRpcStreamOps *ops;
  uint16_t state;
};

int oncrpc_init(void);
int oncrpc_task_start(void);
OncRpcClient *rpc_clnt_lookup2(uint32_t program, uint32_t version, uint32_t flags);
void oncrpcxdr_mem_free(OncRpcClient *client);
void *oncrpcxdr_mem_alloc(OncRpcClient *client, uint32_t size);
int oncrpc_xdr_call_msg_start(OncRpcClient *client, uint32_t program, uint32_t version,
                              uint32_t procedure, const OncRpcAuth *credential,
                              const OncRpcAuth *verifier);

extern const char *const xdr_clnt_lookup_err_msg;
extern const char *const xdr_call_rejected_err_msg;
extern const char *const xdr_err_on_server_err_msg;
extern const char *const xdr_op_err_msg;
extern const char *const xdr_msg_send_err_msg;

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_TESTS_PLATFORM_LAYOUT_ONCRPC_H_ */
