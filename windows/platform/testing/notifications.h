#pragma once
// Test controls for toasts: what Windows has shown, the user's click on one, and failures of
// the notification platform.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

// One text line as the toast displays it.
struct ToastLine {
  std::wstring text;
  std::wstring placement;  // empty for a body line, "attribution" for the attribution line
  friend bool operator==(const ToastLine&, const ToastLine&) = default;
};

struct ShownToast {
  std::wstring xml;     // the document as it was shown
  std::wstring launch;  // the launch argument of its root element
  std::vector<ToastLine> lines;
  std::optional<DateTime> expirationTime;
  // In the action center: not expired (by the system time now), not clicked yet and not pushed
  // out by newer toasts (Windows keeps an app's latest 20).
  bool present = false;
};

// While one lives, every toast shown is kept as it was shown.
struct ToastRecords;
using ToastRecorder = Recorder<ToastRecords>;
// Every toast shown while a ToastRecorder lived, oldest first.
std::vector<ShownToast> ShownToasts();
// Toasts the process has shown since it started; ClickToast numbers them from 0 in that order
// (which is their place in ShownToasts when a recorder lived before the first).
size_t ShownToastCount();

enum class ToastClick {
  Activated,    // the toast object was alive with a handler: its Activated handlers run
  AppLaunched,  // nobody in the process holds it: Windows starts the package's application with
                // the toast's launch tag as its argument (testing::SetPackageApplication)
  Gone,         // expired, clicked before, pushed out of the action center, or no such toast
};
// The user clicks toast `number` (see ShownToastCount) in the action center, which it leaves.
// Activated handlers run on a thread-pool thread after this returns.
ToastClick ClickToast(size_t number);

// The next notifier creations / shows fail with this error until cleared with nullptr.
void FailToastNotifierCreation(std::exception_ptr error);
void FailToastShow(std::exception_ptr error);
int ToastNotifierCreations();

}  // namespace plat::testing
