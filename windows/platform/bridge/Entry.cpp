// The process entry of the stand-in: makes the headless bridge the JavaScript side and hands the
// process to the system's WinMain, as the C runtime does on Windows.
#include "platform/bridge/Bridge.h"
#include "platform/win32.h"

int main(int, char**) {
  plat::bridge::Install();
  static char commandLine[] = "";
  return WinMain(plat::GetModuleHandleW(nullptr), nullptr, commandLine, plat::SW_SHOWNORMAL);
}
