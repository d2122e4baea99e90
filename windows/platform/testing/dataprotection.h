#pragma once
// Test controls for data protection: who the current Windows user is, and where the keys live.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dataprotection.h"

namespace plat::testing {

// The security identifier of the user the process runs as. A fresh process runs as the Linux
// user it is, with that user's SID (UserSidOf its effective user id).
void SetCurrentUser(std::wstring sid);
std::wstring CurrentUser();
// The SID of the Linux user with that id.
std::wstring UserSidOf(uint32_t uid);
// The folder of the machine's key, in place of $QUORVEL_MACHINE_KEYS (else
// /var/lib/quorvel/protect); an empty path goes back to those.
void SetMachineKeyFolder(std::filesystem::path folder);
// Where the current user's key and the machine's key are kept, made or not. The user's key lies
// in the app's data folder (a test's TemporaryAppData holds it).
std::filesystem::path UserKeyFile();
std::filesystem::path MachineKeyFile();
// The folders synced after a key was made in them (its folder once the key is linked there, and
// the folder above once the key folder was made), in order.
std::vector<std::filesystem::path> KeyFoldersSynced();
// Protecting fails with this error (the user's keys cannot be reached) until cleared with nullptr.
void FailProtection(std::exception_ptr error);

}  // namespace plat::testing
