/*
 * example_support.h - printing and status checks that both examples use.
 *
 * Nothing here is part of libquorin: it keeps the examples' own code about the calls they show.
 */
#ifndef QUORIN_EXAMPLE_SUPPORT_H_
#define QUORIN_EXAMPLE_SUPPORT_H_

#include <stdint.h>

/* library_ok reports whether a libquorin operation returned 0 and, when it did not, prints the
 * operation's name and its status as a number: -1, -2 and -3 are the library's own failures,
 * positive values the service's status words. */
int library_ok(const char *operation, int32_t status);

/* openssl_ok reports whether an OpenSSL step succeeded and, when it did not, prints what the
 * example was doing and OpenSSL's error queue. */
int openssl_ok(int succeeded, const char *what);

/* print_hex prints label, then length bytes as hexadecimal, then a newline. */
void print_hex(const char *label, const unsigned char *data, int32_t length);

#endif /* QUORIN_EXAMPLE_SUPPORT_H_ */
