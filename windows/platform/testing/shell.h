#pragma once
// Test controls for shell execution: what was opened or run.
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

struct ShellExecution {
  HWND owner = nullptr;
  std::wstring verb;        // empty for a null verb
  std::wstring file;
  std::wstring parameters;  // empty for none
  std::wstring directory;   // empty for none
  int showCommand = 0;
};
// While one lives, what ShellExecuteW hands on is kept.
struct ShellRecords;
using ShellRecorder = Recorder<ShellRecords>;
// What ShellExecuteW handed on while a ShellRecorder lived, oldest first (failed calls are not
// listed).
std::vector<ShellExecution> ShellExecutions();

}  // namespace plat::testing
