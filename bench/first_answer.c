/*
 * How long a program waits from loading libquorin to its first answer: dlopen of the library
 * (with the host platform libraries it pulls in), then one quorin_RpcNull to the service named by
 * QUORIN_SERVICE. Prints the microseconds of the load and of the whole, for
 * bench/run-call-cost, which runs it many times in fresh processes.
 *
 *   first_answer LIBRARY         e.g. libquorin.so.1, found as the dynamic loader finds it
 *   first_answer --load LIBRARY  only the load (for comparison: libtirpc.so.3)
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static long long Microseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

int main(int argc, char **argv) {
  const int loadOnly = argc == 3 && strcmp(argv[1], "--load") == 0;
  if (argc != 2 && !loadOnly) {
    fprintf(stderr, "usage: first_answer [--load] LIBRARY\n");
    return 2;
  }
  const long long start = Microseconds();
  void *library = dlopen(argv[argc - 1], RTLD_NOW | RTLD_LOCAL);
  const long long loaded = Microseconds();
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  if (loadOnly) {
    printf("load %lld\n", loaded - start);
    return 0;
  }
  int32_t (*ping)(void) = NULL;
  *(void **)&ping = dlsym(library, "quorin_RpcNull");
  if (ping == NULL || ping() != 1) {
    fprintf(stderr, "no answer\n");
    return 1;
  }
  printf("load %lld answer %lld\n", loaded - start, Microseconds() - start);
  return 0;
}
