/* quorind_status.h compiles as C99, and its table gives names and messages to C callers too. */
#include "quorind_status.h"

const char *quorind_status_check_name(void) { return quorind_status_name(QUORIND_NOT_PERMITTED); }
