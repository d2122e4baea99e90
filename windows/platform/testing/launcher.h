#pragma once
// Test controls for the URI launcher: what later launches answer, and what was launched.
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/launcher.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

// Later launches complete with this answer (true at first).
void SetLaunchResult(bool launched);
// Later launches fail with this HRESULT (S_OK: they complete with the answer, as at first).
void FailLaunches(HRESULT failure);
// While one lives, the URI of every launch asked for is kept.
struct LaunchRecords;
using LaunchRecorder = Recorder<LaunchRecords>;
// The URIs of every launch asked for while a LaunchRecorder lived, as written, oldest first.
std::vector<std::wstring> LaunchedUris();

}  // namespace plat::testing
