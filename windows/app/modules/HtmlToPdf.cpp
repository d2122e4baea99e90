// "HtmlToPdf": turns an HTML invoice from JavaScript into a PDF, handed back as base64 text. The
// page is loaded in a hidden WebView2 view bound to the main window and printed to a PDF file
// at the page size the caller gives; the file is read back and the working files removed. One
// conversion at a time in the whole process.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/async.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/react.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/text.h"
#include "platform/webview2.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel {

namespace {

// True for the whole of a conversion, from its start on the UI thread until its working files
// are deleted, just before its promise is settled. It guards the fixed file names below: two
// conversions never share "factura.html" or "factura.pdf".
std::atomic<bool> PdfConversionBusy{false};

// 30 s in 100-ns units.
constexpr TimeSpan kNavigationTimeout{300'000'000};

struct ConvertRequest {
  std::wstring html;
  double width;   // inches
  double height;  // inches
};

// The view's answer about the one navigation of a conversion. The handler writes the boolean
// before it signals the event; the conversion reads it only after the wait. Owned jointly by the
// conversion and the handler, so a handler that ran late would still find it.
struct NavigationState {
  std::atomic<bool> NavigationSucceeded{false};
  HANDLE event = nullptr;
};

// On the UI thread, where the view raises NavigationCompleted.
void OnNavigationCompleted(NavigationState& state, const CoreWebView2NavigationCompletedEventArgs& args) {
  state.NavigationSucceeded = args.IsSuccess();
  SetEvent(state.event);
}

// The navigation event and the handler's subscription, undone on every way out of the
// conversion's guarded steps: the handler is removed first (once it is gone nothing signals
// the event), then the event handle is closed.
class NavigationWait {
 public:
  NavigationWait() : state_(std::make_shared<NavigationState>()) {
    state_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state_->event) throw hresult_error(HResultFromLastError());
  }
  ~NavigationWait() {
    Unsubscribe();
    CloseHandle(state_->event);
  }
  NavigationWait(const NavigationWait&) = delete;
  NavigationWait& operator=(const NavigationWait&) = delete;

  void Subscribe(const CoreWebView2& view) {
    state_->NavigationSucceeded = false;
    token_ = view.NavigationCompleted(
        [state = state_](const CoreWebView2&, const CoreWebView2NavigationCompletedEventArgs& args) {
          OnNavigationCompleted(*state, args);
        });
    view_ = view;
  }
  // On the view's UI thread. A removal that fails leaves nothing to undo: the view drops its
  // handlers when its controller closes.
  void Unsubscribe() noexcept {
    if (!token_) return;
    try {
      view_.NavigationCompleted(token_);
    } catch (...) {
    }
    token_ = {};
  }

  HANDLE Event() const { return state_->event; }
  bool Succeeded() const { return state_->NavigationSucceeded; }

 private:
  static HRESULT HResultFromLastError() {
    DWORD error = GetLastError();
    return error == 0 ? E_FAIL : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
  }

  std::shared_ptr<NavigationState> state_;
  CoreWebView2 view_;
  event_token token_;
};

// The UTF-8 byte-order mark, then the text as UTF-8; nothing else. The file is made new: a file
// left in its place is replaced, and a link, a pipe or anything else that is not a file of its
// own there fails the write.
void WriteTempHtml(const std::wstring& path, const std::wstring& html) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool written = file != INVALID_HANDLE_VALUE;
  if (written) {
    static const char kByteOrderMark[] = {'\xEF', '\xBB', '\xBF'};
    std::string utf8 = to_string(html);
    DWORD count = 0;
    written = utf8.size() <= UINT32_MAX &&
              WriteFile(file, kByteOrderMark, sizeof(kByteOrderMark), &count, nullptr) &&
              WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &count, nullptr);
    CloseHandle(file);
  }
  if (!written) throw std::runtime_error("no se pudo escribir el HTML temporal");
}

// Letters outside ASCII are left as they are; the browser reads them unescaped.
std::wstring ToFileUrl(const std::wstring& path) {
  std::wstring url = L"file:///";
  for (wchar_t c : path) {
    switch (c) {
      case L'\\': url += L'/'; break;
      case L' ': url += L"%20"; break;
      case L'#': url += L"%23"; break;
      case L'%': url += L"%25"; break;
      default: url += c; break;
    }
  }
  return url;
}

// Starts on the UI thread; WebView2 objects are made and used only there. The wait for the page
// runs on the thread pool, and so do reading the PDF back and settling the promise after it.
fire_and_forget ConvertAsync(ReactContext context, ConvertRequest request, ReactPromise<JSValue> promise) {
  if (PdfConversionBusy.exchange(true)) {
    promise.Reject(L"Ya se está armando un PDF en este equipo.");
    co_return;
  }
  auto uiThread = DispatcherQueue::GetForCurrentThread();
  std::wstring error, htmlPath, pdfPath, base64;

  HWND owner = GetInstanceWindow(context);
  if (!owner) {
    error = L"No se pudo armar el PDF: la app no tiene ventana.";
  } else {
    CoreWebView2Controller controller;
    try {
      std::wstring folder = ApplicationData::Current().LocalFolder().Path() + L"\\HtmlToPdf";
      CreateDirectoryW(folder.c_str(), nullptr);
      htmlPath = folder + L"\\factura.html";
      pdfPath = folder + L"\\factura.pdf";
      DeleteFileW(pdfPath.c_str());
      WriteTempHtml(htmlPath, request.html);

      auto environment =
          co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder + L"\\WebView2", CoreWebView2EnvironmentOptions());
      auto parent = CoreWebView2ControllerWindowReference::CreateFromWindowHandle(
          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner)));
      controller = co_await environment.CreateCoreWebView2ControllerAsync(parent);
      controller.IsVisible(false);
      auto webView = controller.CoreWebView2();

      NavigationWait navigation;
      navigation.Subscribe(webView);
      webView.Navigate(ToFileUrl(htmlPath));
      bool signalled = co_await resume_on_signal(navigation.Event(), kNavigationTimeout);
      co_await resume_foreground(uiThread);
      navigation.Unsubscribe();

      if (!signalled || !navigation.Succeeded()) {
        error = L"No se pudo cargar la factura para convertirla en PDF.";
      } else {
        auto settings = environment.CreatePrintSettings();
        settings.Orientation(CoreWebView2PrintOrientation::Portrait);
        settings.PageWidth(request.width);
        settings.PageHeight(request.height);
        settings.MarginTop(0.0);
        settings.MarginBottom(0.0);
        settings.MarginLeft(0.0);
        settings.MarginRight(0.0);
        settings.ScaleFactor(1.0);
        settings.ShouldPrintBackgrounds(true);
        settings.ShouldPrintHeaderAndFooter(false);
        if (!co_await webView.PrintToPdfAsync(pdfPath, settings)) error = L"WebView2 no pudo escribir el PDF.";
      }
    } catch (...) {
      error = L"No se pudo armar el PDF: " + CurrentExceptionMessage();
    }
    if (controller) {
      try {
        controller.Close();
      } catch (...) {
      }
      controller = CoreWebView2Controller();  // the last reference to the view and its browser
    }
  }

  if (error.empty()) {
    co_await resume_background();
    try {
      auto file = co_await StorageFile::GetFileFromPathAsync(pdfPath);
      auto buffer = co_await FileIO::ReadBufferAsync(file);
      base64 = CryptographicBuffer::EncodeToBase64String(buffer);
    } catch (...) {
      error = L"No se pudo armar el PDF: " + CurrentExceptionMessage();
    }
  }

  if (!htmlPath.empty()) DeleteFileW(htmlPath.c_str());
  if (!pdfPath.empty()) DeleteFileW(pdfPath.c_str());
  PdfConversionBusy.store(false);
  if (!error.empty()) {
    promise.Reject(error);
  } else {
    promise.Resolve(JSValue(to_string(base64)));
  }
}

}  // namespace

class HtmlToPdf {
 public:
  static void RegisterMembers(ModuleMembers<HtmlToPdf>& members) {
    members.Initializer(&HtmlToPdf::Initialize);
    members.PromiseMethod(L"convert", &HtmlToPdf::Convert);
  }

  void Initialize(const ReactContext& context) { context_ = context; }

  // On the thread React Native calls it on: the checks, then the conversion goes to the UI
  // thread.
  void Convert(std::wstring html, double width, double height, ReactPromise<JSValue> promise) {
    if (html.empty()) return promise.Reject(L"No hay HTML para convertir en PDF.");
    // Written so that a size that is not a number fails too.
    if (!(width > 0) || !(height > 0)) return promise.Reject(L"El tamaño de la hoja no es válido.");
    if (!context_ || !context_.UIDispatcher()) return promise.Reject(L"No se pudo armar el PDF: la app no tiene ventana.");
    context_.UIDispatcher()->Post(
        [context = context_, request = ConvertRequest{std::move(html), width, height}, promise]() mutable {
          ConvertAsync(context, std::move(request), promise);
        });
  }

 private:
  ReactContext context_;
};

static ModuleRegistrationOf<HtmlToPdf> HtmlToPdf_ModuleRegistration(L"HtmlToPdf");

}  // namespace quorvel
