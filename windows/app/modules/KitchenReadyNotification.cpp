// "KitchenReadyNotification": tells the staff that an order is ready with a Windows toast of up
// to three lines and an attribution, and tells JavaScript whether the till's window is in front.
// A click on the toast brings the window back; a click that starts the program anew carries the
// toast's launch tag to start-up.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/modules/KitchenReadyNotification.h"

#include "app/host/ModuleRegistry.h"
#include "platform/foundation.h"
#include "platform/notifications.h"
#include "platform/react.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel {

namespace {

const wchar_t* const KitchenReadyToastTag = L"quorvel-kitchen-ready";

// A toast stays in the action center for 30 minutes (in 100-ns units).
constexpr TimeSpan kToastLifetime{18'000'000'000};
// Windows counts toast text in UTF-16 code units.
constexpr size_t kMaxToastTextUnits = 500;
// Toasts whose clicks still reach this module; older ones fall back to a plain launch.
constexpr size_t kMaxKeptToasts = 10;

bool IsAcceptedToastUnit(uint32_t unit) {
  return unit == 0x09 || unit == 0x0A || unit == 0x0D || (unit >= 0x20 && unit <= 0xFFFD);
}
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Module text holds UTF-16 code units where wchar_t is 16 bits wide and one code point per
// wchar_t where it is 32 bits wide; the toast rules are written for code units.
std::u16string ToUtf16Units(std::wstring_view text) {
  std::u16string units;
  for (wchar_t c : text) {
    auto value = static_cast<uint32_t>(c);
    if constexpr (sizeof(wchar_t) > 2) {
      if (value > 0x10FFFF) {
        units.push_back(0xFFFF);  // not a character; dropped as U+FFFF is
        continue;
      }
      if (value >= 0x10000) {
        value -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        continue;
      }
    }
    units.push_back(static_cast<char16_t>(value));
  }
  return units;
}

std::wstring FromUtf16Units(const std::u16string& units) {
  std::wstring text;
  for (size_t i = 0; i < units.size(); ++i) {
    if constexpr (sizeof(wchar_t) > 2) {
      if (IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
        text.push_back(static_cast<wchar_t>(0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
        ++i;
        continue;
      }
    }
    text.push_back(static_cast<wchar_t>(units[i]));
  }
  return text;
}

}  // namespace

std::wstring SanitizeToastText(std::wstring_view text) {
  std::u16string accepted;
  bool cut = false;
  for (char16_t unit : ToUtf16Units(text)) {
    if (!IsAcceptedToastUnit(unit)) continue;
    if (accepted.size() == kMaxToastTextUnits) {
      cut = true;
      break;
    }
    accepted.push_back(unit);
  }
  if (!cut) return FromUtf16Units(accepted);
  if (!accepted.empty() && IsHighSurrogate(accepted.back())) accepted.pop_back();
  return FromUtf16Units(accepted) + L"\u2026";
}

namespace {

// The document is built node by node, so whatever the texts hold stays text.
void AppendToastText(const XmlDocument& document, const XmlElement& binding, std::wstring_view text,
                     const wchar_t* placement = nullptr) {
  std::wstring sanitized = SanitizeToastText(text);
  if (sanitized.empty()) return;
  XmlElement element = document.CreateElement(L"text");
  if (placement) element.SetAttribute(L"placement", placement);
  element.AppendChild(document.CreateTextNode(sanitized));
  binding.AppendChild(element);
}

XmlDocument BuildKitchenReadyToastXml(std::wstring_view first, std::wstring_view second, std::wstring_view third,
                                      std::wstring_view attribution) {
  XmlDocument document;
  XmlElement toast = document.CreateElement(L"toast");
  toast.SetAttribute(L"launch", KitchenReadyToastTag);
  document.AppendChild(toast);
  XmlElement visual = document.CreateElement(L"visual");
  toast.AppendChild(visual);
  XmlElement binding = document.CreateElement(L"binding");
  binding.SetAttribute(L"template", L"ToastGeneric");
  visual.AppendChild(binding);
  AppendToastText(document, binding, first);
  AppendToastText(document, binding, second);
  AppendToastText(document, binding, third);
  AppendToastText(document, binding, attribution, L"attribution");
  return document;
}

// The root owner of the instance's main window, or null when the module holds no context or the
// window is gone.
HWND GetInstanceRootWindow(const ReactContext& context) noexcept {
  if (!context) return nullptr;
  try {
    auto window = reinterpret_cast<HWND>(
        static_cast<uintptr_t>(ReactCoreInjection::GetTopLevelWindowId(context.Properties())));
    if (!window || !IsWindow(window)) return nullptr;
    HWND root = GetAncestor(window, GA_ROOTOWNER);
    return root ? root : window;
  } catch (...) {
    return nullptr;
  }
}

// On the thread Windows delivers the click on; only calls that any thread may make.
void OnToastActivated(HWND window) noexcept {
  if (!window || !IsWindow(window)) return;
  if (IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
  SetForegroundWindow(window);
}

}  // namespace

// React Native calls every method on one thread, so the notifier and the kept toasts need no lock.
class KitchenReadyNotification {
 public:
  static void RegisterMembers(ModuleMembers<KitchenReadyNotification>& members) {
    members.Initializer(&KitchenReadyNotification::Initialize);
    members.PromiseMethod(L"isAppInForeground", &KitchenReadyNotification::IsAppInForeground);
    members.PromiseMethod(L"show", &KitchenReadyNotification::Show);
  }

  void Initialize(const ReactContext& context) { context_ = context; }

  void IsAppInForeground(ReactPromise<bool> promise) {
    HWND foreground = GetForegroundWindow();
    if (!foreground) return promise.Resolve(false);
    DWORD processId = 0;
    GetWindowThreadProcessId(foreground, &processId);
    if (processId != GetCurrentProcessId()) return promise.Resolve(false);
    HWND root = GetAncestor(foreground, GA_ROOTOWNER);
    promise.Resolve(!IsIconic(root ? root : foreground));
  }

  void Show(std::wstring first, std::wstring second, std::wstring third, std::wstring attribution,
            ReactPromise<bool> promise) {
    try {
      ToastNotification toast(BuildKitchenReadyToastXml(first, second, third, attribution));
      FILETIME now;
      GetSystemTimePreciseAsFileTime(&now);
      toast.ExpirationTime(PropertyValue::CreateDateTime(DateTimeClock::from_file_time(now) + kToastLifetime));
      HWND window = GetInstanceRootWindow(context_);
      toast.Activated([window](const ToastNotification&, const std::shared_ptr<IInspectable>&) {
        OnToastActivated(window);
      });
      if (!notifier_) notifier_ = ToastNotificationManager::CreateToastNotifier();
      notifier_.Show(toast);
      keptToasts_.push_back(toast);
      while (keptToasts_.size() > kMaxKeptToasts) keptToasts_.pop_front();
      promise.Resolve(true);
    } catch (const hresult_error& error) {
      promise.Reject(std::wstring_view(error.message()));
    } catch (...) {
      promise.Reject("KitchenReadyNotification: Windows no acepto la notificacion");
    }
  }

 private:
  ReactContext context_;
  ToastNotifier notifier_;                     // created by the first "show" that gets that far
  std::deque<ToastNotification> keptToasts_;  // oldest first, at most kMaxKeptToasts
};

static ModuleRegistrationOf<KitchenReadyNotification> KitchenReadyNotification_ModuleRegistration(
    L"KitchenReadyNotification");

}  // namespace quorvel
