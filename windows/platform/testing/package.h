#pragma once
// Test controls for the package identity and its startup tasks.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/package.h"

namespace plat::testing {

// Gives the process a package identity with this name; nullopt takes it away.
void SetPackageIdentity(std::optional<std::wstring> name);
// The program (a Linux path) the package's application entry starts, as the system starts it
// for the app (a click on a toast that the app no longer holds); nullopt: none is declared, and
// nothing starts.
void SetPackageApplication(std::optional<std::filesystem::path> program);
// The folder (a Linux path) the package is installed in; nullopt: the executable's folder.
void SetPackageInstalledFolder(std::optional<std::filesystem::path> linuxFolder);
// The version, architecture (any value, also one outside the known ones) and full name of the
// package identity; by default 1.0.0.0, x64 and "<name>_1.0.0.0_x64__8q3rv2k0m1tzc".
void SetPackageIdDetails(PackageVersion version, int architecture, std::wstring fullName);
// Declares a startup task in the package manifest, in the given state (any value, also one
// outside the known states).
void DeclareStartupTask(const std::wstring& taskId, int state);
int StartupTaskStateValue(const std::wstring& taskId);
// Makes the next calls on the task fail: reading its state, or the enable request.
void FailStartupTaskStateRead(const std::wstring& taskId, bool fail);
void FailStartupTaskRequest(const std::wstring& taskId, bool fail);

}  // namespace plat::testing
