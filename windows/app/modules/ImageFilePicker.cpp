// "ImageFilePicker": lets the user choose one image file and hands it to JavaScript as base64,
// and puts an image that JavaScript holds as base64 on the clipboard. Images are at most 8 MiB;
// one image dialog at a time in the whole process.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <string>

#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/clipboard.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/pickers.h"
#include "platform/storage.h"

using namespace plat;

namespace quorvel {

namespace {

// True exactly while a "pickImage" call owns the image dialog: taken on the UI thread before
// the dialog is created, released once it has closed or failed, never held while a file is read.
std::atomic<bool> ImageDialogBusy{false};

struct ImageType {
  const wchar_t* extension;  // lower case, with its full stop
  const char* mimeType;
};

// The dialog's filter, in this order, and the MIME type of a chosen file by its extension.
constexpr ImageType ImageTypes[] = {
    {L".jpg", "image/jpeg"}, {L".jpeg", "image/jpeg"}, {L".png", "image/png"},
    {L".gif", "image/gif"},  {L".bmp", "image/bmp"},   {L".webp", "image/webp"},
};

// Bytes: an image is held at most as these bytes plus their base64 text.
constexpr uint64_t MaxImageBytes = 8 * 1024 * 1024;
// The padded base64 length of exactly MaxImageBytes bytes: longer text cannot decode to an
// image within the limit, so it is refused before decoding.
constexpr size_t MaxImageBase64Length = (MaxImageBytes + 2) / 3 * 4;
static_assert(MaxImageBase64Length == 11'184'812);

constexpr const wchar_t* kNoWindowForDialog = L"No se pudo abrir el diálogo de archivos: la app no tiene ventana.";
constexpr const wchar_t* kNoImageToCopy = L"No hay imagen para copiar al portapapeles.";

// The size in whole MiB, halves rounded away from zero.
std::wstring ImageTooLargeMessage(uint64_t bytes) {
  long long mebibytes = std::llround(static_cast<double>(bytes) / 1048576.0);
  return L"La imagen pesa " + std::to_wstring(mebibytes) + L" MB y el máximo son " + L"8" + L" MB.";
}

const ImageType* FindImageType(const std::wstring& fileType) {
  std::wstring lower;
  for (wchar_t c : fileType) lower += static_cast<wchar_t>(std::towlower(c));
  for (auto& row : ImageTypes)
    if (lower == row.extension) return &row;
  return nullptr;
}

FileOpenPicker CreatePicker(HWND owner) {
  FileOpenPicker picker;
  check_hresult(picker.as<IInitializeWithWindow>()->Initialize(owner));
  picker.ViewMode(PickerViewMode::Thumbnail);
  picker.SuggestedStartLocation(PickerLocationId::PicturesLibrary);
  for (auto& row : ImageTypes) picker.FileTypeFilter().push_back(row.extension);
  return picker;
}

// Starts on the UI thread; reads the chosen file on the thread pool and resolves there.
fire_and_forget PickImageAsync(ReactContext context, ReactPromise<JSValue> promise) {
  if (ImageDialogBusy.exchange(true)) {
    promise.Reject(L"Ya hay un diálogo de archivos abierto en este equipo.");
    co_return;
  }
  std::wstring error;
  StorageFile file;
  try {
    HWND owner = GetInstanceWindow(context);
    if (!owner) {
      error = kNoWindowForDialog;
    } else {
      auto picker = CreatePicker(owner);
      file = co_await picker.PickSingleFileAsync();
    }
  } catch (...) {
    error = L"No se pudo abrir el diálogo de archivos: " + CurrentExceptionMessage();
  }
  // The picker is gone; another call may open its dialog while this one reads the file.
  ImageDialogBusy.store(false);
  if (!error.empty()) {
    promise.Reject(error);
    co_return;
  }

  try {
    if (!file) {
      promise.Resolve(JSValue(JSValueObject{{"canceled", JSValue(true)}}));
      co_return;
    }
    const std::wstring fileType = file.FileType();
    const ImageType* type = FindImageType(fileType);
    if (!type) {
      promise.Reject(L"El archivo elegido no es una imagen: " + (fileType.empty() ? file.Name() : fileType));
      co_return;
    }

    co_await resume_background();
    auto properties = co_await file.GetBasicPropertiesAsync();
    if (properties.Size() > MaxImageBytes) {
      promise.Reject(ImageTooLargeMessage(properties.Size()));
      co_return;
    }
    auto buffer = co_await FileIO::ReadBufferAsync(file);
    // The file may have grown since its size was read.
    if (buffer.Length() > MaxImageBytes) {
      promise.Reject(ImageTooLargeMessage(buffer.Length()));
      co_return;
    }
    JSValueObject result{
        {"name", JSValue(file.Name())},
        {"type", JSValue(type->mimeType)},
        {"size", JSValue(static_cast<int64_t>(buffer.Length()))},
        {"base64", JSValue(CryptographicBuffer::EncodeToBase64String(buffer))},
        {"path", JSValue(file.Path())},
    };
    promise.Resolve(JSValue(std::move(result)));
  } catch (...) {
    promise.Reject(L"No se pudo leer la imagen: " + CurrentExceptionMessage());
  }
}

// Starts on the UI thread; decodes on the thread pool, and sets the clipboard and resolves back
// on the UI thread.
fire_and_forget CopyImageToClipboardAsync(std::wstring base64, ReactPromise<bool> promise) {
  try {
    DispatcherQueue ui = DispatcherQueue::GetForCurrentThread();
    co_await resume_background();
    auto buffer = CryptographicBuffer::DecodeFromBase64String(base64);
    if (buffer.Length() == 0) {
      promise.Reject(kNoImageToCopy);
      co_return;
    }
    if (buffer.Length() > MaxImageBytes) {
      promise.Reject(ImageTooLargeMessage(buffer.Length()));
      co_return;
    }
    co_await resume_foreground(ui);

    // The bytes go on as they are: no image format is checked or converted.
    InMemoryRandomAccessStream stream;
    co_await stream.WriteAsync(buffer);
    stream.Seek(0);
    DataPackage package;
    package.RequestedOperation(DataPackageOperation::Copy);
    package.SetBitmap(RandomAccessStreamReference::CreateFromStream(stream));
    Clipboard::SetContent(package);
    try {
      Clipboard::Flush();
    } catch (...) {
      // The content is set; it only does not outlive the app.
    }
    promise.Resolve(true);
  } catch (...) {
    promise.Reject(L"No se pudo copiar la imagen al portapapeles: " + CurrentExceptionMessage());
  }
}

}  // namespace

class ImageFilePicker {
 public:
  static void RegisterMembers(ModuleMembers<ImageFilePicker>& members) {
    members.Initializer(&ImageFilePicker::Initialize);
    members.PromiseMethod(L"pickImage", &ImageFilePicker::PickImage);
    members.PromiseMethod(L"copyImageToClipboard", &ImageFilePicker::CopyImageToClipboard);
  }

  // On the JavaScript thread, like the methods that read the context.
  void Initialize(const ReactContext& context) { context_ = context; }

  void PickImage(ReactPromise<JSValue> promise) {
    ReactDispatcher ui = context_ ? context_.UIDispatcher() : nullptr;
    if (!ui) return promise.Reject(kNoWindowForDialog);
    ui->Post([context = context_, promise] { PickImageAsync(context, promise); });
  }

  void CopyImageToClipboard(std::wstring base64, ReactPromise<bool> promise) {
    if (base64.empty()) return promise.Reject(kNoImageToCopy);
    if (base64.size() > MaxImageBase64Length) return promise.Reject(ImageTooLargeMessage(base64.size() / 4 * 3));
    ReactDispatcher ui = context_ ? context_.UIDispatcher() : nullptr;
    if (!ui) return promise.Reject(L"No se pudo copiar la imagen al portapapeles: la app no tiene ventana.");
    ui->Post([base64 = std::move(base64), promise]() mutable { CopyImageToClipboardAsync(std::move(base64), promise); });
  }

 private:
  ReactContext context_;
};

static ModuleRegistrationOf<ImageFilePicker> ImageFilePicker_ModuleRegistration(L"ImageFilePicker");

}  // namespace quorvel
