#pragma once
// Test controls for the life of the process.
#include <optional>
#include <string>

#include "platform/processlife.h"

namespace plat::testing {

// The process was created `age` before the platform clock's now.
void SetProcessAge(TimeSpan age);
// While set, GetProcessTimes fails.
void FailProcessTimes(bool fail);
// While set, RegisterApplicationRestart fails with E_FAIL.
void FailRestartRegistration(bool fail);

struct ApplicationRestart {
  bool registered = false;
  std::wstring commandLine;  // empty for none
  DWORD flags = 0;
};
ApplicationRestart CurrentApplicationRestart();

// From now on TerminateProcess only records its exit code instead of ending the process.
void RecordProcessTermination();
std::optional<UINT> TerminatedExitCode();

}  // namespace plat::testing
