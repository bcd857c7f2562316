// Files of the device state: private folders and atomic writes.
#ifndef QUORIND_FILES_H_
#define QUORIND_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace quorind {

// Creates the folder and any missing parents with mode 0700. An error text, or empty.
std::string MakePrivateDirectories(const std::filesystem::path& folder);

// Refuses an existing folder that holds keys unless it is the running user's own and closed to
// every other user. An error text, or empty (also when there is no such folder yet).
std::string CheckPrivateFolder(const std::filesystem::path& folder);

// Replaces the file with the contents so that a crash leaves either the old file or the new one
// complete: a temporary file of mode 0600 in the same folder, written and synced, renamed over
// the file, then the folder synced. An error text, or empty.
std::string WriteFileAtomically(const std::filesystem::path& file, ByteView contents);

// Removes what an interrupted WriteFileAtomically left in the folder, which may hold a key; the
// files removed.
std::vector<std::filesystem::path> RemoveLeftoverTemporaries(const std::filesystem::path& folder);

// The whole file, or nothing when it cannot be read. Held as a secret: state files hold keys.
std::optional<SecretBytes> ReadWholeFile(const std::filesystem::path& file);

}  // namespace quorind

#endif  // QUORIND_FILES_H_
