/*
 * quorind_status.h - status words of the key-control service emulator quorind.
 *
 * A command that fails answers one of these words as its status. They are positive, so they never
 * collide with the client library's own statuses (0, -1, -2, -3), which a caller sees alongside
 * them. The list below is the only place that defines them: the enum, the names and the messages
 * all come from it.
 */
#ifndef QUORIND_STATUS_H_
#define QUORIND_STATUS_H_

#ifdef __cplusplus
extern "C" {
#endif

/* X(enumerator, value, name, message) */
#define QUORIND_STATUS_MAP(X)                                                                   \
  X(QUORIND_OK, 0, "ok", "success")                                                             \
  X(QUORIND_UNKNOWN_COMMAND, 1, "unknown-command", "unknown command")                           \
  X(QUORIND_MALFORMED_REQUEST, 2, "malformed-request",                                          \
    "malformed request (a field missing or cut, a negative length, bytes left over)")           \
  X(QUORIND_UNKNOWN_SESSION, 3, "unknown-session", "unknown session")                           \
  X(QUORIND_UNKNOWN_KEY, 4, "unknown-key", "unknown key")                                       \
  X(QUORIND_WRONG_KEY, 5, "wrong-key", "wrong key type or size")                                \
  X(QUORIND_UNSUPPORTED, 6, "unsupported", "unsupported algorithm or parameter")                \
  X(QUORIND_CRYPTO_FAILURE, 7, "crypto-failure",                                                \
    "cryptographic failure (bad padding, authentication tag or key-wrap integrity)")            \
  X(QUORIND_RESOURCE_LIMIT, 8, "resource-limit", "resource limit")                              \
  X(QUORIND_UNKNOWN_AUTHORITY, 9, "unknown-authority", "unknown authority")                     \
  X(QUORIND_NOT_PERMITTED, 10, "not-permitted", "not permitted")                                \
  X(QUORIND_UNKNOWN_BUFFER, 11, "unknown-buffer",                                               \
    "unknown buffer (the client does not hold it: its connection was re-opened or the service " \
    "restarted during the operation)")

typedef enum QuorindStatus {
#define QUORIND_STATUS_ENUM(enumerator, value, name, message) enumerator = (value),
  QUORIND_STATUS_MAP(QUORIND_STATUS_ENUM)
#undef QUORIND_STATUS_ENUM
} QuorindStatus;

/* quorind_status_name returns the short name of a status word ("unknown-session"), or null for a
 * value that is not a status word of the service. */
static inline const char *quorind_status_name(int status) {
  switch (status) {
#define QUORIND_STATUS_NAME(enumerator, value, name, message) \
  case value:                                                 \
    return name;
    QUORIND_STATUS_MAP(QUORIND_STATUS_NAME)
#undef QUORIND_STATUS_NAME
    default:
      return 0;
  }
}

/* quorind_status_message returns the sentence that explains a status word, or null for a value
 * that is not a status word of the service. */
static inline const char *quorind_status_message(int status) {
  switch (status) {
#define QUORIND_STATUS_MESSAGE(enumerator, value, name, message) \
  case value:                                                    \
    return message;
    QUORIND_STATUS_MAP(QUORIND_STATUS_MESSAGE)
#undef QUORIND_STATUS_MESSAGE
    default:
      return 0;
  }
}

#ifdef __cplusplus
}
#endif

#endif /* QUORIND_STATUS_H_ */
