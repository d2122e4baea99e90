// The URI launcher: answers what the test scripted, and keeps each URI for a recorder.
#include "platform/launcher.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/standin/recorder.h"
#include "platform/testing/launcher.h"

namespace plat {

namespace testing {
// Every launched URI in call order, read back by LaunchedUris.
struct LaunchRecords {
  std::vector<std::wstring> uris;
};
template class Recorder<LaunchRecords>;
}  // namespace testing

namespace {

struct LauncherModel {
  std::mutex mutex;
  // Until a test changes them, launches succeed and answer true.
  bool launched = true;
  HRESULT failure = S_OK;
};

standin::RecordKeeper<testing::LaunchRecords>& Kept() { return standin::RecordKeeper<testing::LaunchRecords>::Get(); }

LauncherModel& Model() {
  static auto* model = new LauncherModel();
  return *model;
}

// The outcome is passed by value before the coroutine moves to the background, so a later
// SetLaunchResult or FailLaunches does not change a launch already made; a failure is thrown from
// there into the operation.
IAsyncOperation<bool> AnswerLater(bool launched, HRESULT failure) {
  co_await resume_background();
  if (FAILED(failure)) throw hresult_error(failure, L"The URI could not be launched.");
  co_return launched;
}

}  // namespace

IAsyncOperation<bool> Launcher::LaunchUriAsync(const Uri& uri) {
  std::lock_guard lock(Model().mutex);
  // The URI is kept even when the launch is scripted to fail.
  Kept().Keep([&](testing::LaunchRecords& kept) { kept.uris.push_back(uri.RawUri()); });
  return AnswerLater(Model().launched, Model().failure);
}

namespace testing {

void SetLaunchResult(bool launched) {
  std::lock_guard lock(Model().mutex);
  Model().launched = launched;
}

void FailLaunches(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().failure = failure;
}

std::vector<std::wstring> LaunchedUris() {
  // Returns a copy, so the caller's list no longer changes with later launches.
  return Kept().Read([](const LaunchRecords& kept) { return kept.uris; });
}

}  // namespace testing
}  // namespace plat
