/* A program of a user of the installed library: it includes the public headers as installed
 * (<quorin/...>) and links libquorin. With no argument it uses the records without a service;
 * with "--reach" it also pings the service at QUORIN_SERVICE and opens and closes a session. */
#include <quorin/common_quorin_api.h>
#include <quorin/quorin_api.h>
#include <quorin/quorin_rpc.h>
#include <stdio.h>
#include <string.h>

static int records_work(void) {
  BufferList *list = NULL;
  int32_t count = -1;
  int ok = Util_quorin_ListAlloc(&list) == QUORIN_OK &&
           Tavo_quorin_ListGetNumberOfItems(list, &count) == QUORIN_OK && count == 0;
  Util_quorin_ListFree(list);
  return ok;
}

static int service_reached(void) {
  uint32_t session = 0;
  int32_t status;
  if (quorin_RpcNull() != 1) {
    fputs("consumer: the service did not answer the ping\n", stderr);
    return 0;
  }
  status = Tavo_quorin_SessionOpen(0, &session);
  if (status != QUORIN_OK) {
    fprintf(stderr, "consumer: session open failed with status %d\n", (int)status);
    return 0;
  }
  status = Tavo_quorin_SessionClose(session);
  if (status != QUORIN_OK) {
    fprintf(stderr, "consumer: session close failed with status %d\n", (int)status);
    return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  int reach = argc > 1 && strcmp(argv[1], "--reach") == 0;
  if (!records_work() || (reach && !service_reached())) {
    return 1;
  }
  puts(reach ? "consumer reached the service" : "consumer ok");
  return 0;
}
