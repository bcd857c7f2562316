/*
 * oncrpc_host.h - what the host ONC RPC transport (platform/oncrpc) tells its
 * users beyond the platform interface of oncrpc.h: the service address that
 * calls would use, whether an address is well formed, why the service at an
 * address cannot be reached, and why the last failed call of a thread failed.
 * Only the host transport has these; nothing of libquorin calls them.
 *
 * Addresses have the forms of QUORIN_SERVICE: unix:PATH, tcp:HOST:PORT (an
 * IPv6 HOST in brackets), rpcbind and rpcbind:HOST.
 *
 * Whom calls reach: over AF_UNIX and over TCP to a socket of this host, only a
 * peer that runs as root or as the caller's own user; a TCP service on another
 * host only when QUORIN_SERVICE_ALLOW_REMOTE is 1. Anything else is refused
 * before a byte is sent.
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

/* The verdicts of oncrpc_host_diagnose and oncrpc_host_last_failure. */
enum {
  ONCRPC_HOST_REACHABLE = 0,       /* found (and, when asked, connected to a trusted peer); of a
                                      call: nothing failed */
  ONCRPC_HOST_MALFORMED = 1,       /* none of the forms above */
  ONCRPC_HOST_UNKNOWN_HOST = 2,    /* the host name does not resolve */
  ONCRPC_HOST_NO_RPCBIND = 3,      /* rpcbind cannot be reached: error holds errno */
  ONCRPC_HOST_NOT_REGISTERED = 4,  /* rpcbind answers but does not know the program */
  ONCRPC_HOST_CONNECT_FAILED = 5,  /* connect failed otherwise: error holds errno */
  ONCRPC_HOST_PEER_REFUSED = 6,    /* the peer runs as peerUid, neither root nor this user */
  ONCRPC_HOST_NOT_LISTENING = 7,   /* nothing listens at where: error holds errno (ENOENT: no
                                      socket file; ECONNREFUSED) */
  ONCRPC_HOST_NO_ANSWER = 8,       /* no answer within timeoutMs: to the connect (callSent 0)
                                      or to the call (callSent 1) */
  ONCRPC_HOST_BROKEN = 9,          /* the connection broke during the call: error holds errno,
                                      0 when the service closed it */
  ONCRPC_HOST_PEER_UNKNOWN = 10,   /* a loopback TCP peer whose owner cannot be found */
  ONCRPC_HOST_REMOTE_REFUSED = 11, /* a TCP service on another host, while
                                      QUORIN_SERVICE_ALLOW_REMOTE is not 1 */
  ONCRPC_HOST_BAD_REPLY = 12,      /* what came back is no reply that the call can use */
  ONCRPC_HOST_SERVICE_DENIED = 13  /* the service refused this user (an ONC RPC MSG_DENIED
                                      reply, AUTH_ERROR): error holds the auth_stat */
};

typedef struct OncRpcHostDiagnosis {
  int verdict;        /* one of the ONCRPC_HOST_* values */
  int error;          /* errno, for the verdicts that say so */
  uint32_t peerUid;   /* for PEER_REFUSED */
  uint32_t timeoutMs; /* for NO_ANSWER: how long the call could wait */
  uint32_t waitedMs;  /* for NO_ANSWER and BROKEN: how long the call did wait */
  int callSent;       /* 1 when the call's bytes went out: the service may have run it */
  char where[128];    /* the address concerned, in the forms above, NUL-terminated: the
                         endpoint tried (for rpcbind forms the one rpcbind named, or rpcbind's
                         own), or, for a failed look-up, the address looked up; may be empty */
} OncRpcHostDiagnosis;

/* oncrpc_host_diagnose looks address up as a call to program and version
 * would (asking rpcbind for the rpcbind forms) and, when connect is not 0,
 * also connects to it once, without sending anything, and checks the peer as
 * calls do. Every connect and rpcbind question waits at most timeoutMs. It
 * fills diagnosis and returns its verdict. */
int oncrpc_host_diagnose(const char *address, uint32_t program, uint32_t version,
                         uint32_t timeoutMs, int connect, OncRpcHostDiagnosis *diagnosis);

/* oncrpc_host_last_failure fills failure (when not null) with why the latest
 * call of the calling thread that failed did so, and returns its verdict:
 * the look-up (MALFORMED to NOT_REGISTERED, as oncrpc_host_diagnose tells
 * them), the connection (CONNECT_FAILED, PEER_REFUSED, NOT_LISTENING,
 * PEER_UNKNOWN, REMOTE_REFUSED, NO_ANSWER with callSent 0), or the call
 * itself (NO_ANSWER with callSent 1, BROKEN, BAD_REPLY, SERVICE_DENIED). A failure stays
 * until a later failure of the thread replaces it or oncrpc_host_clear_failure
 * forgets it, so that the calls which release what a failed operation held
 * do not hide why it failed. ONCRPC_HOST_REACHABLE when no call failed since
 * then. */
int oncrpc_host_last_failure(OncRpcHostDiagnosis *failure);

/* oncrpc_host_clear_failure forgets the calling thread's last failure. */
void oncrpc_host_clear_failure(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_PLATFORM_ONCRPC_HOST_H_ */
