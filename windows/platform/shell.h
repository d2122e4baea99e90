#pragma once
// Shell execution: opening a file with the program associated with it, or running a program.
#include <cstdint>

#include "platform/win32.h"

namespace plat {

// Results of 32 or less (read as a signed number) are failures.
constexpr intptr_t SE_ERR_FNF = 2;  // the file does not exist
constexpr intptr_t SE_ERR_PNF = 3;  // its folder does not exist
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_SHARE = 26;  // a sharing violation: a program still open for writing
constexpr intptr_t SE_ERR_NOASSOC = 31;  // no program for the file's type or the verb

// Runs on a thread in a single-threaded apartment (a UI thread); elsewhere it fails with
// SE_ERR_ACCESSDENIED. `verb` null or "open" opens the file; the others may be null. The result is an instance
// handle whose value is the outcome: greater than 32 when the file was handed on.
HINSTANCE ShellExecuteW(HWND owner, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                        const wchar_t* directory, int showCommand);

}  // namespace plat
