#pragma once
// Test controls for data protection: who the current Windows user is, and where the keys live.
#include <exception>
#include <filesystem>
#include <string>

#include "platform/dataprotection.h"

namespace plat::testing {

// The security identifier of the user the process runs as. A fresh process runs as one fixed user.
void SetCurrentUser(std::wstring sid);
std::wstring CurrentUser();
// The folder of the machine's key, in place of $QUORVEL_MACHINE_KEYS (else
// /var/lib/quorvel/protect); an empty path goes back to those.
void SetMachineKeyFolder(std::filesystem::path folder);
// Where the current user's key and the machine's key are kept, made or not. The user's key lies
// in the app's data folder (a test's TemporaryAppData holds it).
std::filesystem::path UserKeyFile();
std::filesystem::path MachineKeyFile();
// Protecting fails with this error (the user's keys cannot be reached) until cleared with nullptr.
void FailProtection(std::exception_ptr error);

}  // namespace plat::testing
