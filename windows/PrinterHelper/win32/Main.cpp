// Entry of quorvel-printer.exe: a GUI-subsystem program (no console window) entered through wmain,
// whose arguments and environment are not used.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "PrinterSystem.h"
#include "RequestLoop.h"

int wmain(int, wchar_t**) {
  // SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX: no system error box.
  SetErrorMode(0x8003);
  quorvel::printer::sys::TakeStandardHandles();
  return quorvel::printer::RunRequestLoop();
}
