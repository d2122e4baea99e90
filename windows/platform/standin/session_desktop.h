#pragma once
// The top-level windows that the real processes of one user session see of each other: a
// process that joined the session publishes its own windows in the session folder and finds
// the others' there, and asks their process to restore or bring one of them forward.
#include <optional>
#include <vector>

#include "platform/standin/desktop.h"

namespace plat::standin {

// A top-level window of another process of the session, as that process last published it.
struct SessionWindow {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  bool visible = false;
  bool minimized = false;
  HWND owner = nullptr;
  LONG_PTR exStyle = 0;
  HWND lastActivePopup = nullptr;
  friend bool operator==(const SessionWindow&, const SessionWindow&) = default;
};

// This process joins the session's desktop: its windows are published from now on, and records
// left by processes that died are cleared away.
void JoinSessionDesktop();

// Under the desktop mutex, as its holder lets it go: publishes the windows of this process that
// were made or changed since the last call, and withdraws those that are gone.
void PublishWindowChanges(Desktop& desktop);

// The live windows of the other processes of the session, by handle; none before this process
// joined it.
std::vector<SessionWindow> SessionWindows();
std::optional<SessionWindow> FindSessionWindow(HWND hwnd);

// Hands a ShowWindow command, or the foreground, to the process that owns the window; it carries
// it out when it next runs. False when that process cannot be reached.
bool AskToShowWindow(const SessionWindow& window, int command);
bool AskToBringForward(const SessionWindow& window);

}  // namespace plat::standin
