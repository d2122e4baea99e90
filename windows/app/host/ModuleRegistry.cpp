#include "app/host/ModuleRegistry.h"

#include <array>
#include <cwchar>

#include "app/host/SplashVideoView.h"

namespace quorvel {

const ModuleRegistration* ModuleRegistrationHead = nullptr;

namespace {

// The order in which the modules register. The list is walked from its head, so React Native
// meets them in the reverse order: "TouchKeyboard" first, "KitchenReadyNotification" last.
constexpr std::array<const wchar_t*, 16> kRegistrationOrder = {
    L"KitchenReadyNotification", L"ImageFilePicker", L"FileSaver",     L"HtmlToPdf",
    L"AppUpdater",               L"DeviceCipher",    L"AppClose",      L"UiScale",
    L"WindowMode",               L"AppStartup",      L"NetworkState",  L"WindowsSpeech",
    L"LiveAudio",                L"AppProfile",      L"WheelPan",      L"TouchKeyboard",
};

// Names outside the table register after every known module, in the order they arrive.
int RegistrationRank(const wchar_t* name) {
  static int nextUnknown = static_cast<int>(kRegistrationOrder.size());
  for (size_t i = 0; i < kRegistrationOrder.size(); ++i)
    if (std::wcscmp(kRegistrationOrder[i], name) == 0) return static_cast<int>(i);
  return nextUnknown++;
}

}  // namespace

ModuleRegistration::ModuleRegistration(const wchar_t* moduleName) noexcept
    : moduleName_(moduleName), rank_(RegistrationRank(moduleName)) {
  // Static initialisation runs on one thread, so the list needs no lock. Records registered
  // later by rank stand nearer the head.
  const ModuleRegistration** link = &ModuleRegistrationHead;
  while (*link && (*link)->rank_ > rank_) link = &const_cast<ModuleRegistration*>(*link)->next_;
  next_ = *link;
  *link = this;
}

namespace detail {

void PromiseState::Reject(std::string_view message) {
  if (!reject) return;
  plat::JSValueObject error{{"code", plat::JSValue("EUNSPECIFIED")},
                            {"message", plat::JSValue(std::string(message))},
                            {"userInfo", plat::JSValue()}};
  reject(plat::JSValue(plat::JSValueArray{plat::JSValue(std::move(error))}));
}

PromiseState::~PromiseState() {
  if (TrySettle(Rejected)) Reject("Promise destroyed.");
}

}  // namespace detail

namespace {

// `payload` null: an event without one.
void EmitThroughDeviceEmitter(const plat::ReactContext& context, std::string_view eventName,
                              const plat::JSValue* payload) {
  if (!context) return;
  context.EmitJSEvent(kEventEmitter, eventName, [&](plat::IJSValueWriter& writer) {
    if (payload) plat::WriteValue(writer, *payload);
  });
}

}  // namespace

void EmitDeviceEvent(const plat::ReactContext& context, std::string_view eventName,
                     const std::optional<plat::JSValue>& payload) {
  EmitThroughDeviceEmitter(context, eventName, payload ? &*payload : nullptr);
}

void EmitDeviceEvent(const plat::ReactContext& context, std::string_view eventName, const plat::JSValue& payload) {
  EmitThroughDeviceEmitter(context, eventName, &payload);
}

void CompReactPackageProvider::CreatePackage(plat::IReactPackageBuilder& builder) noexcept {
  for (auto* record = ModuleRegistrationHead; record; record = record->Next())
    builder.AddTurboModule(record->ModuleName(), record->MakeModuleProvider());
  RegisterSplashVideoComponent(builder);
}

}  // namespace quorvel
