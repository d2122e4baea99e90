/*
 * Tests the Fabric view layer through a test React instance whose "Probe" component writes each
 * step it reaches (props factory, props set, initializer, visual, layout change, destroying) into
 * a shared log. Each test mounts, relays out, unmounts or scrolls views by tag with the testing
 * helpers. It then compares the whole log or the routed-event outcome against the expected order
 * and looks views up again by tag.
 */
#include "platform/fabric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/async.h"
#include "platform/testing/fabric.h"
#include "platform/testing/react.h"
#include "platform/text.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// A package that adds one view component, "Probe", whose every step is written down.
struct ProbeLog {
  // Compared whole in the tests, so every handler that runs must append exactly one entry in the
  // order it ran.
  std::vector<std::string> steps;
  std::thread::id initializerThread;
};

class ProbeProps : public IComponentProps {
 public:
  // The log is held by reference and must outlive every props object the factory hands out.
  explicit ProbeProps(ProbeLog& log) : log_(log) {}
  void SetProp(uint32_t, std::wstring_view name, const JSValue& value) override {
    // The test passes JSValue(2) for "speed" and expects "prop speed=2", so AsString renders that
    // number as "2".
    log_.steps.push_back("prop " + plat::to_string(name) + "=" + value.AsString());
  }

 private:
  ProbeLog& log_;
};

struct ProbePackage : IReactPackageProvider {
  explicit ProbePackage(ProbeLog& log) : log_(log) {}
  void CreatePackage(IReactPackageBuilder& builder) override {
    // Each lambda copies this pointer, so the handlers reach the log without capturing the package
    // object itself.
    ProbeLog* log = &log_;
    builder.AddViewComponent(L"Probe", [log](IReactViewComponentBuilder& component) {
      component.SetCreateProps([log](const ViewProps&, const std::shared_ptr<IComponentProps>&) {
        log->steps.push_back("props");
        // A fresh props object per view; the incoming props argument is ignored.
        return std::shared_ptr<IComponentProps>(std::make_shared<ProbeProps>(*log));
      });
      // A reference dynamic_cast throws std::bad_cast if the builder lacks the composition form.
      auto& composition = dynamic_cast<IReactCompositionViewComponentBuilder&>(component);
      composition.SetViewComponentViewInitializer([log](const ComponentView& view) {
        log->steps.push_back("initializer " + std::to_string(view.Tag()));
        log->initializerThread = std::this_thread::get_id();
        // Subscribing inside the initializer catches the first layout, which is why "layout 640"
        // follows "visual".
        view.LayoutMetricsChanged([log](const ComponentView&, const LayoutMetricsChangedArgs& args) {
          log->steps.push_back("layout " + std::to_string(static_cast<int>(args.NewLayoutMetrics().Frame.Width)));
        });
        view.Destroying([log](const ComponentView& sender) {
          log->steps.push_back("destroying " + std::to_string(sender.Tag()));
        });
      });
      composition.SetCreateVisualHandler([log](const ComponentView&) {
        log->steps.push_back("visual");
        return IVisual();
      });
    });
  }
  ProbeLog& log_;
};

struct FabricTest : ::testing::Test {
  ProbeLog log;
  // Declared after log, so the log is built before the instance and destroyed after it and its
  // views.
  pt::TestReactInstance react{{std::make_shared<ProbePackage>(log)}};
};

}  // namespace

TEST_F(FabricTest, AViewIsMadeInitializedGivenItsVisualMountedAndLaidOut) {
  pt::MountView({.tag = 3, .component = L"Probe", .frame = {0, 0, 640, 480}, .props = {{"speed", JSValue(2)}}});
  EXPECT_EQ(log.steps, (std::vector<std::string>{"props", "prop speed=2", "initializer 3", "visual", "layout 640"}));
  auto view = CompositionUIService::ComponentFromReactTag(react.Js().Context(), 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view.Tag(), 3);
  EXPECT_EQ(view.LayoutMetrics(), (LayoutMetrics{{0, 0, 640, 480}, 1}));

  // Equal metrics raise no LayoutMetricsChanged, so the last entry after the next call is the 320
  // change.
  pt::SetViewLayout(3, {0, 0, 640, 480}, 1);  // the same layout raises nothing
  pt::SetViewLayout(3, {0, 0, 320, 480}, 1);
  EXPECT_EQ(log.steps.back(), "layout 320");
}

TEST_F(FabricTest, UnmountingDestroysTheViewsInsideFirstAndForgetsTheirTags) {
  pt::MountView({.tag = 1, .component = L"Probe", .frame = {0, 0, 100, 100}});
  pt::MountView({.tag = 2, .component = L"Probe", .parentTag = 1, .frame = {0, 0, 50, 50}});
  pt::MountView({.tag = 3, .component = L"Probe", .parentTag = 2, .frame = {0, 0, 10, 10}});
  log.steps.clear();
  pt::UnmountView(1);
  // Views inside are destroyed before their parents: 3, then 2, then 1.
  EXPECT_EQ(log.steps, (std::vector<std::string>{"destroying 3", "destroying 2", "destroying 1"}));
  for (int64_t tag : {1, 2, 3}) EXPECT_FALSE(CompositionUIService::ComponentFromReactTag(react.Js().Context(), tag));
  // The tag is forgotten, so unmounting it again throws.
  EXPECT_THROW(pt::UnmountView(1), std::invalid_argument);
}

TEST_F(FabricTest, MountingRefusesWhatReactNativeWouldNotMake) {
  pt::MountView({.tag = 1, .frame = {0, 0, 10, 10}});
  EXPECT_THROW(pt::MountView({.tag = 1}), std::invalid_argument);                      // tag in use
  EXPECT_THROW(pt::MountView({.tag = 0}), std::invalid_argument);                      // no tag
  EXPECT_THROW(pt::MountView({.tag = 2, .parentTag = 9}), std::invalid_argument);      // no parent
  EXPECT_THROW(pt::MountView({.tag = 2, .component = L"Nope"}), std::invalid_argument);  // no component
  EXPECT_FALSE(CompositionUIService::ComponentFromReactTag(react.Js().Context(), 2));
}

TEST_F(FabricTest, TheWheelGoesInnermostFirstUntilHandledAndOtherwiseScrolls) {
  pt::MountView({.tag = 1, .component = L"ScrollView", .frame = {0, 0, 500, 500}});
  pt::MountView({.tag = 2, .parentTag = 1, .frame = {100, 100, 200, 200}});
  // Frames are in parent coordinates, so view 3 covers (150,150) to (170,170) in the root, and
  // (155,156) lands in it and lies at (55,56) relative to view 2.
  pt::MountView({.tag = 3, .parentTag = 2, .frame = {50, 50, 20, 20}});
  auto context = react.Js().Context();
  std::vector<int32_t> heard;
  bool handleAt2 = true;
  int32_t delta = -120;
  for (int64_t tag : {1, 2, 3}) {
    CompositionUIService::ComponentFromReactTag(context, tag)
        .PointerWheelChanged([&, tag](const ComponentView& sender, const PointerRoutedEventArgs& args) {
          EXPECT_EQ(sender.Tag(), tag);
          heard.push_back(static_cast<int32_t>(tag));
          auto point = args.GetCurrentPoint(static_cast<int32_t>(tag));
          EXPECT_EQ(point.Properties().MouseWheelDelta(), delta);
          if (tag == 2) {
            EXPECT_EQ(point.Position(), (Point{55, 56}));
            if (handleAt2) args.Handled(true);
          }
        });
  }
  auto outcome = pt::TurnWheel({.position = {155, 156}, .delta = -120});
  EXPECT_EQ(outcome.targetTag, 3);
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(heard, (std::vector<int32_t>{3, 2}));

  handleAt2 = false;
  heard.clear();
  outcome = pt::TurnWheel({.position = {155, 156}, .delta = -120});
  EXPECT_EQ(heard, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_FALSE(outcome.handled);
  EXPECT_EQ(outcome.scrolledTag, 1);
  // One -120 notch that nobody handled scrolled view 1 by 48 DIPs.
  EXPECT_EQ(pt::ScrollOffset(1), (Point{0, 48}));

  // The content moved up with the scroll: the same point now lies 48 DIPs lower in it.
  heard.clear();
  outcome = pt::TurnWheel({.position = {155, 156 - 48}, .delta = -120});
  EXPECT_EQ(outcome.targetTag, 3);
  // delta is set before the turn because view 1's handler checks the delta against it. At
  // (400,400) only view 1 lies under the pointer.
  delta = 1200;
  pt::TurnWheel({.position = {400, 400}, .delta = delta});  // back past the start stops there
  EXPECT_EQ(pt::ScrollOffset(1), (Point{0, 0}));
}

TEST_F(FabricTest, ControlsCalledOffTheUiThreadRunOnIt) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    pt::MountView({.tag = 7, .component = L"Probe", .frame = {0, 0, 10, 10}});
    done = true;
  });
  while (!done) pt::RunUntilIdle();
  other.join();
  EXPECT_EQ(log.initializerThread, std::this_thread::get_id());
}

TEST(FabricUnload, UnloadingTheInstanceDestroysItsViews) {
  ProbeLog log;
  {
    pt::TestReactInstance react{{std::make_shared<ProbePackage>(log)}};
    pt::MountView({.tag = 4, .component = L"Probe", .frame = {0, 0, 10, 10}});
  }
  EXPECT_EQ(log.steps.back(), "destroying 4");
  // With no instance left, mounting throws std::logic_error.
  EXPECT_THROW(pt::MountView({.tag = 5}), std::logic_error);
}
