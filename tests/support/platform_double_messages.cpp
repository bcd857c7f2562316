// The platform's five diagnostic texts, as the double prints them. Each definition takes its type
// from the platform header's own declaration, so it fits a header that declares the texts as
// arrays as well as one that declares them as pointers.
#include "oncrpc.h"

extern "C" {

decltype(xdr_clnt_lookup_err_msg) xdr_clnt_lookup_err_msg =
    "scripted platform: no client for program %d version %d (%d)";
decltype(xdr_call_rejected_err_msg) xdr_call_rejected_err_msg =
    "scripted platform: call rejected, client %d reject status %d (%d)";
decltype(xdr_err_on_server_err_msg) xdr_err_on_server_err_msg =
    "scripted platform: service error, client %d accept status %d (%d)";
decltype(xdr_op_err_msg) xdr_op_err_msg =
    "scripted platform: stream operation failed, client %d mark %d (%d)";
decltype(xdr_msg_send_err_msg) xdr_msg_send_err_msg =
    "scripted platform: call not sent, client %d reply header %d (%d)";

}  // extern "C"
