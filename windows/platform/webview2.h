#pragma once
// WebView2: a browser environment with its own user-data folder, a controller that hosts one
// view in a parent window, navigation with its completion event, and printing the page to a
// PDF file.
//
// Every object belongs to the thread that created its environment (a UI thread with a
// dispatcher queue): calls from any other thread raise RPC_E_WRONG_THREAD, and completions and
// events arrive on that thread. A view is hosted only in a window of that thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/async.h"
#include "platform/event.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace plat {

constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010E);

namespace detail {
struct StandinAccess;
struct WebViewState;
struct EnvironmentState;
struct PrintSettingsState;
}  // namespace detail

class CoreWebView2NavigationCompletedEventArgs {
 public:
  // False when the page could not be loaded (the view then shows its error page).
  bool IsSuccess() const { return isSuccess_; }

 private:
  friend struct detail::StandinAccess;
  explicit CoreWebView2NavigationCompletedEventArgs(bool isSuccess) : isSuccess_(isSuccess) {}
  bool isSuccess_;
};

enum class CoreWebView2PrintOrientation { Portrait = 0, Landscape = 1 };

// Page size and margins in inches. A setter given a value out of range raises E_INVALIDARG:
// sizes must be greater than 0, margins not negative, the scale within 0.1 to 2.0.
class CoreWebView2PrintSettings {
 public:
  CoreWebView2PrintSettings() = default;
  explicit operator bool() const { return state_ != nullptr; }

  CoreWebView2PrintOrientation Orientation() const;
  void Orientation(CoreWebView2PrintOrientation value) const;
  double ScaleFactor() const;
  void ScaleFactor(double value) const;
  double PageWidth() const;
  void PageWidth(double value) const;
  double PageHeight() const;
  void PageHeight(double value) const;
  double MarginTop() const;
  void MarginTop(double value) const;
  double MarginBottom() const;
  void MarginBottom(double value) const;
  double MarginLeft() const;
  void MarginLeft(double value) const;
  double MarginRight() const;
  void MarginRight(double value) const;
  bool ShouldPrintBackgrounds() const;
  void ShouldPrintBackgrounds(bool value) const;
  bool ShouldPrintHeaderAndFooter() const;
  void ShouldPrintHeaderAndFooter(bool value) const;

 private:
  friend struct detail::StandinAccess;
  explicit CoreWebView2PrintSettings(std::shared_ptr<detail::PrintSettingsState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PrintSettingsState> state_;
};

class CoreWebView2 {
 public:
  using NavigationCompletedHandler =
      std::function<void(const CoreWebView2& sender, const CoreWebView2NavigationCompletedEventArgs& args)>;

  CoreWebView2() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Starts loading the URI; NavigationCompleted follows once the page (or its error page) has
  // loaded. When the page navigates itself before it has loaded (script that sets or replaces
  // its location, a form it sends, a reload), NavigationCompleted follows for the navigation
  // that replaced this one, once the page it ends on has loaded, and tells whether that one
  // succeeded. A change of the address alone (history.pushState, a fragment) is no navigation.
  void Navigate(const hstring& uri) const;
  event_token NavigationCompleted(NavigationCompletedHandler handler) const;
  void NavigationCompleted(event_token token) const;

  // Prints the current page to a PDF file at that path, replacing it. Completes with false when
  // the page could not be printed or the file not written.
  IAsyncOperation<bool> PrintToPdfAsync(const hstring& resultFilePath, const CoreWebView2PrintSettings& settings) const;

 private:
  friend struct detail::StandinAccess;
  explicit CoreWebView2(std::shared_ptr<detail::WebViewState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WebViewState> state_;
};

class CoreWebView2Controller {
 public:
  CoreWebView2Controller() = default;
  explicit operator bool() const { return state_ != nullptr; }

  bool IsVisible() const;
  void IsVisible(bool value) const;
  plat::CoreWebView2 CoreWebView2() const;
  // Closes the view; afterwards every call on it or its controller raises an error. Closing
  // twice does nothing.
  void Close() const;

 private:
  friend struct detail::StandinAccess;
  explicit CoreWebView2Controller(std::shared_ptr<detail::WebViewState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WebViewState> state_;
};

class CoreWebView2ControllerWindowReference {
 public:
  static CoreWebView2ControllerWindowReference CreateFromWindowHandle(uint64_t windowHandle);

 private:
  friend class CoreWebView2Environment;
  uint64_t windowHandle_ = 0;
};

// Options of a new environment; a default-constructed one stands for "no options".
class CoreWebView2EnvironmentOptions {};

class CoreWebView2Environment {
 public:
  CoreWebView2Environment() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // An empty browser folder means the installed runtime. Fails when no runtime is installed or
  // its browser process cannot be started with that user-data folder.
  static IAsyncOperation<CoreWebView2Environment> CreateWithOptionsAsync(const hstring& browserExecutableFolder,
                                                                         const hstring& userDataFolder,
                                                                         const CoreWebView2EnvironmentOptions& options);

  // A new controller and its view in that parent window; fails when it is not a window.
  IAsyncOperation<CoreWebView2Controller> CreateCoreWebView2ControllerAsync(
      const CoreWebView2ControllerWindowReference& parentWindow) const;
  // Settings with the runtime's defaults.
  CoreWebView2PrintSettings CreatePrintSettings() const;

 private:
  friend struct detail::StandinAccess;
  explicit CoreWebView2Environment(std::shared_ptr<detail::EnvironmentState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EnvironmentState> state_;
};

}  // namespace plat
