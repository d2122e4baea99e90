/*
 * Drives the WheelPan module through a test React instance, simulated wheel turns and, in one
 * test, a child process fed JSON lines. It checks which wheel turns reach JavaScript as
 * "WheelPanChanged" and which a view keeps for its own scrolling. The fixture mounts views with
 * known frames, so each expected x and y is the pointer position minus the attached view's origin.
 * Its helpers call a module method or turn the wheel and then run every queued task. That is
 * needed because attach and detach are posted to the UI dispatcher, and they resolve or act only
 * once that queue has run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/host/ModuleRegistryTesting.h"
#include "platform/fabric.h"
#include "platform/weak.h"
#include "platform/testing/async.h"
#include "platform/testing/fabric.h"
#include "platform/testing/input.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

// The module in a React instance whose UI thread is this test's thread. The screen holds a
// scroll view (tag 10) at (100, 50), 400 x 300 DIPs, with a panel inside it (tag 11) at (20, 10)
// of its content, and a second scroll view (tag 20) beside it.
struct WheelPanTest : ::testing::Test {
  pt::TestReactInstance react{{std::make_shared<CompReactPackageProvider>()}};

  void SetUp() override {
    pt::MountView({.tag = 10, .component = L"ScrollView", .frame = {100, 50, 400, 300}});
    pt::MountView({.tag = 11, .parentTag = 10, .frame = {20, 10, 200, 100}});
    pt::MountView({.tag = 20, .component = L"ScrollView", .frame = {600, 50, 300, 300}});
  }

  // Attach is posted to the UI dispatcher, so the promise stays pending until RunUntilIdle drains
  // the queue; a refused tag still resolves, with false, rather than rejecting.
  JSValue Attach(JSValue tag) {
    auto call = react.Js().Call("WheelPan", "attach", {tag});
    pt::RunUntilIdle();
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved);
    return call->outcome.value;
  }
  void Detach(JSValue tag) {
    react.Js().Call("WheelPan", "detach", {tag});
    pt::RunUntilIdle();
  }
  // The outcome records whether the routed event was marked handled, which view scrolled if any,
  // and which view the pointer was over.
  pt::WheelOutcome Wheel(pt::WheelInput input) {
    auto outcome = pt::TurnWheel(input);
    pt::RunUntilIdle();
    return outcome;
  }
  std::vector<JSValue> WheelEvents() { return react.Js().Payloads("WheelPanChanged"); }
};

// Builds the payload with the same eight keys the module sets; x and y are doubles because the
// module widens the pointer position to double before sending it.
JSValue Payload(int32_t tag, int32_t delta, bool horizontal, bool ctrl, bool shift, double x, double y,
                const char* device) {
  JSValueObject payload;
  payload["tag"] = JSValue(tag);
  payload["delta"] = JSValue(delta);
  payload["horizontal"] = JSValue(horizontal);
  payload["ctrl"] = JSValue(ctrl);
  payload["shift"] = JSValue(shift);
  payload["x"] = JSValue(x);
  payload["y"] = JSValue(y);
  payload["device"] = JSValue(device);
  return JSValue(std::move(payload));
}

}  // namespace

TEST_F(WheelPanTest, AnAttachedViewHandsItsWheelToJavaScriptInsteadOfScrolling) {
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));

  // Tag 10 starts at (100, 50), so the pointer at (350, 300) is reported as (250, 250); the
  // handler marks the event handled, so the scroll view's offset stays at zero.
  auto outcome = Wheel({.position = {350, 300}, .delta = -120});
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.scrolledTag, 0);
  EXPECT_EQ(pt::ScrollOffset(10), Point{});
  ASSERT_EQ(WheelEvents().size(), 1u);
  EXPECT_EQ(WheelEvents()[0], Payload(10, -120, false, false, false, 250.0, 250.0, "mouse"));

  // A view that is not attached keeps its own scrolling and reports nothing.
  outcome = Wheel({.position = {700, 100}, .delta = -120});
  EXPECT_FALSE(outcome.handled);
  EXPECT_EQ(outcome.scrolledTag, 20);
  EXPECT_EQ(pt::ScrollOffset(20), (Point{0, 48}));
  EXPECT_EQ(WheelEvents().size(), 1u);
}

TEST_F(WheelPanTest, TheWheelOverAnythingInsideAnAttachedViewIsReportedRelativeToThatView) {
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));
  // (125.5, 62.25) lies over panel 11, which sits at (120, 60) on screen; the event still reaches
  // the handler on tag 10, and its position is taken relative to tag 10 itself: 125.5 - 100 = 25.5
  // and 62.25 - 50 = 12.25.
  auto outcome = Wheel({.position = {125.5f, 62.25f}, .delta = 240});
  EXPECT_EQ(outcome.targetTag, 11);
  EXPECT_TRUE(outcome.handled);
  ASSERT_EQ(WheelEvents().size(), 1u);
  EXPECT_EQ(WheelEvents()[0], Payload(10, 240, false, false, false, 25.5, 12.25, "mouse"));
}

TEST_F(WheelPanTest, DeviceAndDirectionComeFromThePointer) {
  // A value outside the four named device types, here 7, falls past the switch in DeviceName and
  // is reported as "other"; a delta of 37, not a multiple of 120, is passed on as it is.
  struct Case {
    PointerDeviceType device;
    bool horizontal;
    const char* name;
  } cases[] = {
      {PointerDeviceType::Touch, false, "touch"},
      {PointerDeviceType::Pen, false, "pen"},
      {PointerDeviceType::Mouse, true, "mouse"},
      {PointerDeviceType::Touchpad, true, "touchpad"},  // a horizontal two-finger scroll
      {static_cast<PointerDeviceType>(7), false, "other"},
  };
  EXPECT_EQ(Attach(JSValue(20)), JSValue(true));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = WheelEvents().size();
    // (610, 60) over tag 20, whose origin is (600, 50), gives (10, 10) in every case.
    EXPECT_TRUE(Wheel({.position = {610, 60}, .delta = 37, .horizontal = c.horizontal, .device = c.device}).handled);
    ASSERT_EQ(WheelEvents().size(), before + 1);
    EXPECT_EQ(WheelEvents().back(), Payload(20, 37, c.horizontal, false, false, 10.0, 10.0, c.name));
  }
}

TEST_F(WheelPanTest, CtrlAndShiftComeFromTheEventOrFromTheKeysHeldDown) {
  // Each flag is true when the event's modifiers carry it or GetKeyState reports the key held, so
  // a key missing from the event still counts; Alt alone (Menu) sets neither.
  struct Case {
    const char* name;
    VirtualKeyModifiers modifiers;
    bool ctrlKeyDown, shiftKeyDown;
    bool ctrl, shift;
  } cases[] = {
      {"neither", VirtualKeyModifiers::None, false, false, false, false},
      {"ctrl in the event", VirtualKeyModifiers::Control, false, false, true, false},
      {"shift in the event", VirtualKeyModifiers::Shift, false, false, false, true},
      {"shift held, not in the event", VirtualKeyModifiers::None, false, true, false, true},
      {"ctrl held, not in the event", VirtualKeyModifiers::None, true, false, true, false},
      {"both", VirtualKeyModifiers::Control | VirtualKeyModifiers::Shift, true, true, true, true},
      {"alt only", VirtualKeyModifiers::Menu, false, false, false, false},
  };
  EXPECT_EQ(Attach(JSValue(20)), JSValue(true));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are set before every turn because the handler reads them during the turn; setting
    // both each time clears what the previous case held.
    pt::SetKeyDown(VK_CONTROL, c.ctrlKeyDown);
    pt::SetKeyDown(VK_SHIFT, c.shiftKeyDown);
    Wheel({.position = {610, 60}, .modifiers = c.modifiers});
    ASSERT_FALSE(WheelEvents().empty());
    EXPECT_EQ(WheelEvents().back()["ctrl"], JSValue(c.ctrl));
    EXPECT_EQ(WheelEvents().back()["shift"], JSValue(c.shift));
  }
}

TEST_F(WheelPanTest, AZeroDeltaIsLeftToTheView) {
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));
  // The handler returns before marking the event handled when the delta is zero, so the scroll
  // view takes the event and scrolls itself, and nothing is emitted.
  auto outcome = Wheel({.position = {350, 300}, .delta = 0, .device = PointerDeviceType::Touchpad});
  EXPECT_FALSE(outcome.handled);
  EXPECT_EQ(outcome.scrolledTag, 10);
  EXPECT_TRUE(WheelEvents().empty());
}

TEST_F(WheelPanTest, AttachingTwiceKeepsOneSubscription) {
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));
  // Attaching first detaches the tag, revoking the earlier handlers, so the second attach replaces
  // the subscription instead of adding one, and a single turn yields a single event.
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));
  Wheel({.position = {350, 300}});
  EXPECT_EQ(WheelEvents().size(), 1u);
  // One detach is enough to undo both.
  Detach(JSValue(10));
  EXPECT_FALSE(Wheel({.position = {350, 300}}).handled);
  EXPECT_EQ(WheelEvents().size(), 1u);
}

TEST_F(WheelPanTest, TagsThatNameNoViewAreRefused) {
  // 0 and -5 fail the tag range check, 99 has no view for ComponentFromReactTag to return, and
  // 4294967306 is beyond 32 bits; each resolves false rather than rejecting.
  struct Case {
    const char* name;
    JSValue tag;
  } cases[] = {
      {"zero", JSValue(0)},
      {"negative", JSValue(-5)},
      {"no such view", JSValue(99)},
      {"beyond 32 bits (it would narrow to 10)", JSValue(int64_t{4294967306})},
      {"not a number", JSValue("ten")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Attach(c.tag), JSValue(false));
  }
  EXPECT_FALSE(Wheel({.position = {350, 300}}).handled);
  EXPECT_TRUE(WheelEvents().empty());

  // Detaching such tags does nothing to an attachment.
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));
  // Detach applies the same range check before narrowing, so these calls return at once and the
  // attachment of tag 10 survives them.
  Detach(JSValue(0));
  Detach(JSValue(int64_t{4294967306}));
  EXPECT_TRUE(Wheel({.position = {350, 300}}).handled);
}

TEST_F(WheelPanTest, ADestroyedViewDetachesItself) {
  EXPECT_EQ(Attach(JSValue(20)), JSValue(true));
  // A weak reference, so holding it does not keep the view alive; it expires only once the
  // module's map entry, which holds the view, is gone.
  auto view = make_weak(CompositionUIService::ComponentFromReactTag(react.Js().Context(), 20));
  // Unmounting raises the view's Destroying event, whose handler detaches the tag, erasing the
  // entry and revoking both handlers.
  pt::UnmountView(20);
  pt::RunUntilIdle();
  EXPECT_FALSE(view.get()) << "the module let go of the view once it was destroyed";
  // DetachTag finds no entry and returns false without touching any view.
  Detach(JSValue(20));  // nothing left to detach

  // A new view under the same tag is not attached.
  pt::MountView({.tag = 20, .component = L"ScrollView", .frame = {600, 50, 300, 300}});
  // The erased entry is not restored for a new view under the same tag, so that view scrolls
  // itself.
  auto outcome = Wheel({.position = {700, 100}});
  EXPECT_FALSE(outcome.handled);
  EXPECT_EQ(outcome.scrolledTag, 20);
  EXPECT_TRUE(WheelEvents().empty());
}

TEST_F(WheelPanTest, WithoutAUiDispatcherAttachIsRefusedAndDetachWorksInPlace) {
  EXPECT_EQ(Attach(JSValue(10)), JSValue(true));
  // With the UI dispatcher replaced by an empty one, Attach resolves false without posting, and
  // Detach runs DetachTag on the calling thread, where any exception from revoking the handlers is
  // caught.
  react.Host().InstanceSettings().Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcher());

  EXPECT_EQ(Attach(JSValue(20)), JSValue(false));
  // Detaching now runs on the JavaScript thread, which may not touch the view; the module lets
  // the view go without raising anything.
  Detach(JSValue(10));
  // Tag 20 was never attached, so this turn over it stays unhandled and no payload appears.
  EXPECT_FALSE(Wheel({.position = {700, 100}}).handled);
  EXPECT_TRUE(WheelEvents().empty());
}

TEST(WheelPanWithoutContext, AttachResolvesFalseBeforeTheInitializerHasRun) {
  // A module whose initializer never ran has no context, so attach resolves false at once; the
  // resolution arrives wrapped in a one-element array.
  UninitializedModule module(L"WheelPan");
  ASSERT_TRUE(module.object);
  std::vector<JSValue> resolved;
  module.methods.at("attach")({JSValue(10)}, [&](const JSValue& out) { resolved.push_back(out); }, nullptr);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], JSValue(JSValueArray{JSValue(false)}));
  // Without a context, detach calls DetachTag in place, which finds no tag 10 and returns.
  module.methods.at("detach")({JSValue(10)}, nullptr, nullptr);  // nothing to do, and no harm
}

TEST(WheelPanProcess, AWheelTurnOverAnAttachedViewReachesJavaScript) {
  pt::TemporaryAppData data;  // the child's XDG_DATA_HOME: settings of its own
  // The child keeps its settings under this XDG_DATA_HOME, so it starts from an empty folder of
  // its own.
  pt::ChildProcess quorvel("Quorvel", {}, {"XDG_DATA_HOME=" + data.Root().string()});
  quorvel.WriteLine(
      R"({"id":1,"sim":"mountView","tag":10,"component":"ScrollView","x":100,"y":50,"width":400,"height":300})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":2,"module":"WheelPan","method":"attach","args":[10]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"resolve":true})");
  // (150, 100) minus the view's origin (100, 50) gives the reported (50, 50); shift comes from the
  // simulated event.
  quorvel.WriteLine(R"({"id":3,"sim":"wheel","x":150,"y":100,"delta":-120,"device":"touchpad","shift":true})");
  // The simulator rejects this device name, so the line produces an error answer and no wheel
  // turn.
  quorvel.WriteLine(R"({"id":4,"sim":"wheel","x":150,"y":100,"device":"stylus"})");
  // Ctrl held on the keyboard; the view laid out again further right, then removed.
  quorvel.WriteLine(R"({"id":5,"sim":"key","key":"ctrl","down":true})");
  // After the move the view spans x 600 to 1000, so the turn at (150, 100) is over no attached
  // view and yields no event, while the turn at (650, 60) yields (50, 10) with ctrl true from the
  // key held down.
  quorvel.WriteLine(R"({"id":6,"sim":"layoutView","tag":10,"x":600,"y":50,"width":400,"height":300})");
  quorvel.WriteLine(R"({"id":7,"sim":"wheel","x":150,"y":100})");
  quorvel.WriteLine(R"({"id":8,"sim":"wheel","x":650,"y":60})");
  quorvel.WriteLine(R"({"id":9,"sim":"unmountView","tag":10})");
  // The view detached itself when it was unmounted, so this turn yields only its "ok".
  quorvel.WriteLine(R"({"id":10,"sim":"wheel","x":650,"y":60})");
  quorvel.CloseInput();
  // Events travel apart from answers, so the rest is checked in any order.
  std::multiset<std::string> rest;
  while (auto line = quorvel.ReadLine()) rest.insert(*line);
  // Exactly two events are expected, one from the first turn and one from the turn over the moved
  // view.
  EXPECT_EQ(rest, (std::multiset<std::string>{
                      R"({"id":3,"sim":"ok"})", R"({"error":"\"device\" must be \"mouse\", \"touchpad\", \"touch\" or \"pen\"","id":4})",
                      R"({"event":"WheelPanChanged","payload":{"ctrl":false,"delta":-120,"device":"touchpad",)"
                      R"("horizontal":false,"shift":true,"tag":10,"x":50.0,"y":50.0}})",
                      R"({"id":5,"sim":"ok"})", R"({"id":6,"sim":"ok"})", R"({"id":7,"sim":"ok"})",
                      R"({"id":8,"sim":"ok"})", R"({"id":9,"sim":"ok"})", R"({"id":10,"sim":"ok"})",
                      R"({"event":"WheelPanChanged","payload":{"ctrl":true,"delta":120,"device":"mouse",)"
                      R"("horizontal":false,"shift":false,"tag":10,"x":50.0,"y":10.0}})"}));
  EXPECT_EQ(quorvel.Wait(), 0);
}
