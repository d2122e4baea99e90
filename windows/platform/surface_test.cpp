// What the system's code can reach of the platform's types: what the platform offers, not the
// stand-in's state behind an object nor the constructors of arguments only the platform makes.
// Weak references are the one place where header code needs that state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/composition.h"
#include "platform/content.h"
#include "platform/deployment.h"
#include "platform/direct3d.h"
#include "platform/dispatch.h"
#include "platform/fabric.h"
#include "platform/media.h"
#include "platform/notifications.h"
#include "platform/presenters.h"
#include "platform/react.h"
#include "platform/storage.h"
#include "platform/webview2.h"
#include "platform/weak.h"
#include "platform/windowing.h"

using namespace plat;

namespace {

template <typename T>
concept ShowsItsState = requires(const T& object) { object.Internal(); };
template <typename T>
concept ShowsIslandContent = requires(const T& object) { object.ContentInternal(); };
template <typename T>
concept TellsWhetherClosed = requires(const T& object) { object.IsClosed(); };
template <typename T>
concept ShowsItsStateType = requires { typename T::State; };

static_assert(!ShowsItsState<AppWindow>);
static_assert(!ShowsItsState<CompositionDrawingSurface>);
static_assert(!ShowsItsState<CompositionSurfaceBrush>);
static_assert(!ShowsItsState<SpriteVisual>);
static_assert(!ShowsItsState<ComponentView>);
static_assert(!ShowsItsState<ContentIsland>);
static_assert(!ShowsItsState<DataPackage>);
static_assert(!ShowsItsState<DesktopChildSiteBridge>);
static_assert(!ShowsItsState<DispatcherQueue>);
static_assert(!ShowsItsState<IDirect3DSurface>);
static_assert(!ShowsItsState<InMemoryRandomAccessStream>);
static_assert(!ShowsItsState<MediaPlayer>);
static_assert(!ShowsItsState<MediaSource>);
static_assert(!ShowsItsState<OverlappedPresenter>);
static_assert(!ShowsItsState<RandomAccessStreamReference>);
static_assert(!ShowsItsState<ReactInstanceSettings>);
static_assert(!ShowsItsState<ReactNativeHost>);
static_assert(!ShowsItsState<ReactNativeWindow>);
static_assert(!ShowsItsState<ToastNotification>);
static_assert(!ShowsItsState<XmlElement>);
static_assert(!ShowsIslandContent<ReactNativeIsland>);
static_assert(!TellsWhetherClosed<Compositor>);
static_assert(!ShowsItsStateType<DeploymentOperation>);

static_assert(!std::is_constructible_v<AppWindowChangedEventArgs, detail::AppWindowChanges>);
static_assert(!std::is_constructible_v<AudioGraphUnrecoverableErrorOccurredEventArgs, AudioGraphUnrecoverableError>);
static_assert(!std::is_constructible_v<ContentIslandStateChangedEventArgs, detail::ContentIslandChanges>);
static_assert(!std::is_constructible_v<CoreWebView2NavigationCompletedEventArgs, bool>);
static_assert(!std::is_constructible_v<FrameInputNodeQuantumStartedEventArgs, int32_t>);
static_assert(!std::is_constructible_v<LayoutMetricsChangedArgs, LayoutMetrics, LayoutMetrics>);
static_assert(!std::is_constructible_v<MediaPlayerFailedEventArgs, MediaPlayerError, HRESULT, std::wstring>);
static_assert(!std::is_constructible_v<PointerRoutedEventArgs, std::shared_ptr<PointerRoutedEventArgs::State>>);
static_assert(!std::is_constructible_v<ToastActivatedEventArgs, hstring>);

TEST(WeakRef, GivesTheObjectUntilItsLastStrongReferenceGoes) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  EXPECT_FALSE(weak_ref<ReactNativeWindow>().get());

  weak_ref<ReactNativeWindow> weak;
  {
    auto window = ReactNativeWindow::CreateFromCompositor(Compositor());
    weak = make_weak(window);
    auto again = weak.get();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.AppWindow(), window.AppWindow());
  }
  EXPECT_FALSE(weak.get());
}

}  // namespace
