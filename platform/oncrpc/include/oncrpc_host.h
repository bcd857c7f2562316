/*
 * oncrpc_host.h - what the host ONC RPC transport (platform/oncrpc) tells its
 * users beyond the platform interface of oncrpc.h: the service address that
 * calls would use, whether an address is well formed, and why the service at
 * an address cannot be reached. Only the host transport has these; nothing of
 * libquorin calls them.
 *
 * Addresses have the forms of QUORIN_SERVICE: unix:PATH, tcp:HOST:PORT (an
 * IPv6 HOST in brackets), rpcbind and rpcbind:HOST.
 */
#ifndef QUORIN_PLATFORM_ONCRPC_HOST_H_
#define QUORIN_PLATFORM_ONCRPC_HOST_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* oncrpc_host_service_address writes the address that a call made now would
 * use (QUORIN_SERVICE when set and not empty, else unix:$XDG_RUNTIME_DIR/
 * quorind.sock, else unix:/tmp/quorind-UID/quorind.sock), NUL-terminated,
 * into buffer. It returns the address's length without the NUL; when that is
 * size or more, the text was cut (as snprintf does). */
size_t oncrpc_host_service_address(char *buffer, size_t size);

/* oncrpc_host_address_is_valid returns 1 when address has one of the forms
 * above (PATH not empty and shorter than 108 bytes, HOST not empty, PORT 1 to
 * 65535), 0 otherwise. It looks nothing up: a host name is not resolved. */
int oncrpc_host_address_is_valid(const char *address);

/* What oncrpc_host_diagnose found. */
enum {
  ONCRPC_HOST_REACHABLE = 0,      /* found (and, when asked, connected to a trusted peer) */
  ONCRPC_HOST_MALFORMED = 1,      /* none of the forms above */
  ONCRPC_HOST_UNKNOWN_HOST = 2,   /* the host name does not resolve */
  ONCRPC_HOST_NO_RPCBIND = 3,     /* rpcbind cannot be reached: error holds errno */
  ONCRPC_HOST_NOT_REGISTERED = 4, /* rpcbind answers but does not know the program */
  ONCRPC_HOST_CONNECT_FAILED = 5, /* connect failed: error holds errno */
  ONCRPC_HOST_PEER_REFUSED = 6    /* AF_UNIX peer neither root nor this user: peerUid */
};

typedef struct OncRpcHostDiagnosis {
  int verdict;      /* one of the ONCRPC_HOST_* values */
  int error;        /* errno of the failed connect, for NO_RPCBIND and CONNECT_FAILED */
  uint32_t peerUid; /* for PEER_REFUSED */
} OncRpcHostDiagnosis;

/* oncrpc_host_diagnose looks address up as a call to program and version
 * would (asking rpcbind for the rpcbind forms) and, when connect is not 0,
 * also connects to it once, without sending anything, and checks the peer as
 * calls do. Every connect and rpcbind question waits at most timeoutMs. It
 * fills diagnosis and returns its verdict. */
int oncrpc_host_diagnose(const char *address, uint32_t program, uint32_t version,
                         uint32_t timeoutMs, int connect, OncRpcHostDiagnosis *diagnosis);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_PLATFORM_ONCRPC_HOST_H_ */
