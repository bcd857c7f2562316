/* The diagnostic texts of the ONC RPC platform, shared by the host transport
 * and the test double so that both print the same words. */
#include "oncrpc.h"

const char xdr_clnt_lookup_err_msg[] = "no RPC client for program %d version %d (%d)";
const char xdr_call_rejected_err_msg[] =
    "RPC call rejected or unanswered: client %d reject status %d (%d)";
const char xdr_err_on_server_err_msg[] = "RPC service error: client %d accept status %d (%d)";
const char xdr_op_err_msg[] = "RPC stream operation failed: client %d mark %d (%d)";
const char xdr_msg_send_err_msg[] = "RPC call not sent: client %d reply header %d (%d)";
