#pragma once
// Test controls for the app's settings. The local settings live beside the local folder, so a
// testing::TemporaryAppData gives a test settings of its own.
#include <filesystem>
#include <functional>

#include "platform/settings.h"

namespace plat::testing {

// While true, the local settings cannot be opened, as in a process without package identity:
// ApplicationData::LocalSettings raises hresult_error (0x80073D54).
void SetLocalSettingsUnavailable(bool unavailable);
// While true, every change of the settings fails (ERROR_DISK_FULL) and leaves them as they were.
void FailSettingsWrites(bool fail);
// The file (a Linux path) the local settings are kept in now.
std::filesystem::path LocalSettingsFile();
// Runs once, on the thread making the next change of the settings in this process, while that
// change holds the settings for every process of the app: after it read the values, before it
// writes them. A test stops or kills the process there.
void DuringNextSettingsChange(std::function<void()> hook);

}  // namespace plat::testing
