/*
 * Reduces library and OpenSSL results to 1 or 0, printing failures to stdout, so callers can chain
 * steps with && and stop at the first failure.
 */
#include "example_support.h"

#include <openssl/err.h>
#include <stdio.h>

int library_ok(const char *operation, int32_t status) {
  if (status == 0) {
    return 1;
  }
  printf("%s failed with status %d\n", operation, (int)status);
  return 0;
}

int openssl_ok(int succeeded, const char *what) {
  if (succeeded) {
    return 1;
  }
  printf("OpenSSL failed: %s\n", what);
  /* Printing also empties OpenSSL's error queue, so a later failure doesn't repeat these entries. */
  ERR_print_errors_fp(stdout);
  return 0;
}

void print_hex(const char *label, const unsigned char *data, int32_t length) {
  int32_t i;
  fputs(label, stdout);
  for (i = 0; i < length; ++i) {
    /* Two digits per byte keep the leading zero: 10 prints as 0a. */
    printf("%02x", data[i]);
  }
  putchar('\n');
}
