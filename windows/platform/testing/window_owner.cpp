// A process of its own that shows windows in the user session, as another copy of the app does,
// for the tests of windows seen across processes. It joins the session (QUORVEL_SESSION_DIR),
// shows a main window with an owned popup (its last active popup), a tool window and a hidden
// window, and says "windows <main> <popup> <tool> <hidden>" (handles in hex). Then it takes one
// command a line on standard input, and says "ok" once it is done:
//   away   its main window is minimised and another program's window comes to the front
//   state  says "visible=<0|1> minimized=<0|1> foreground=<0|1>" of its main window first
// At the end of its input it destroys its windows and says "done".
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/testing/desktop.h"
#include "platform/testing/lifecycle.h"
#include "platform/win32.h"

namespace pt = plat::testing;

namespace {

void Say(const std::string& text) {
  std::puts(text.c_str());
  std::fflush(stdout);
}

std::string Hex(plat::HWND hwnd) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  return text;
}

}  // namespace

int main() {
  pt::ShareInstanceKeysWithSession();
  const plat::DWORD self = plat::GetCurrentProcessId();
  plat::HWND main = pt::AddWindow(self, {.title = L"Quorvel"});
  plat::HWND popup = pt::AddWindow(self, {.owner = main, .title = L"Cobro"});
  pt::SetLastActivePopup(main, popup);
  plat::HWND tool = pt::AddWindow(self, {.toolWindow = true});
  plat::HWND hidden = pt::AddWindow(self, {.visible = false});
  Say("windows " + Hex(main) + " " + Hex(popup) + " " + Hex(tool) + " " + Hex(hidden));
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "away") {
      plat::ShowWindowAsync(main, plat::SW_MINIMIZE);
      plat::SetForegroundWindow(pt::AddWindow(pt::AddProcess(L"Z:\\usr\\bin\\other-app")));
    } else if (line == "state") {
      Say(std::string("visible=") + (plat::IsWindowVisible(main) ? "1" : "0") +
          " minimized=" + (plat::IsIconic(main) ? "1" : "0") +
          " foreground=" + (plat::GetForegroundWindow() == main ? "1" : "0"));
    }
    Say("ok");
  }
  for (plat::HWND window : {hidden, tool, popup, main}) pt::RemoveWindow(window);
  Say("done");
  return 0;
}
