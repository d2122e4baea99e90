// The executable's start-up and its shutdown chain, on the main thread.
// - Start-up: COM apartment, the hand-over to a copy already running (and of a toast's launch),
//   DPI awareness, dispatcher queue, React host and its settings (UI dispatcher, compositor, the
//   two community providers activated by class name, then CompReactPackageProvider, bundle
//   "file://<exe folder>\Bundle\" + "index.windows", developer features off), the main window
//   (titled "Quorvel", placed on its display's work area) shown, its handle stored as the
//   top-level window id, the instance loading (not awaited), the view host attached, then the
//   event loop.
// - Shutdown: when the window is destroyed the instance unloads; once it has, the UI dispatcher
//   is told to quit the loop, and the window, the queue and the compositor are closed. Shutting
//   the queue down runs the UI work still queued (a module's post, a continuation, a scale
//   refresh) after the window and the instance have gone.
// - If the unload fails, cannot be started, or has not completed 30 s later, the loop is told to
//   quit anyway, so a process whose window is gone always ends with exit code 0.
#include "app/host/Startup.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>

#include "app/host/Activation.h"
#include "app/host/AppClose.h"
#include "app/host/ModuleRegistry.h"
#include "app/host/SingleInstance.h"
#include "app/host/TitleBarIcon.h"
#include "app/host/UiScale.h"
#include "app/host/WindowMode.h"
#include "platform/appmodel.h"
#include "platform/async.h"
#include "platform/dispatch.h"

using namespace plat;

namespace quorvel {

namespace {

constexpr const wchar_t* kKitchenReadyTag = L"quorvel-kitchen-ready";

// How long the shutdown chain waits for the instance to unload before it ends the event loop
// anyway: a process whose window is gone must not linger, yet a slow unload (JavaScript or a
// community package flushing its storage) must be let finish.
constexpr auto kUnloadGrace = std::chrono::seconds(30);

// Set once the quit has been queued, so the loop is told to quit only once.
std::atomic<bool> gQuitQueued{false};

void QuitMessageLoop() { PostQuitMessage(0); }

void QueueQuit(const ReactNativeHost& host) noexcept {
  try {
    if (gQuitQueued.exchange(true)) return;
    auto value = host.InstanceSettings().Properties().Get(ReactDispatcherHelper::UIDispatcherProperty());
    if (auto* dispatcher = std::any_cast<ReactDispatcher>(&value); dispatcher && *dispatcher)
      (*dispatcher)->Post(&QuitMessageLoop);
  } catch (...) {
  }
}

fire_and_forget QuitWhenUnloadHangs(ReactNativeHost host) {
  co_await resume_after(kUnloadGrace);
  QueueQuit(host);
}

}  // namespace

void PlaceMainWindow(const AppWindow& appWindow) {
  RectInt32 area = DisplayArea::GetFromWindowId(appWindow.Id(), DisplayAreaFallback::Nearest).WorkArea();
  int32_t h = area.Height * 6 / 7;
  int32_t w = h * 16 / 9;
  w = std::min(w, area.Width * 4 / 5);
  w = std::max(w, 900);
  w = std::min(w, area.Width);
  h = std::max(h, 620);
  h = std::min(h, area.Height);
  appWindow.MoveAndResize({area.X + (area.Width - w) / 2, area.Y + (area.Height - h) / 2, w, h});
}

void AddCommunityPackageProviders(std::vector<std::shared_ptr<IReactPackageProvider>>& providers) {
  for (const wchar_t* classId : {L"ReactNativeAsyncStorage.ReactPackageProvider", L"RNSVG.ReactPackageProvider"}) {
    auto provider = std::dynamic_pointer_cast<IReactPackageProvider>(ActivateInstance(classId));
    if (!provider) throw hresult_error(static_cast<HRESULT>(0x80004002), L"No such interface supported");
    providers.push_back(std::move(provider));
  }
}

bool IsKitchenReadyActivation() noexcept {
  if (const wchar_t* commandLine = GetCommandLineW(); commandLine && std::wcsstr(commandLine, kKitchenReadyTag))
    return true;
  try {
    auto args = AppInstance::GetActivatedEventArgs();
    if (!args) return false;
    if (args->Kind() == ActivationKind::ToastNotification) return true;
    if (auto launch = std::dynamic_pointer_cast<ILaunchActivatedEventArgs>(args))
      return launch->Arguments().find(kKitchenReadyTag) != std::wstring::npos;
  } catch (...) {
  }
  return false;
}

BOOL FindRunningInstanceWindow(HWND window, LPARAM param) {
  auto& search = *reinterpret_cast<RunningInstanceSearch*>(param);
  if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) ||
      (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW))
    return TRUE;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId == 0 || processId == search.processId) return TRUE;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return TRUE;
  wchar_t path[1040] = {};
  DWORD size = 1040;
  BOOL read = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!read) return TRUE;
  std::wstring_view a(path), b(search.imagePath);
  bool same = a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
                return std::towlower(x) == std::towlower(y);
              });
  if (!same) return TRUE;
  search.found = window;
  return FALSE;
}

bool RedirectToastToRunningInstance() noexcept {
  RunningInstanceSearch search;
  search.processId = GetCurrentProcessId();
  DWORD size = 1040;
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, search.imagePath, &size)) return false;
  EnumWindows(&FindRunningInstanceWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (IsWindow(search.found)) {
    if (IsIconic(search.found)) ShowWindowAsync(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
  }
  return true;
}

void OnMainWindowDestroying(const ReactNativeHost& host) noexcept {
  try {
    auto unloading = host.UnloadInstance();
    unloading.Completed([host](const IAsyncAction&, AsyncStatus) { OnInstanceUnloaded(host); });
  } catch (...) {
    QueueQuit(host);
    return;
  }
  QuitWhenUnloadHangs(host);
}

void OnInstanceUnloaded(const ReactNativeHost& host) noexcept { QueueQuit(host); }

}  // namespace quorvel

int WinMain(HINSTANCE, HINSTANCE, char*, int) {
  using namespace quorvel;

  check_hresult(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (RedirectToRunningInstance()) return 0;
  if (IsKitchenReadyActivation() && RedirectToastToRunningInstance()) return 0;
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  wchar_t exeFolder[260] = {};
  GetModuleFileNameW(nullptr, exeFolder, 260);
  PathCchRemoveFileSpec(exeFolder, 260);

  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  ReactNativeHost host;
  auto settings = host.InstanceSettings();
  settings.Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcherHelper::UIThreadDispatcher());

  Compositor compositor;
  CompositionUIService::SetCompositor(settings, compositor);

  AddCommunityPackageProviders(settings.PackageProviders());
  settings.PackageProviders().push_back(std::make_shared<CompReactPackageProvider>());

  settings.BundleRootPath(L"file://" + std::wstring(exeFolder) + L"\\Bundle\\");
  settings.JavaScriptBundleFile(L"index.windows");
  settings.UseFastRefresh(false);
  settings.UseDirectDebugger(false);
  settings.UseDeveloperSupport(false);

  auto reactWindow = ReactNativeWindow::CreateFromCompositor(compositor);
  auto appWindow = reactWindow.AppWindow();
  appWindow.Title(L"Quorvel");
  PlaceMainWindow(appWindow);
  SetTitleBarIconWindow(appWindow);
  PrepareWindowMode(appWindow);
  WatchAppWindowClosing(appWindow);
  BringToFrontOnRelaunch(appWindow);

  ReactViewOptions viewOptions;
  viewOptions.ComponentName(L"Quorvel");
  appWindow.Show();

  HWND hwnd = GetWindowFromWindowId(appWindow.Id());
  ReactCoreInjection::SetTopLevelWindowId(settings.Properties(), reinterpret_cast<uintptr_t>(hwnd));

  host.ReloadInstance();  // not awaited: the window is up before the bundle runs
  reactWindow.ReactNativeIsland().ViewHost(ReactCoreInjection::MakeViewHost(host, viewOptions));
  WatchScaleChanges(reactWindow);
  WatchTitleBarIconScale(reactWindow);

  appWindow.Destroying([host](const AppWindow&, const AppWindowDestroyingEventArgs&) { OnMainWindowDestroying(host); });

  controller.DispatcherQueue().RunEventLoop();

  appWindow.Destroy();
  controller.ShutdownQueue();
  compositor.Close();
  return 0;
}
