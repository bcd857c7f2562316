// The keys of a session by name, and the device key, which the name "device" always means:
// look-up by type, and storing within the session's limit of keys.
#ifndef QUORIND_SESSION_KEYS_H_
#define QUORIND_SESSION_KEYS_H_

#include <openssl/evp.h>

#include "core/commands/command_context.h"

namespace quorind {

bool IsDeviceKeyName(ByteView name);
bool IsAesKeySize(size_t size);

// The named RSA key of the session, or the device key.
QuorindStatus FindRsaKey(const CommandContext& context, Session& session, ByteView name,
                         EVP_PKEY*& key);
QuorindStatus FindAesKey(Session& session, ByteView name, const SecretBytes*& key);
// Stores or replaces a named key; the device key's name is reserved, names longer than
// kMaxKeyName are refused, and what the key takes counts against the session owner's memory.
QuorindStatus StoreKey(CommandContext& context, Session& session, ByteView name, SessionKey key);
// Deletes a named key and gives back what it took.
QuorindStatus DeleteKey(CommandContext& context, Session& session, ByteView name);
QuorindStatus StoreAesKey(CommandContext& context, Session& session, ByteView name,
                          SecretBytes bytes);
// Counts a part of the session growing or shrinking from before to after bytes; a refused
// growth answers QUORIND_RESOURCE_LIMIT, and then the caller must change nothing.
QuorindStatus ResizeSession(CommandContext& context, Session& session, size_t before, size_t after);

}  // namespace quorind

#endif  // QUORIND_SESSION_KEYS_H_
