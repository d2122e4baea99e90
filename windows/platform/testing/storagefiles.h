#pragma once
// Test controls for the user's temporary folder.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/storagefiles.h"

namespace plat::testing {

// The folder (a Linux path) GetTempPathW names; nullopt: the user's own ("quorvel-temp-<uid>" in
// $TMPDIR, else /tmp, made 0700; when that one is not fit, ~/.cache/quorvel-temp). It must exist, and like the user's own it is named only while
// it is a folder (not a link) of the user's that the group and others have no access to;
// otherwise GetTempPathW fails (returns 0, last error 5).
void SetTemporaryFolder(std::optional<std::filesystem::path> linuxFolder);
// The user the temporary folder must belong to, in place of the process's effective user
// (nullopt), so a test can meet a folder of someone else's without changing its owner.
void SetTemporaryFolderOwner(std::optional<uid_t> owner);
// While set, GetTempPathW fails (returns 0).
void FailTemporaryFolder(bool fail);

}  // namespace plat::testing
