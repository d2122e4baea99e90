/*
 * Tests the SplashVideoView component from package registration to teardown, driving playback with
 * a manual clock so each step delivers a known number of frames. The fixture writes a 90-frame
 * 1280 x 720 video into a per-process install folder and starts a React instance whose compositor
 * the views draw with. Each test mounts views by tag, advances time or presents frames, and checks
 * what the visual shows and which media players and graphics objects are still alive. Later cases
 * in a loop rely on the earlier view being unmounted and its work drained first.
 */
#include "app/host/SplashVideoView.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/testing/async.h"
#include "platform/testing/composition.h"
#include "platform/testing/fabric.h"
#include "platform/testing/media.h"
#include "platform/testing/package.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;
namespace fs = std::filesystem;

namespace {

// A little over 1/30 s, so that n of them always reach the n-th frame after the first and never
// the next one.
constexpr TimeSpan kFrame{333'334};

// A package installed in a folder of its own with the splash video in Assets (1280 x 720 at
// 30 frames per second, 90 frames), a React instance whose UI thread is this test's thread, and
// the manual clock.
struct SplashVideoTest : ::testing::Test {
  pt::ManualClock clock;
  // The process id keeps concurrent test runs from sharing a folder.
  fs::path installed = fs::temp_directory_path() / ("quorvel-splash-" + std::to_string(getpid()));
  fs::path video = installed / "Assets" / "restaurant_00.mp4";
  // Optional so that a test can unload the instance mid-test and the destructor can end it before
  // deleting the folder.
  std::optional<pt::TestReactInstance> react;

  SplashVideoTest() {
    fs::create_directories(installed / "Assets");
    pt::WriteVideoFile(video, {30, {{1280, 720, 90}}});
    pt::SetPackageIdentity(L"Quorvel");
    pt::SetPackageInstalledFolder(installed);
    react.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<CompReactPackageProvider>()});
    // CreateVisual reads the compositor from these settings; without it every mounted view gets an
    // empty visual.
    CompositionUIService::SetCompositor(react->Host().InstanceSettings(), Compositor());
  }
  ~SplashVideoTest() override {
    // The instance goes before the folder holding the video it plays from.
    react.reset();
    fs::remove_all(installed);
  }

  // A splash view of `width` x `height` DIPs at the point scale factor.
  IVisual Mount(int32_t tag, float width = 800, float height = 450, float scale = 1.5f) {
    pt::MountView({.tag = tag, .component = L"SplashVideoView", .frame = {0, 0, width, height}, .pointScaleFactor = scale});
    return pt::ViewVisual(tag);
  }
  // Time passes by whole frames; the first frame comes as playback starts.
  void Frames(int count) { clock.Advance(kFrame * count); }
};

// The rect starts at the surface's own origin and spans the whole size; for example, Frame(3, 0,
// {640, 480}) is frame 3 of the first loop filling a 640 x 480 surface.
pt::SurfaceFrame Frame(int64_t number, int64_t loop, SizeInt32 size = {1280, 720}) {
  return {number, loop, size, {0, 0, size.Width, size.Height}};
}

}  // namespace

TEST(SplashVideoPackage, TheComponentIsAddedAfterTheModulesAndAlsoWithoutAny) {
  struct Recording : IReactPackageBuilder {
    void AddTurboModule(std::wstring_view name, ReactModuleProvider) override { calls.emplace_back(name); }
    void AddViewComponent(std::wstring_view name, ReactViewComponentProvider) override {
      calls.push_back(L"view " + std::wstring(name));
    }
    std::vector<std::wstring> calls;
  } builder;
  // The component must be the last call, after every module the registry adds.
  CompReactPackageProvider().CreatePackage(builder);
  ASSERT_FALSE(builder.calls.empty());
  EXPECT_EQ(builder.calls.back(), L"view SplashVideoView");

  // With the registry head cleared there are no modules, and only the component is added; the head
  // is restored before the check so a failure cannot leave later tests without modules.
  auto* saved = ModuleRegistrationHead;
  ModuleRegistrationHead = nullptr;
  Recording empty;
  CompReactPackageProvider().CreatePackage(empty);
  ModuleRegistrationHead = saved;
  EXPECT_EQ(empty.calls, std::vector<std::wstring>{L"view SplashVideoView"});
}

TEST(SplashVideoPackage, AFailureToAddTheComponentLeavesTheModulesInPlace) {
  struct Refusing : IReactPackageBuilder {
    void AddTurboModule(std::wstring_view name, ReactModuleProvider) override { modules.emplace_back(name); }
    void AddViewComponent(std::wstring_view, ReactViewComponentProvider) override {
      throw hresult_error(E_FAIL, L"no view components here");
    }
    std::vector<std::wstring> modules;
  } builder;
  // RegisterSplashVideoComponent catches the throw, so every module added before it stays, one
  // call per registry record.
  CompReactPackageProvider().CreatePackage(builder);
  size_t registered = 0;
  for (auto* record = ModuleRegistrationHead; record; record = record->Next()) ++registered;
  EXPECT_EQ(builder.modules.size(), registered);
}

TEST_F(SplashVideoTest, FramesReachTheSurfaceAndTheVisualCoversTheView) {
  EXPECT_EQ(pt::LastBuiltPackage().viewComponents, std::vector<std::wstring>{L"SplashVideoView"});
  IVisual visual = Mount(5);
  ASSERT_TRUE(visual);
  auto content = pt::DescribeVisual(visual);
  // 800 x 450 DIPs at scale 1.5 gives 1200 x 675 pixels, set before any frame arrives.
  EXPECT_EQ(content.size, (Vector2{1200, 675}));
  EXPECT_FALSE(content.hasBrush);  // nothing shows before the first frame

  // The first frame comes as playback starts; its render makes the device and surface, draws, and
  // attaches the brush.
  Frames(0);
  content = pt::DescribeVisual(visual);
  EXPECT_TRUE(content.hasBrush);
  EXPECT_EQ(content.stretch, CompositionStretch::UniformToFill);
  EXPECT_EQ(content.surfaceSize, (SizeInt32{1280, 720}));
  EXPECT_EQ(content.pixelFormat, DirectXPixelFormat::B8G8R8A8UIntNormalized);
  EXPECT_EQ(content.alphaMode, DirectXAlphaMode::Ignore);  // video frames are opaque
  EXPECT_EQ(content.frame, Frame(0, 0));
  EXPECT_EQ(content.framesShown, 1);

  Frames(30);
  content = pt::DescribeVisual(visual);
  EXPECT_EQ(content.frame, Frame(30, 0));
  // 31 because frames 0 through 30 were each rendered once.
  EXPECT_EQ(content.framesShown, 31);
  // The size never changed, so the one surface was reused.
  EXPECT_EQ(pt::LiveGraphicsObjects().drawingSurfaces, 1);  // one surface for the video's size
  EXPECT_EQ(pt::LiveGraphicsObjects().surfacesBeingDrawn, 0);
}

TEST_F(SplashVideoTest, AFrameWhoseCopyFailsEndsItsDrawAndTheNextFrameShows) {
  IVisual visual = Mount(5);
  Frames(0);
  ASSERT_EQ(pt::DescribeVisual(visual).framesShown, 1);

  // The copy throws inside the inner try, which still reaches EndDraw, and the brush keeps the old
  // content.
  pt::FailNextFrameCopy();
  Frames(1);
  auto content = pt::DescribeVisual(visual);
  EXPECT_EQ(content.frame, Frame(0, 0)) << "the surface keeps showing the last frame drawn";
  EXPECT_EQ(content.framesShown, 1);
  EXPECT_EQ(pt::LiveGraphicsObjects().surfacesBeingDrawn, 0) << "no surface is left open for drawing";

  // Frame 1 is lost for good; the next render draws whichever frame is current, here frame 2.
  Frames(1);
  content = pt::DescribeVisual(visual);
  EXPECT_EQ(content.frame, Frame(2, 0));
  EXPECT_EQ(content.framesShown, 2);
}

TEST_F(SplashVideoTest, ThePackagedVideoPlaysMutedAndLoops) {
  IVisual visual = Mount(5);
  auto players = pt::MediaPlayers();
  ASSERT_EQ(players.size(), 1u);
  // The temp path is expected to need no percent-encoding, so only the slashes change.
  std::wstring expected = pt::WindowsPath(video);
  std::replace(expected.begin(), expected.end(), L'\\', L'/');
  EXPECT_EQ(players[0].source, L"file:///" + expected);
  EXPECT_TRUE(players[0].playing);
  EXPECT_TRUE(players[0].muted);
  EXPECT_TRUE(players[0].looping);
  EXPECT_TRUE(players[0].frameServer);

  // Frames(89) reaches the last frame, 89; one more wraps to frame 0 of loop 1; 95 more is 90 plus
  // 5, so frame 5 of loop 2.
  Frames(89);
  EXPECT_EQ(pt::DescribeVisual(visual).frame, Frame(89, 0));
  Frames(1);
  EXPECT_EQ(pt::DescribeVisual(visual).frame, Frame(0, 1));
  Frames(95);
  EXPECT_EQ(pt::DescribeVisual(visual).frame, Frame(5, 2));
}

TEST_F(SplashVideoTest, AnInstallFolderWithUriCharactersInItsNameStillPlays) {
  struct Case {
    const char* folder;   // UTF-8
    std::wstring inUri;  // the folder as the URI writes it
  } cases[] = {
      // "#", "?" and "%" would end or break the URI's path; the blank and "[" are not allowed in one.
      {"Caja #2 ?100%[x]", L"Caja%20%232%20%3F100%25%5Bx%5D"},
      // Letters outside ASCII stand as they are, never as one byte of their code.
      {"Cafetería", L"Cafeter\u00EDa"},
      {"Menú del día 50%", L"Men\u00FA%20del%20d\u00EDa%2050%25"},
  };
  int32_t tag = 5;
  for (auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::path odd = installed / c.folder;
    fs::create_directories(odd / "Assets");
    pt::WriteVideoFile(odd / "Assets" / "restaurant_00.mp4", {30, {{1280, 720, 90}}});
    pt::SetPackageInstalledFolder(odd);
    IVisual visual = Mount(tag);
    Frames(0);
    EXPECT_EQ(pt::DescribeVisual(visual).frame, Frame(0, 0));
    auto players = pt::MediaPlayers();
    // Only one player, because the previous case unmounted its view and drained the queue.
    ASSERT_EQ(players.size(), 1u) << "the earlier view's player went with its view";
    std::wstring folder = pt::WindowsPath(installed);
    std::replace(folder.begin(), folder.end(), L'\\', L'/');
    EXPECT_EQ(players[0].source, L"file:///" + folder + L"/" + c.inUri + L"/Assets/restaurant_00.mp4");
    // Unmounting and draining before the next case lets Stop run, so the player count starts over.
    pt::UnmountView(tag++);
    Frames(0);
  }
}

TEST_F(SplashVideoTest, ResizingTheViewResizesOnlyTheVisual) {
  struct Case {
    float width, height, scale;
    Vector2 size;
  } cases[] = {
      {400, 300, 2, {800, 600}},
      {400, 300, 1, {400, 300}},
      {400, 300, 0, {400, 300}},   // no scale counts as 1
      {400, 300, -2, {400, 300}},  // nor does a negative one
      {0, 0, 1.25f, {0, 0}},
  };
  IVisual visual = Mount(5);
  Frames(0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.scale);
    // The origin (10, 20) is ignored; only width and height are scaled.
    pt::SetViewLayout(5, {10, 20, c.width, c.height}, c.scale);
    Frames(1);
    auto content = pt::DescribeVisual(visual);
    EXPECT_EQ(content.size, c.size);
    // The surface follows the video's natural size, never the layout.
    EXPECT_EQ(content.surfaceSize, (SizeInt32{1280, 720}));
  }
}

TEST_F(SplashVideoTest, WithoutAPlayableVideoTheViewStaysEmpty) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"the file is missing", [&] { fs::remove(video); }},
      {"the process has no package identity", [] { pt::SetPackageIdentity(std::nullopt); }},
      {"the file is not a video", [&] { pt::WriteFileBytes(video, {'n', 'o'}); }},
      {"the video's frames have no size", [&] { pt::WriteVideoFile(video, {30, {{0, 0, 90}}}); }},
  };
  int32_t tag = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid video and an identity, since the previous case's arrange
    // changed one of them.
    pt::WriteVideoFile(video, {30, {{1280, 720, 90}}});
    pt::SetPackageIdentity(L"Quorvel");
    c.arrange();
    IVisual visual = Mount(tag);
    Frames(10);
    auto content = pt::DescribeVisual(visual);
    EXPECT_TRUE(visual);
    // UpdateSize runs before playback is tried, so the visual still covers the view.
    EXPECT_EQ(content.size, (Vector2{1200, 675}));
    EXPECT_FALSE(content.hasBrush);
    EXPECT_EQ(pt::LiveGraphicsObjects().drawingSurfaces, 0);
    // Nothing to draw asks for no device either.
    EXPECT_EQ(pt::LiveGraphicsObjects().hardwareDevices + pt::LiveGraphicsObjects().warpDevices, 0);
    pt::UnmountView(tag++);
  }
}

TEST_F(SplashVideoTest, ANewVideoSizeGetsANewSurface) {
  // Three frames at 1280 x 720 and then three at 640 x 480; Frames(2) stays in the first run and
  // one more reaches frame 3, the first of the second.
  pt::WriteVideoFile(video, {30, {{1280, 720, 3}, {640, 480, 3}}});
  IVisual visual = Mount(5);
  Frames(2);
  EXPECT_EQ(pt::DescribeVisual(visual).surfaceSize, (SizeInt32{1280, 720}));
  Frames(1);
  auto content = pt::DescribeVisual(visual);
  EXPECT_EQ(content.surfaceSize, (SizeInt32{640, 480}));
  EXPECT_EQ(content.frame, Frame(3, 0, {640, 480}));
  // EnsureDrawingSurface replaced the old surface, which was released, so the count stays at one.
  EXPECT_EQ(pt::LiveGraphicsObjects().drawingSurfaces, 1);
}

TEST_F(SplashVideoTest, FramesLandWhereTheSurfaceSitsInItsAtlas) {
  // RenderFrame places the copy at the offset BeginDraw returns, so the frame still fills the
  // surface's own area.
  pt::SetDrawingSurfaceOffset({16, 512});
  IVisual visual = Mount(5);
  Frames(0);
  EXPECT_EQ(pt::DescribeVisual(visual).frame, Frame(0, 0));
}

TEST_F(SplashVideoTest, FramesThatComeWhileARenderWaitsAreDropped) {
  IVisual visual = Mount(5);
  Frames(0);
  // The decoder runs ahead of the UI thread: three frames, one render, of the newest.
  pt::PresentNextFrames();
  pt::PresentNextFrames();
  pt::PresentNextFrames();
  pt::RunUntilIdle();
  auto content = pt::DescribeVisual(visual);
  EXPECT_EQ(content.frame, Frame(3, 0));
  // The single render draws frame 3, the current one, bringing the count from 1 to 2.
  EXPECT_EQ(content.framesShown, 2);
}

TEST_F(SplashVideoTest, DestroyingTheViewStopsEverythingAndReleasesIt) {
  IVisual visual = Mount(5);
  Frames(0);
  pt::PresentNextFrames();  // a render is queued
  // Stop sets the stopped flag before the queued render runs, so that render returns without
  // drawing.
  pt::UnmountView(5);
  pt::RunUntilIdle();
  auto content = pt::DescribeVisual(visual);
  EXPECT_EQ(content.framesShown, 1);  // the queued render found the player stopped
  Frames(30);
  EXPECT_EQ(pt::DescribeVisual(visual).framesShown, 1);

  // The visual, brush and queue belong to the player until React Native drops the visual too.
  visual = IVisual();  // React Native has let go of it too
  pt::RunUntilIdle();
  EXPECT_TRUE(pt::MediaPlayers().empty());
  auto live = pt::LiveGraphicsObjects();
  EXPECT_EQ(live.hardwareDevices + live.warpDevices, 0);
  EXPECT_EQ(live.graphicsDevices, 0);
  EXPECT_EQ(live.drawingSurfaces, 0);
}

TEST_F(SplashVideoTest, UnloadingTheInstanceStopsItsViews) {
  IVisual visual = Mount(5);
  Frames(0);
  // Unloading the instance is expected to stop the player just as destroying the view does.
  react.reset();
  visual = IVisual();
  EXPECT_TRUE(pt::MediaPlayers().empty());
  EXPECT_EQ(pt::LiveGraphicsObjects().drawingSurfaces, 0);
}

TEST_F(SplashVideoTest, WithoutHardwareTheSoftwareDeviceDraws) {
  struct Case {
    const char* name;
    bool hardware, warp;
    int hardwareDevices, warpDevices;
    bool drawn;
  } cases[] = {
      {"hardware", true, true, 1, 0, true},
      {"software only", false, true, 0, 1, true},
      {"no device at all", false, false, 0, 0, false},
  };
  int32_t tag = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EnsureGraphicsDevice tries a hardware device first and WARP only when that fails; with
    // neither, nothing is ever drawn.
    pt::SetDirect3DDrivers(c.hardware, c.warp);
    IVisual visual = Mount(tag);
    Frames(2);
    auto content = pt::DescribeVisual(visual);
    EXPECT_EQ(content.hasBrush, c.drawn);
    EXPECT_EQ(content.frame.has_value(), c.drawn);
    EXPECT_EQ(pt::LiveGraphicsObjects().hardwareDevices, c.hardwareDevices);
    EXPECT_EQ(pt::LiveGraphicsObjects().warpDevices, c.warpDevices);
    // Each case unmounts, drops its visual and drains, so device counts start from zero.
    pt::UnmountView(tag++);
    visual = IVisual();
    pt::RunUntilIdle();
  }
}

TEST_F(SplashVideoTest, TwoViewsPlayOnTheirOwn) {
  IVisual first = Mount(5, 800, 450, 1);
  // 320 x 180 DIPs at scale 2 gives 640 x 360 pixels.
  IVisual second = Mount(6, 320, 180, 2);
  Frames(3);
  auto a = pt::DescribeVisual(first), b = pt::DescribeVisual(second);
  EXPECT_EQ(a.size, (Vector2{800, 450}));
  EXPECT_EQ(b.size, (Vector2{640, 360}));
  EXPECT_EQ(a.frame, Frame(3, 0));
  EXPECT_EQ(b.frame, Frame(3, 0));
  EXPECT_EQ(pt::MediaPlayers().size(), 2u);
  // Each player makes its own Direct3D device and surface.
  EXPECT_EQ(pt::LiveGraphicsObjects().hardwareDevices, 2);
  EXPECT_EQ(pt::LiveGraphicsObjects().drawingSurfaces, 2);

  pt::UnmountView(5);
  Frames(3);
  // The first view stopped at frame 3 while the second went on to frame 6.
  EXPECT_EQ(pt::DescribeVisual(first).frame, Frame(3, 0));
  EXPECT_EQ(pt::DescribeVisual(second).frame, Frame(6, 0));
}
