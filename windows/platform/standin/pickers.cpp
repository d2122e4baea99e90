/*
 * File open and save pickers check their settings, record each dialog they show, and then either
 * close it at once with an answer a test queued or keep it open until a test answers it or its
 * owner window ends. A picker's settings live in a PickerState shared with its window binding,
 * which must be initialized before picking. The queue, the open dialogs, the dialog numbers and
 * the kept records are all changed under the model's mutex. Close runs only after that lock is
 * released.
 */
#include "platform/pickers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/standin/desktop.h"
#include "platform/standin/recorder.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/pickers.h"

namespace plat {

namespace detail {

// Shared by a picker and every WindowBinding it hands out; only Initialize sets owner and bound.
struct PickerState {
  HWND owner = nullptr;
  bool bound = false;
  PickerViewMode viewMode = PickerViewMode::List;
  PickerLocationId startLocation = PickerLocationId::Unspecified;
  std::vector<hstring> fileTypeFilter;
  std::map<hstring, std::vector<hstring>> fileTypeChoices;
  hstring defaultFileExtension;
  hstring suggestedFileName;
};

}  // namespace detail

namespace testing {
// Each with its number among the dialogs shown; `open` is read from the model.
struct DialogRecords {
  // Each record is paired with its dialog number, so ShownDialogs can tell which ones are still
  // open.
  std::vector<std::pair<uint64_t, ShownDialog>> shown;
};
template class Recorder<DialogRecords>;
}  // namespace testing

namespace {

using testing::DialogAnswer;
using testing::ShownDialog;

// number matches the entry kept in DialogRecords.
struct OpenDialog {
  uint64_t number;  // among the dialogs shown since the process started
  ShownDialog::Kind kind;
  HWND owner;
  AsyncCompletion<StorageFile> completion;
};

// Dialogs open right now in the order they opened, and answers queued for dialogs still to come.
struct DialogModel {
  std::mutex mutex;
  // Answers are taken in the order they were queued, one for each dialog Show opens.
  std::deque<DialogAnswer> queued;
  std::deque<OpenDialog> open;
  uint64_t shownCount = 0;
};

// Allocated once and never deleted.
DialogModel& Model() {
  static auto* model = new DialogModel();
  return *model;
}

standin::RecordKeeper<testing::DialogRecords>& Kept() { return standin::RecordKeeper<testing::DialogRecords>::Get(); }

// Initialize returns S_OK for any handle; BindingError checks the window at pick time.
class WindowBinding : public IInitializeWithWindow {
 public:
  explicit WindowBinding(std::shared_ptr<detail::PickerState> state) : state_(std::move(state)) {}
  HRESULT Initialize(HWND owner) override {
    state_->owner = owner;
    state_->bound = true;
    return S_OK;
  }

 private:
  std::shared_ptr<detail::PickerState> state_;
};

// A dot needs at least one character after it: ".txt" passes, while "." and "txt" do not.
bool IsExtension(const hstring& text) { return text.size() > 1 && text[0] == L'.'; }

// Completes a dialog the way the user's answer closes it. Called without the model's lock.
void Close(const OpenDialog& dialog, const DialogAnswer& answer) {
  switch (answer.kind) {
    // Hold leaves the completion pending; Cancel completes with an empty StorageFile.
    case DialogAnswer::Kind::Hold: return;
    case DialogAnswer::Kind::Cancel: return dialog.completion.Complete(StorageFile());
    case DialogAnswer::Kind::Fail:
      // A Fail answer carries its message only when it has one.
      return dialog.completion.Fail(answer.message.empty() ? hresult_error(answer.code)
                                                           : hresult_error(answer.code, answer.message));
    case DialogAnswer::Kind::Choose: break;
  }
  // A path with no Linux equivalent fails as path not found.
  auto onDisk = standin::LinuxPathOf(answer.path);
  if (!onDisk) return dialog.completion.Fail(standin::StorageError(HRESULT_ERROR_PATH_NOT_FOUND));
  struct stat info {};
  // An open dialog needs an existing file that is not a directory.
  if (dialog.kind == ShownDialog::Kind::Open) {
    if (::stat(onDisk->c_str(), &info) != 0 || S_ISDIR(info.st_mode))
      return dialog.completion.Fail(standin::StorageError(HRESULT_ERROR_FILE_NOT_FOUND));
  } else {
    // A save dialog needs the parent to be an existing directory.
    auto folder = std::filesystem::path(*onDisk).parent_path();
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return dialog.completion.Fail(standin::StorageError(HRESULT_ERROR_PATH_NOT_FOUND));
    // The save dialog hands back an existing file: a new name is created empty (never through a
    // link that names nothing yet).
    if (::lstat(onDisk->c_str(), &info) != 0) {
      // An error from creating the file is swallowed; the stat that follows decides the result.
      try {
        ::close(standin::OpenRegularFile(*onDisk, O_WRONLY | O_CREAT | O_NOFOLLOW));
      } catch (const hresult_error&) {
      }
    }
    // A name that is a directory, or that could not be created, fails with access denied.
    if (::stat(onDisk->c_str(), &info) != 0 || S_ISDIR(info.st_mode))
      return dialog.completion.Fail(standin::StorageError(E_ACCESSDENIED));
  }
  // The file keeps the Windows path exactly as answered.
  dialog.completion.Complete(detail::StorageAccess::MakeFile(answer.path));
}

// Shows a dialog: takes the first queued answer, or stays open for one to come.
IAsyncOperation<StorageFile> Show(ShownDialog record) {
  // The number is a placeholder until it is assigned under the lock.
  OpenDialog dialog{0, record.kind, record.owner, {}};
  std::optional<DialogAnswer> answer;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    // The number and the kept record are taken under the same lock, so record order matches
    // numbering.
    dialog.number = m.shownCount++;
    Kept().Keep([&](testing::DialogRecords& kept) { kept.shown.emplace_back(dialog.number, std::move(record)); });
    if (!m.queued.empty()) {
      answer = std::move(m.queued.front());
      m.queued.pop_front();
    }
    // A queued Hold is used up but leaves the dialog open, as if no answer had been queued, and it
    // is reset so Close is not called.
    if (!answer || answer->kind == DialogAnswer::Kind::Hold) {
      m.open.push_back(dialog);
      answer.reset();
    }
  }
  auto operation = dialog.completion.Async();
  if (answer) Close(dialog, *answer);
  return operation;
}

// A dialog is shown on its owner window's thread.
std::optional<hresult_error> BindingError(const detail::PickerState& state) {
  // An unbound picker or a destroyed owner fails with an invalid window handle; otherwise the
  // calling thread is checked against the owner's.
  if (!state.bound || !IsWindow(state.owner)) return hresult_error(HRESULT_ERROR_INVALID_WINDOW_HANDLE);
  standin::CheckWindowThread(state.owner);
  return std::nullopt;
}

// Validation errors reach the caller through an already failed operation instead of an exception.
IAsyncOperation<StorageFile> Refused(const hresult_error& error) {
  AsyncCompletion<StorageFile> refused;
  refused.Fail(error);
  return refused.Async();
}

}  // namespace

// Windows destroys a window's owned windows before the window itself: a dialog ends with its
// owner, unanswered, which the picker reports as a cancel does (no file). Called without the
// desktop's lock, as the owner goes.
void standin::EndDialogsOwnedBy(HWND owner) {
  std::vector<OpenDialog> ended;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    auto owned = [owner](const OpenDialog& d) { return d.owner == owner; };
    // Owned dialogs are collected in the order they opened and removed under the lock, then
    // cancelled outside it.
    std::copy_if(m.open.begin(), m.open.end(), std::back_inserter(ended), owned);
    std::erase_if(m.open, owned);
  }
  for (auto& dialog : ended) Close(dialog, DialogAnswer::Cancel());
}

IInitializeWithWindow::~IInitializeWithWindow() = default;

// ---- open picker ----

FileOpenPicker::FileOpenPicker() : state_(std::make_shared<detail::PickerState>()) {}

// Each call makes a new binding over the same state.
std::shared_ptr<IInitializeWithWindow> FileOpenPicker::BindingInterface() const {
  return std::make_shared<WindowBinding>(state_);
}
PickerViewMode FileOpenPicker::ViewMode() const { return state_->viewMode; }
void FileOpenPicker::ViewMode(PickerViewMode value) const { state_->viewMode = value; }
PickerLocationId FileOpenPicker::SuggestedStartLocation() const { return state_->startLocation; }
void FileOpenPicker::SuggestedStartLocation(PickerLocationId value) const { state_->startLocation = value; }
// A reference is returned so callers fill the filter in place.
std::vector<hstring>& FileOpenPicker::FileTypeFilter() const { return state_->fileTypeFilter; }

IAsyncOperation<StorageFile> FileOpenPicker::PickSingleFileAsync() const {
  if (auto error = BindingError(*state_)) return Refused(*error);
  // The filter must not be empty, and each entry must be "*" or an extension: {"*", ".txt"}
  // passes, {"txt"} fails.
  if (state_->fileTypeFilter.empty()) return Refused(hresult_error(E_INVALIDARG));
  for (auto& type : state_->fileTypeFilter)
    if (type != L"*" && !IsExtension(type)) return Refused(hresult_error(E_INVALIDARG));
  ShownDialog record;
  record.kind = ShownDialog::Kind::Open;
  record.owner = state_->owner;
  record.startLocation = state_->startLocation;
  record.viewMode = state_->viewMode;
  // The filter is copied, so later edits to the picker leave the record as shown.
  record.fileTypeFilter = state_->fileTypeFilter;
  return Show(std::move(record));
}

// ---- save picker ----

FileSavePicker::FileSavePicker() : state_(std::make_shared<detail::PickerState>()) {}

std::shared_ptr<IInitializeWithWindow> FileSavePicker::BindingInterface() const {
  return std::make_shared<WindowBinding>(state_);
}
PickerLocationId FileSavePicker::SuggestedStartLocation() const { return state_->startLocation; }
void FileSavePicker::SuggestedStartLocation(PickerLocationId value) const { state_->startLocation = value; }
// A reference is returned so callers add choices in place.
std::map<hstring, std::vector<hstring>>& FileSavePicker::FileTypeChoices() const { return state_->fileTypeChoices; }
hstring FileSavePicker::DefaultFileExtension() const { return state_->defaultFileExtension; }
void FileSavePicker::DefaultFileExtension(const hstring& value) const { state_->defaultFileExtension = value; }
hstring FileSavePicker::SuggestedFileName() const { return state_->suggestedFileName; }
void FileSavePicker::SuggestedFileName(const hstring& value) const { state_->suggestedFileName = value; }

IAsyncOperation<StorageFile> FileSavePicker::PickSaveFileAsync() const {
  if (auto error = BindingError(*state_)) return Refused(*error);
  // Each choice needs a name and at least one extension: {"Text": [".txt"]} passes, {"Text": []}
  // fails. The default extension must be empty or an extension.
  if (state_->fileTypeChoices.empty()) return Refused(hresult_error(E_INVALIDARG));
  for (auto& [name, extensions] : state_->fileTypeChoices) {
    if (name.empty() || extensions.empty()) return Refused(hresult_error(E_INVALIDARG));
    for (auto& extension : extensions)
      if (!IsExtension(extension)) return Refused(hresult_error(E_INVALIDARG));
  }
  if (!state_->defaultFileExtension.empty() && !IsExtension(state_->defaultFileExtension))
    return Refused(hresult_error(E_INVALIDARG));
  ShownDialog record;
  record.kind = ShownDialog::Kind::Save;
  record.owner = state_->owner;
  record.startLocation = state_->startLocation;
  // The choices are copied in key order.
  record.fileTypeChoices.assign(state_->fileTypeChoices.begin(), state_->fileTypeChoices.end());
  record.defaultFileExtension = state_->defaultFileExtension;
  record.suggestedFileName = state_->suggestedFileName;
  return Show(std::move(record));
}

// ---- test controls ----

namespace testing {

DialogAnswer DialogAnswer::Choose(const std::filesystem::path& linuxPath) {
  // A relative path is resolved against the working directory and normalised, so "a/../b.txt"
  // becomes b.txt in the working directory.
  return ChooseWindowsPath(standin::ToWindowsPath(std::filesystem::absolute(linuxPath).lexically_normal().string()));
}

DialogAnswer DialogAnswer::ChooseWindowsPath(std::wstring windowsPath) {
  return {Kind::Choose, std::move(windowsPath), S_OK, {}};
}

// Only dialogs shown later use the queued answer; dialogs already open are not touched.
void AnswerNextDialog(DialogAnswer answer) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.queued.push_back(std::move(answer));
}

// The oldest open dialog is answered, and false means none is open. A Hold answer leaves that
// dialog open yet still returns true.
bool AnswerOpenDialog(DialogAnswer answer) {
  std::optional<OpenDialog> dialog;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.open.empty()) return false;
    if (answer.kind == DialogAnswer::Kind::Hold) return true;
    dialog = m.open.front();
    m.open.pop_front();
  }
  Close(*dialog, answer);
  return true;
}

// With no dialog open, the answer is queued for the next one; otherwise it acts as
// AnswerOpenDialog does.
void AnswerDialog(DialogAnswer answer) {
  std::optional<OpenDialog> dialog;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.open.empty()) {
      m.queued.push_back(std::move(answer));
      return;
    }
    if (answer.kind == DialogAnswer::Kind::Hold) return;
    dialog = m.open.front();
    m.open.pop_front();
  }
  Close(*dialog, answer);
}

std::vector<ShownDialog> ShownDialogs() {
  auto& m = Model();
  // The model's lock is held while reading the records, so the open flags match the open list at
  // that moment.
  std::lock_guard lock(m.mutex);
  return Kept().Read([&](const DialogRecords& kept) {
    std::vector<ShownDialog> shown;
    for (auto& [number, dialog] : kept.shown) {
      shown.push_back(dialog);
      shown.back().open = std::any_of(m.open.begin(), m.open.end(),
                                      [n = number](const OpenDialog& o) { return o.number == n; });
    }
    return shown;
  });
}

size_t OpenDialogCount() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.open.size();
}

}  // namespace testing
}  // namespace plat
