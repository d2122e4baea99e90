// "WheelPan": mouse-wheel and touchpad-scroll input over chosen views, taken from the views and
// handed to JavaScript as "WheelPanChanged" so that it can pan their content itself. JavaScript
// attaches a view by its React tag and detaches it again; a destroyed view detaches itself.
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/fabric.h"
#include "platform/input.h"

using namespace plat;

namespace quorvel {

namespace {

// React tags are 32-bit; a larger number names no view (narrowed, it would name another one).
bool IsViewTag(int64_t tag) { return tag >= 1 && tag <= INT32_MAX; }

struct WheelAttachment {
  ComponentView view;
  event_token wheelToken;
  event_token destroyingToken;
};

// Owned by the module through a shared reference; posted UI work holds more, view handlers only
// weak ones, so a handler that fires after the module has gone does nothing.
struct WheelState {
  std::mutex mutex;  // guards the two fields below; never held while subscribing, revoking or emitting
  ReactContext context;
  std::map<int32_t, WheelAttachment> attachments;  // by React tag; one per tag, holding its view
};

ReactContext CopyContext(WheelState& state) {
  std::lock_guard lock(state.mutex);
  return state.context;
}

// Any thread. False when the tag was not attached.
bool DetachTag(WheelState& state, int32_t tag) noexcept {
  WheelAttachment attachment;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.attachments.find(tag);
    if (it == state.attachments.end()) return false;
    attachment = std::move(it->second);
    state.attachments.erase(it);
  }
  try {
    attachment.view.PointerWheelChanged(attachment.wheelToken);
    attachment.view.Destroying(attachment.destroyingToken);
  } catch (...) {
  }
  return true;
}

void DetachAll(WheelState& state) noexcept {
  std::vector<int32_t> tags;
  {
    std::lock_guard lock(state.mutex);
    for (auto& entry : state.attachments) tags.push_back(entry.first);
  }
  for (int32_t tag : tags) DetachTag(state, tag);
}

const char* DeviceName(PointerDeviceType type) {
  switch (type) {
    case PointerDeviceType::Touch: return "touch";
    case PointerDeviceType::Pen: return "pen";
    case PointerDeviceType::Mouse: return "mouse";
    case PointerDeviceType::Touchpad: return "touchpad";
  }
  return "other";
}

bool KeyDown(int virtualKey) { return GetKeyState(virtualKey) < 0; }

// UI thread: the wheel handler of an attached view.
void OnPointerWheelChanged(const std::weak_ptr<WheelState>& weak, int32_t tag, const ComponentView& sender,
                           const PointerRoutedEventArgs& args) noexcept {
  auto state = weak.lock();
  if (!state) return;
  try {
    if (!sender || sender.Tag() != tag) return;
    ReactContext context = CopyContext(*state);
    if (!context) return;
    PointerPoint point = args.GetCurrentPoint(tag);
    PointerPointProperties properties = point.Properties();
    int32_t delta = properties.MouseWheelDelta();
    if (delta == 0) return;
    VirtualKeyModifiers modifiers = args.KeyModifiers();
    bool ctrl = (modifiers & VirtualKeyModifiers::Control) != VirtualKeyModifiers::None || KeyDown(VK_CONTROL);
    bool shift = (modifiers & VirtualKeyModifiers::Shift) != VirtualKeyModifiers::None || KeyDown(VK_SHIFT);
    Point position = point.Position();
    args.Handled(true);

    JSValueObject payload;
    payload["tag"] = JSValue(tag);
    payload["delta"] = JSValue(delta);
    payload["horizontal"] = JSValue(properties.IsHorizontalMouseWheel());
    payload["ctrl"] = JSValue(ctrl);
    payload["shift"] = JSValue(shift);
    payload["x"] = JSValue(static_cast<double>(position.X));
    payload["y"] = JSValue(static_cast<double>(position.Y));
    payload["device"] = JSValue(DeviceName(args.Pointer().PointerDeviceType()));
    EmitDeviceEvent(context, "WheelPanChanged", JSValue(std::move(payload)));
  } catch (...) {
  }
}

// UI thread. Whether the view with the tag is now attached.
bool AttachOnUiThread(const std::shared_ptr<WheelState>& state, int32_t tag) noexcept {
  ReactContext context = CopyContext(*state);
  if (!context) return false;
  try {
    DetachTag(*state, tag);
    ComponentView view = CompositionUIService::ComponentFromReactTag(context, tag);
    if (!view) return false;
    std::weak_ptr<WheelState> weak = state;
    WheelAttachment attachment;
    attachment.view = view;
    attachment.wheelToken = view.PointerWheelChanged(
        [weak, tag](const ComponentView& sender, const PointerRoutedEventArgs& args) {
          OnPointerWheelChanged(weak, tag, sender, args);
        });
    attachment.destroyingToken = view.Destroying([weak, tag](const ComponentView&) {
      if (auto alive = weak.lock()) DetachTag(*alive, tag);
    });
    std::lock_guard lock(state->mutex);
    state->attachments[tag] = std::move(attachment);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

class WheelPan {
 public:
  static void RegisterMembers(ModuleMembers<WheelPan>& members) {
    members.Initializer(&WheelPan::Initialize);
    members.VoidMethod(L"addListener", &WheelPan::AddListener);
    members.VoidMethod(L"removeListeners", &WheelPan::RemoveListeners);
    members.PromiseMethod(L"attach", &WheelPan::Attach);
    members.VoidMethod(L"detach", &WheelPan::Detach);
  }

  // React Native destroys the module with its instance; handlers that fire later find no state.
  ~WheelPan() { DetachAll(*state_); }

  void Initialize(const ReactContext& context) {
    std::lock_guard lock(state_->mutex);
    state_->context = context;
  }

  void AddListener(std::string) {}
  void RemoveListeners(double) {}

  void Attach(int64_t tag, ReactPromise<bool> promise) {
    ReactContext context = CopyContext(*state_);
    if (!context || !IsViewTag(tag)) return promise.Resolve(false);
    ReactDispatcher ui = context.UIDispatcher();
    if (!ui) return promise.Resolve(false);
    auto tag32 = static_cast<int32_t>(tag);
    ui->Post([state = state_, tag32, promise] { promise.Resolve(AttachOnUiThread(state, tag32)); });
  }

  void Detach(int64_t tag) {
    if (!IsViewTag(tag)) return;
    auto tag32 = static_cast<int32_t>(tag);
    ReactContext context = CopyContext(*state_);
    if (ReactDispatcher ui = context ? context.UIDispatcher() : nullptr) {
      ui->Post([state = state_, tag32] { DetachTag(*state, tag32); });
      return;
    }
    DetachTag(*state_, tag32);
  }

 private:
  std::shared_ptr<WheelState> state_ = std::make_shared<WheelState>();
};

static ModuleRegistrationOf<WheelPan> WheelPan_ModuleRegistration(L"WheelPan");

}  // namespace quorvel
