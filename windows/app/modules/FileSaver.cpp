// "FileSaver": saves a report that JavaScript produced (PDF, spreadsheet or archive, as base64)
// to a file the user chooses in the save dialog, and opens such a file again with the program
// Windows associates with it. One save dialog at a time in the process; only files saved in
// this run can be opened.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/modules/FileSaver.h"

#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/crypto.h"
#include "platform/pickers.h"
#include "platform/shell.h"
#include "platform/storage.h"

using namespace plat;

namespace quorvel {

namespace {

// True exactly while a "saveFile" call owns the save dialog: from before the dialog is created
// until it has closed or failed, never while the file is decoded or written.
std::atomic<bool> SaveDialogBusy{false};

// Full paths saved in this run, oldest first, each at most once, at most 32; the only files
// "openFile" opens. Never stored, so the list ends with the process.
constexpr size_t kMaxSessionSavedFiles = 32;
std::mutex SessionSavedFilesMutex;
std::vector<std::wstring> SessionSavedFiles;

struct FileType {
  const wchar_t* key;
  const wchar_t* extension;  // with its full stop
};

constexpr FileType FileTypes[] = {{L"pdf", L".pdf"}, {L"xlsx", L".xlsx"}, {L"gz", L".gz"}};

constexpr const wchar_t* kNoWindowForDialog = L"No se pudo abrir el diálogo para guardar: la app no tiene ventana.";

const FileType* FindFileType(const std::wstring& key) {
  for (auto& row : FileTypes)
    if (key == row.key) return &row;
  return nullptr;
}

}  // namespace

std::wstring SanitizeFileName(const std::wstring& requested, std::wstring_view extension) {
  std::wstring name = requested;
  if (name.size() > extension.size()) {
    const size_t start = name.size() - extension.size();
    bool endsWithExtension = true;
    for (size_t i = 0; i < extension.size(); ++i)
      if (static_cast<wchar_t>(std::towlower(name[start + i])) != extension[i]) endsWithExtension = false;
    if (endsWithExtension) name.resize(start);
  }
  constexpr std::wstring_view kNotInFileNames = L"\\/:*?\"<>|";
  for (auto& c : name)
    if (c < 0x20 || kNotInFileNames.find(c) != std::wstring_view::npos) c = L'-';
  if (name.empty()) name = L"Reporte";
  return name;
}

namespace {

FileSavePicker CreatePicker(HWND owner, const FileType& type, const std::wstring& label, const std::wstring& suggestedName) {
  FileSavePicker picker;
  check_hresult(picker.as<IInitializeWithWindow>()->Initialize(owner));
  picker.SuggestedStartLocation(PickerLocationId::DocumentsLibrary);
  picker.FileTypeChoices().insert_or_assign(label.empty() ? std::wstring(type.key) : label,
                                            std::vector<hstring>{type.extension});
  picker.DefaultFileExtension(type.extension);
  picker.SuggestedFileName(suggestedName);
  return picker;
}

void RememberSavedFile(const std::wstring& path) {
  std::lock_guard lock(SessionSavedFilesMutex);
  std::erase(SessionSavedFiles, path);
  SessionSavedFiles.push_back(path);
  while (SessionSavedFiles.size() > kMaxSessionSavedFiles) SessionSavedFiles.erase(SessionSavedFiles.begin());
}

bool SavedThisSession(const std::wstring& path) {
  std::lock_guard lock(SessionSavedFilesMutex);
  return std::find(SessionSavedFiles.begin(), SessionSavedFiles.end(), path) != SessionSavedFiles.end();
}

// Starts on the UI thread; decodes and writes on the thread pool and resolves there.
fire_and_forget SaveFileAsync(ReactContext context, std::wstring requestedName, std::wstring label,
                              std::wstring base64, FileType type, ReactPromise<JSValue> promise) {
  if (SaveDialogBusy.exchange(true)) {
    promise.Reject(L"Ya hay un diálogo para guardar abierto en este equipo.");
    co_return;
  }
  std::wstring error;
  StorageFile file;
  try {
    HWND owner = GetInstanceWindow(context);
    if (!owner) {
      error = kNoWindowForDialog;
    } else {
      auto picker = CreatePicker(owner, type, label, SanitizeFileName(requestedName, type.extension));
      file = co_await picker.PickSaveFileAsync();
    }
  } catch (...) {
    error = L"No se pudo abrir el diálogo para guardar: " + CurrentExceptionMessage();
  }
  // The picker is gone; another call may open its dialog while this one writes.
  SaveDialogBusy.store(false);
  if (!error.empty()) {
    promise.Reject(error);
    co_return;
  }

  try {
    if (!file) {
      promise.Resolve(JSValue(JSValueObject{{"canceled", JSValue(true)}}));
      co_return;
    }
    co_await resume_background();
    auto buffer = CryptographicBuffer::DecodeFromBase64String(base64);
    co_await FileIO::WriteBufferAsync(file, buffer);
    const std::wstring path = file.Path();
    if (!path.empty()) RememberSavedFile(path);
    JSValueObject result{
        {"path", JSValue(path)},
        {"name", JSValue(file.Name())},
        {"size", JSValue(static_cast<int64_t>(buffer.Length()))},
    };
    promise.Resolve(JSValue(std::move(result)));
  } catch (...) {
    promise.Reject(L"No se pudo guardar el archivo: " + CurrentExceptionMessage());
  }
}

}  // namespace

class FileSaver {
 public:
  static void RegisterMembers(ModuleMembers<FileSaver>& members) {
    members.Initializer(&FileSaver::Initialize);
    members.PromiseMethod(L"saveFile", &FileSaver::SaveFile);
    members.PromiseMethod(L"openFile", &FileSaver::OpenFile);
  }

  // On the JavaScript thread, like the methods that read the context.
  void Initialize(const ReactContext& context) { context_ = context; }

  void SaveFile(std::wstring requestedName, std::wstring typeKey, std::wstring label, std::wstring base64,
                ReactPromise<JSValue> promise) {
    const FileType* type = FindFileType(typeKey);
    if (!type) return promise.Reject(L"Tipo de archivo no permitido: " + typeKey);
    if (base64.empty()) return promise.Reject(L"El archivo a guardar está vacío.");
    ReactDispatcher ui = context_ ? context_.UIDispatcher() : nullptr;
    if (!ui) return promise.Reject(kNoWindowForDialog);
    ui->Post([context = context_, requestedName = std::move(requestedName), label = std::move(label),
              base64 = std::move(base64), type = *type, promise]() mutable {
      SaveFileAsync(context, std::move(requestedName), std::move(label), std::move(base64), type, promise);
    });
  }

  void OpenFile(std::wstring path, ReactPromise<bool> promise) {
    if (path.empty() || !SavedThisSession(path)) return promise.Reject(L"Ese archivo no lo guardó la app en esta sesión.");
    ReactDispatcher ui = context_ ? context_.UIDispatcher() : nullptr;
    if (!ui) return promise.Reject(kNoWindowForDialog);
    ui->Post([path = std::move(path), promise] {
      auto result = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      if (result <= 32) return promise.Reject(L"No se pudo abrir el archivo, código " + std::to_wstring(result));
      promise.Resolve(true);
    });
  }

 private:
  ReactContext context_;
};

static ModuleRegistrationOf<FileSaver> FileSaver_ModuleRegistration(L"FileSaver");

}  // namespace quorvel
