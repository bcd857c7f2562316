/* A program of a user of the installed library: it includes the public headers and links
 * libquorin, and uses the records without a service. */
#include <stdio.h>

#include "common_quorin_api.h"
#include "quorin_api.h"

int main(void) {
  BufferList *list = NULL;
  int32_t count = -1;
  if (Util_quorin_ListAlloc(&list) != QUORIN_OK ||
      Tavo_quorin_ListGetNumberOfItems(list, &count) != QUORIN_OK || count != 0) {
    return 1;
  }
  Util_quorin_ListFree(list);
  puts("consumer ok");
  return 0;
}
