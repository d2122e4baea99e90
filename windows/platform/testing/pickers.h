#pragma once
// Test controls for file dialogs: what the user answers, and what the dialogs showed.
//
// A dialog that opens takes the first queued answer; with none queued (or with a Hold) it stays
// open until AnswerOpenDialog answers it, or until its owner window goes (RemoveWindow,
// DestroyWindow), which cancels it. An answer given to the platform completes the dialog's
// operation on the answering thread.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/pickers.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

struct DialogAnswer {
  enum class Kind { Choose, Cancel, Fail, Hold };
  Kind kind = Kind::Hold;
  std::wstring path;  // Choose: Windows form
  HRESULT code = S_OK;  // Fail
  std::wstring message;  // Fail

  // The user picks this file (a Linux path); an open dialog needs an existing file, a save
  // dialog an existing folder.
  static DialogAnswer Choose(const std::filesystem::path& linuxPath);
  static DialogAnswer ChooseWindowsPath(std::wstring windowsPath);
  static DialogAnswer Cancel() { return {Kind::Cancel, {}, S_OK, {}}; }
  // Showing the dialog fails with this error.
  static DialogAnswer Fail(HRESULT code, std::wstring message = {}) { return {Kind::Fail, {}, code, std::move(message)}; }
  static DialogAnswer Hold() { return {}; }
};

// Queued for the next dialog that opens.
void AnswerNextDialog(DialogAnswer answer);
// Answers the dialog open longest; false when no dialog is open (Hold answers nothing).
bool AnswerOpenDialog(DialogAnswer answer);
// Answers the dialog open longest, or queues the answer for the next one.
void AnswerDialog(DialogAnswer answer);

struct ShownDialog {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  HWND owner = nullptr;
  PickerLocationId startLocation = PickerLocationId::Unspecified;
  // Open dialogs.
  PickerViewMode viewMode = PickerViewMode::List;
  std::vector<std::wstring> fileTypeFilter;
  // Save dialogs.
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> fileTypeChoices;
  std::wstring defaultFileExtension;
  std::wstring suggestedFileName;
  bool open = true;  // not yet answered
};

// While one lives, every dialog shown is kept with the settings it showed.
struct DialogRecords;
using DialogRecorder = Recorder<DialogRecords>;
// Every dialog shown while a DialogRecorder lived, oldest first, with the settings it showed; a
// picker refused before showing (unbound, bad settings) is not listed.
std::vector<ShownDialog> ShownDialogs();
size_t OpenDialogCount();

}  // namespace plat::testing
