/*
 * Stands in for the Windows process-time, restart-registration and termination calls, serving only
 * the current process's pseudo-handle. One process-wide model holds the state, and every call
 * locks its mutex. The model's creation time is read during static initialisation. The testing
 * functions let a test move that creation time, make the time query or the restart registration
 * fail, read back the registered restart, and switch termination from ending the process to
 * recording the first exit code.
 */
#include "platform/processlife.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/testing/processlife.h"

namespace plat {

namespace {

int64_t Ticks(const FILETIME& time) {
  // Joins the two 32-bit halves into one count of 100-nanosecond ticks; for example, high 1 and
  // low 5 give 4294967301.
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

FILETIME FileTime(int64_t ticks) {
  // The reverse of Ticks: the low 32 bits fill the first FILETIME field and the high 32 bits the
  // second.
  return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFF),
                  static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
}

int64_t NowTicks() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return Ticks(now);
}

struct ProcessLifeModel {
  std::mutex mutex;
  int64_t createdAt = NowTicks();  // read during static initialisation: the process start
  bool failTimes = false;
  bool failRestart = false;
  testing::ApplicationRestart restart;
  bool recordOnly = false;
  std::optional<UINT> terminatedWith;
};

ProcessLifeModel& Model() {
  // Allocated on the heap and never deleted, so calls made during static destruction still find
  // the model.
  static auto* model = new ProcessLifeModel();
  return *model;
}

// Makes Model() run during this file's static initialisation, so createdAt holds the start time
// instead of the time of the first call.
[[maybe_unused]] const bool kCreationTimeTaken = (Model(), true);

}  // namespace

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  // Any other handle or a null output pointer fails before the model is consulted.
  if (process != GetCurrentProcess() || !creation || !exit || !kernel || !user) return FALSE;
  std::lock_guard lock(Model().mutex);
  if (Model().failTimes) return FALSE;
  *creation = FileTime(Model().createdAt);
  *exit = FileTime(0);
  *kernel = FileTime(0);
  *user = FileTime(0);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) { GetSystemTimePreciseAsFileTime(time); }

HRESULT RegisterApplicationRestart(const wchar_t* commandLine, DWORD flags) {
  std::lock_guard lock(Model().mutex);
  if (Model().failRestart) return E_FAIL;
  // A flag bit outside the four RESTART_NO_* values is rejected; a null command line is stored as
  // an empty one.
  if (flags & ~DWORD{RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_PATCH | RESTART_NO_REBOOT}) return E_INVALIDARG;
  Model().restart = {true, commandLine ? commandLine : L"", flags};
  return S_OK;
}

HRESULT UnregisterApplicationRestart() {
  std::lock_guard lock(Model().mutex);
  Model().restart = {};
  return S_OK;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (process != GetCurrentProcess()) return FALSE;
  {
    std::lock_guard lock(Model().mutex);
    if (Model().recordOnly) {
      // Only the first exit code is kept; later calls still report TRUE.
      if (!Model().terminatedWith) Model().terminatedWith = exitCode;
      return TRUE;
    }
  }
  // Reached after the lock's scope has closed; std::_Exit ends the process without atexit handlers
  // or static destructors.
  std::_Exit(static_cast<int>(exitCode));
}

namespace testing {

void SetProcessAge(TimeSpan age) {
  int64_t now = NowTicks();
  std::lock_guard lock(Model().mutex);
  // The clock is read before the lock is taken, and age's count is subtracted as raw ticks, so it
  // must be in the same 100-nanosecond units.
  Model().createdAt = now - age.count();
}

void FailProcessTimes(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failTimes = fail;
}

void FailRestartRegistration(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failRestart = fail;
}

ApplicationRestart CurrentApplicationRestart() {
  std::lock_guard lock(Model().mutex);
  return Model().restart;
}

void RecordProcessTermination() {
  std::lock_guard lock(Model().mutex);
  Model().recordOnly = true;
}

std::optional<UINT> TerminatedExitCode() {
  std::lock_guard lock(Model().mutex);
  return Model().terminatedWith;
}

}  // namespace testing
}  // namespace plat
