#pragma once
// File pickers: the system's open and save dialogs, bound to an owner window.
//
// A desktop app binds a picker to its window through IInitializeWithWindow before showing it;
// showing an unbound picker, or one whose owner is no longer a window, fails with
// HRESULT_ERROR_INVALID_WINDOW_HANDLE, and showing it from another thread than the owner
// window's raises hresult_error (RPC_E_WRONG_THREAD). A dialog stays open until the user chooses or cancels;
// the operation then completes with the file, or with a null file for a cancel. A dialog ends
// with its owner window: Windows destroys the window's owned windows first, and the dialog,
// closed unanswered, completes with a null file as a cancel does. Awaited from the UI thread it
// resumes there.
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/async.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace plat {

enum class PickerViewMode { List = 0, Thumbnail = 1 };

enum class PickerLocationId {
  DocumentsLibrary = 0,
  ComputerFolder = 1,
  Desktop = 2,
  Downloads = 3,
  HomeGroup = 4,
  MusicLibrary = 5,
  PicturesLibrary = 6,
  VideosLibrary = 7,
  Objects3D = 8,
  Unspecified = 9,
};

// The window-binding interface every picker has.
struct IInitializeWithWindow {
  virtual ~IInitializeWithWindow();
  virtual HRESULT Initialize(HWND owner) = 0;
};

namespace detail {
struct PickerState;
}

class FileOpenPicker {
 public:
  FileOpenPicker();

  // The picker's binding interface (the only other interface a picker answers).
  template <typename Interface>
    requires std::is_same_v<Interface, IInitializeWithWindow>
  std::shared_ptr<Interface> as() const {
    return BindingInterface();
  }

  PickerViewMode ViewMode() const;
  void ViewMode(PickerViewMode value) const;
  PickerLocationId SuggestedStartLocation() const;
  void SuggestedStartLocation(PickerLocationId value) const;
  // Extensions with their full stop (".png") or "*"; the dialog needs at least one.
  std::vector<hstring>& FileTypeFilter() const;

  // Fails with E_INVALIDARG when the filter is empty or holds something other than an
  // extension or "*".
  IAsyncOperation<StorageFile> PickSingleFileAsync() const;

 private:
  std::shared_ptr<IInitializeWithWindow> BindingInterface() const;
  std::shared_ptr<detail::PickerState> state_;
};

class FileSavePicker {
 public:
  FileSavePicker();

  template <typename Interface>
    requires std::is_same_v<Interface, IInitializeWithWindow>
  std::shared_ptr<Interface> as() const {
    return BindingInterface();
  }

  PickerLocationId SuggestedStartLocation() const;
  void SuggestedStartLocation(PickerLocationId value) const;
  // The type choices the dialog offers: a name shown to the user, and its extensions.
  std::map<hstring, std::vector<hstring>>& FileTypeChoices() const;
  hstring DefaultFileExtension() const;
  void DefaultFileExtension(const hstring& value) const;
  hstring SuggestedFileName() const;
  void SuggestedFileName(const hstring& value) const;

  // The chosen file exists once the dialog closes (an empty one when it was new). Fails with
  // E_INVALIDARG when there is no choice, a choice has an empty name or no extensions, or an
  // extension lacks its full stop.
  IAsyncOperation<StorageFile> PickSaveFileAsync() const;

 private:
  std::shared_ptr<IInitializeWithWindow> BindingInterface() const;
  std::shared_ptr<detail::PickerState> state_;
};

}  // namespace plat
