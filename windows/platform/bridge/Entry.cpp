// The process entry of the stand-in: makes the headless bridge the JavaScript side and hands the
// process to the system's WinMain, as the C runtime does on Windows. A platform error that
// escapes WinMain (start-up lets them all escape) ends the process with one line on standard
// error and exit code 1, rather than with an abort and a core dump.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace {

[[noreturn]] void EndWithError(const std::string& what) {
  std::fprintf(stderr, "Quorvel: start-up failed: %s\n", what.c_str());
  std::fflush(stderr);
  // Other threads (the JavaScript thread, the pool) still run: end without running destructors.
  std::_Exit(1);
}

}  // namespace

int main(int, char**) {
  try {
    plat::bridge::Install();
    static char commandLine[] = "";
    const int code = WinMain(plat::GetModuleHandleW(nullptr), nullptr, commandLine, plat::SW_SHOWNORMAL);
    plat::bridge::Finish();
    return code;
  } catch (const plat::hresult_error& error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.code()));
    EndWithError(plat::to_string(error.message()) + " (" + code + ")");
  } catch (const std::exception& error) {
    EndWithError(error.what());
  } catch (...) {
    EndWithError("unknown error");
  }
}
