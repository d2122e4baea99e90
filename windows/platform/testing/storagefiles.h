#pragma once
// Test controls for the user's temporary folder.
#include <filesystem>
#include <optional>

#include "platform/storagefiles.h"

namespace plat::testing {

// The folder (a Linux path) GetTempPathW names; nullopt: the system's. It must exist.
void SetTemporaryFolder(std::optional<std::filesystem::path> linuxFolder);
// While set, GetTempPathW fails (returns 0).
void FailTemporaryFolder(bool fail);

}  // namespace plat::testing
