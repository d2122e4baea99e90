// The URI launcher: records each URI and answers what the test scripted.
#include "platform/launcher.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/launcher.h"

namespace plat {

namespace {

struct LauncherModel {
  std::mutex mutex;
  bool launched = true;
  HRESULT failure = S_OK;
  std::vector<std::wstring> uris;
};

LauncherModel& Model() {
  static auto* model = new LauncherModel();
  return *model;
}

IAsyncOperation<bool> AnswerLater(bool launched, HRESULT failure) {
  co_await resume_background();
  if (FAILED(failure)) throw hresult_error(failure, L"The URI could not be launched.");
  co_return launched;
}

}  // namespace

IAsyncOperation<bool> Launcher::LaunchUriAsync(const Uri& uri) {
  std::lock_guard lock(Model().mutex);
  Model().uris.push_back(uri.RawUri());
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
  std::lock_guard lock(Model().mutex);
  return Model().uris;
}

}  // namespace testing
}  // namespace plat
