// What the system's code can reach of the platform's types: what the platform offers, not the
// stand-in's state behind an object nor the constructors of arguments only the platform makes.
// Weak references are the one place where header code needs that state.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/async.h"
#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/composition.h"
#include "platform/content.h"
#include "platform/deployment.h"
#include "platform/direct3d.h"
#include "platform/dispatch.h"
#include "platform/fabric.h"
#include "platform/hashing.h"
#include "platform/http.h"
#include "platform/inputpane.h"
#include "platform/lifecycle.h"
#include "platform/media.h"
#include "platform/mediadevices.h"
#include "platform/network.h"
#include "platform/notifications.h"
#include "platform/package.h"
#include "platform/presenters.h"
#include "platform/react.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/webview2.h"
#include "platform/weak.h"
#include "platform/windowing.h"

using namespace plat;

namespace {

// Satisfied only when a const object of T has a public, const-callable Internal(); a private or
// non-const one leaves the requires-expression unsatisfied, so the asserts below catch only what
// the system's code could really call.
template <typename T>
concept ShowsItsState = requires(const T& object) { object.Internal(); };
// Checked only against ReactNativeIsland, whose island content must stay out of reach through a
// public ContentInternal().
template <typename T>
concept ShowsIslandContent = requires(const T& object) { object.ContentInternal(); };
// Checked only against Compositor: the system's code must not ask a compositor whether it is
// closed.
template <typename T>
concept TellsWhetherClosed = requires(const T& object) { object.IsClosed(); };
// Looks for a nested type named State, whatever its access allows; DeploymentOperation must not
// name one.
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

// std::is_constructible_v checks from outside the class, so a private constructor or one reached
// only by friends keeps each of these false while the platform still makes the event arguments.
static_assert(!std::is_constructible_v<AppWindowChangedEventArgs, detail::AppWindowChanges>);
// These two event arguments may not even be default-constructed by the system's code.
static_assert(!std::is_default_constructible_v<AppWindowDestroyingEventArgs>);
static_assert(!std::is_default_constructible_v<DispatcherQueueShutdownStartingEventArgs>);
static_assert(!std::is_constructible_v<AudioGraphUnrecoverableErrorOccurredEventArgs, AudioGraphUnrecoverableError>);
static_assert(!std::is_constructible_v<ContentIslandStateChangedEventArgs, detail::ContentIslandChanges>);
static_assert(!std::is_constructible_v<CoreWebView2NavigationCompletedEventArgs, bool>);
static_assert(!std::is_constructible_v<FrameInputNodeQuantumStartedEventArgs, int32_t>);
static_assert(!std::is_constructible_v<LayoutMetricsChangedArgs, LayoutMetrics, LayoutMetrics>);
static_assert(!std::is_constructible_v<MediaPlayerFailedEventArgs, MediaPlayerError, HRESULT, std::wstring>);
// PointerRoutedEventArgs carries a shared State, yet no public constructor may take it.
static_assert(!std::is_constructible_v<PointerRoutedEventArgs, std::shared_ptr<PointerRoutedEventArgs::State>>);
static_assert(!std::is_constructible_v<ToastActivatedEventArgs, hstring>);

// Objects over the platform's own state come from the platform (or, for actions and operations,
// from a coroutine or an AsyncCompletion), never from that state in the system's hands.
template <typename T, typename State>
constexpr bool MadeFromState = std::is_constructible_v<T, std::shared_ptr<State>>;

// Actions and operations come from coroutines or an AsyncCompletion; a public constructor from
// their shared State would let the system make one over state it holds.
static_assert(!MadeFromState<IAsyncAction, IAsyncAction::State>);
static_assert(!MadeFromState<IAsyncOperation<int>, IAsyncOperation<int>::State>);
static_assert(!MadeFromState<AudioGraph, detail::AudioGraphState>);
static_assert(!MadeFromState<CompositionDrawingSurface, detail::DrawingSurfaceImpl>);
static_assert(!MadeFromState<CompositionSurfaceBrush, detail::SurfaceBrushImpl>);
// IVisual and SpriteVisual both sit over VisualImpl, so each is checked on its own.
static_assert(!MadeFromState<IVisual, detail::VisualImpl>);
static_assert(!MadeFromState<SpriteVisual, detail::VisualImpl>);
static_assert(!MadeFromState<CompositionGraphicsDevice, detail::GraphicsDeviceImpl>);
static_assert(!MadeFromState<ContentIsland, detail::IslandContent>);
static_assert(!MadeFromState<ContentSiteBridge, detail::SiteBridgeImpl>);
static_assert(!MadeFromState<DesktopChildSiteBridge, detail::SiteBridgeImpl>);
static_assert(!MadeFromState<IDirect3DSurface, detail::Direct3DSurfaceImpl>);
static_assert(!MadeFromState<DispatcherQueue, detail::ThreadQueue>);
static_assert(!MadeFromState<ComponentView, ComponentView::Impl>);
static_assert(!MadeFromState<CryptographicHash, CryptographicHash::Impl>);
static_assert(!MadeFromState<IHttpContent, IHttpContent::Impl>);
static_assert(!MadeFromState<AppLifecycle::AppInstance, AppLifecycle::detail::AppInstanceImpl>);
static_assert(!MadeFromState<MediaPlaybackSession, detail::MediaPlayerImpl>);
static_assert(!MadeFromState<MediaPlaybackCommandManager, detail::MediaPlayerImpl>);
static_assert(!MadeFromState<MediaPlayer, detail::MediaPlayerImpl>);
static_assert(!MadeFromState<NetworkItem, detail::NetworkProfileState>);
static_assert(!MadeFromState<NetworkAdapter, detail::NetworkProfileState>);
static_assert(!MadeFromState<WlanConnectionProfileDetails, detail::NetworkProfileState>);
static_assert(!MadeFromState<ConnectionProfile, detail::NetworkProfileState>);
static_assert(!MadeFromState<XmlNode, detail::XmlNodeState>);
static_assert(!MadeFromState<XmlElement, detail::XmlNodeState>);
static_assert(!MadeFromState<XmlText, detail::XmlNodeState>);
static_assert(!MadeFromState<ToastNotification, ToastNotification::State>);
static_assert(!MadeFromState<ToastNotifier, ToastNotifier::State>);
static_assert(!MadeFromState<StartupTask, StartupTask::Impl>);
static_assert(!MadeFromState<AppWindowPresenter, detail::PresenterImpl>);
static_assert(!MadeFromState<OverlappedPresenter, detail::PresenterImpl>);
static_assert(!MadeFromState<ReactContext, ReactContext::Impl>);
static_assert(!MadeFromState<ReactNativeWindow, ReactNativeWindow::Impl>);
static_assert(!MadeFromState<ApplicationDataContainerSettings, detail::SettingsStore>);
static_assert(!MadeFromState<ApplicationDataContainer, detail::SettingsStore>);
// These two hold in the header shown: their shared_ptr<Impl> constructors are private and reached
// only by the friend detail::StandinAccess.
static_assert(!MadeFromState<IInputStream, IInputStream::Impl>);
static_assert(!MadeFromState<IRandomAccessStream, IRandomAccessStream::Impl>);
static_assert(!MadeFromState<CoreWebView2PrintSettings, detail::PrintSettingsState>);
static_assert(!MadeFromState<CoreWebView2, detail::WebViewState>);
static_assert(!MadeFromState<CoreWebView2Controller, detail::WebViewState>);
static_assert(!MadeFromState<CoreWebView2Environment, detail::EnvironmentState>);
static_assert(!MadeFromState<AppWindow, detail::AppWindowImpl>);

// Results and descriptions the platform hands out are read through their properties, which a
// field of the same name (or a private one) would not be.
template <typename T>
concept ShowsAudioResultFields = requires(const T& result) { result.status; } ||
                                 requires(const T& result) { result.graph; } ||
                                 requires(const T& result) { result.node; };
// True when either property name is reachable as a public member on a const object, so one stray
// public field of that name breaks the assert below.
template <typename T>
concept ShowsDeploymentResultFields =
    requires(const T& result) { result.ErrorText; } || requires(const T& result) { result.ExtendedErrorCode; };
// Any of the four names reachable publicly makes it true; PackageId must expose none of them as
// members of that exact name.
template <typename T>
concept ShowsPackageIdFields = requires(const T& id) { id.Name; } || requires(const T& id) { id.Version; } ||
                               requires(const T& id) { id.Architecture; } || requires(const T& id) { id.FullName; };
// A content range must not expose FirstBytePosition, LastBytePosition or Length as public members
// of those exact names.
template <typename T>
concept ShowsContentRangeFields = requires(const T& range) { range.FirstBytePosition; } ||
                                  requires(const T& range) { range.LastBytePosition; } ||
                                  requires(const T& range) { range.Length; };

// All three audio creation results are checked against the same concept, whose names are status,
// graph and node.
static_assert(!ShowsAudioResultFields<CreateAudioGraphResult>);
static_assert(!ShowsAudioResultFields<CreateAudioDeviceOutputNodeResult>);
static_assert(!ShowsAudioResultFields<CreateAudioDeviceInputNodeResult>);
static_assert(!ShowsDeploymentResultFields<DeploymentResult>);
static_assert(!ShowsPackageIdFields<PackageId>);
// Checks HttpContentRangeHeaderValue alone.
static_assert(!ShowsContentRangeFields<HttpContentRangeHeaderValue>);

// Only the platform makes them; a content range also has the platform's public constructors.
static_assert(!std::is_constructible_v<CreateAudioGraphResult, AudioGraphCreationStatus,
                                       std::shared_ptr<detail::AudioGraphState>>);
// An input node result must not be built from a status and a node by the system's code.
static_assert(!std::is_constructible_v<CreateAudioDeviceInputNodeResult, AudioDeviceNodeCreationStatus,
                                       AudioDeviceInputNode>);
// Neither an empty DeploymentResult nor one from an error text and code may be made outside the
// platform.
static_assert(!std::is_default_constructible_v<DeploymentResult> &&
              !std::is_constructible_v<DeploymentResult, hstring, HRESULT>);
// PackageId can neither be default-made nor assembled from name, version, architecture and full
// name.
static_assert(!std::is_default_constructible_v<PackageId> &&
              !std::is_constructible_v<PackageId, std::wstring, PackageVersion, ProcessorArchitecture, std::wstring>);
// No public constructor may take three optionals; the uint64_t constructor below cannot take them,
// because std::optional does not convert to uint64_t.
static_assert(!std::is_constructible_v<HttpContentRangeHeaderValue, std::optional<uint64_t>, std::optional<uint64_t>,
                                       std::optional<uint64_t>>);
// The platform's public constructor from three plain values must stay, so this pair pins both
// sides: plain values are accepted, optionals are not.
static_assert(std::is_constructible_v<HttpContentRangeHeaderValue, uint64_t, uint64_t, uint64_t>);

// What the platform describes to the system, made by the platform alone.
static_assert(!std::is_constructible_v<AppLifecycle::AppActivationArguments, AppLifecycle::ExtendedActivationKind,
                                       std::shared_ptr<IActivatedEventArgs>>);
// Content headers built from an optional length and an optional range stay the platform's to make.
static_assert(!std::is_constructible_v<HttpContentHeaderCollection, std::optional<uint64_t>,
                                       std::optional<HttpContentRangeHeaderValue>>);
// A response with a status and content comes only from the platform, not from the system's code.
static_assert(!std::is_constructible_v<HttpResponseMessage, HttpStatusCode, IHttpContent>);
static_assert(!std::is_constructible_v<InputPane, HWND>);
static_assert(!std::is_constructible_v<AudioEffect, AudioEffectType>);
static_assert(!std::is_constructible_v<AudioCaptureEffectsManager, std::vector<AudioEffect>>);
// Pointer descriptions, from properties through the point to the pointer itself, are made only by
// the platform.
static_assert(!std::is_constructible_v<PointerPointProperties, int32_t, bool>);
static_assert(!std::is_constructible_v<PointerPoint, Point, PointerPointProperties>);
static_assert(!std::is_constructible_v<Pointer, PointerDeviceType>);

// Works on the real public types: a window is made, a weak reference to it is read while it lives
// and again after its strong references are gone.
TEST(WeakRef, GivesTheObjectUntilItsLastStrongReferenceGoes) {
  // The controller is made on this thread before any window and lives until the test ends.
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  // A default weak_ref names no object, so get() yields a null window.
  EXPECT_FALSE(weak_ref<ReactNativeWindow>().get());

  // Declared outside the block so that it outlives every strong reference to the window made
  // inside.
  weak_ref<ReactNativeWindow> weak;
  {
    // The window is made over a new Compositor and is the only strong reference until get() below.
    auto window = ReactNativeWindow::CreateFromCompositor(Compositor());
    weak = make_weak(window);
    // While the window lives, get() gives back a strong reference that tests true.
    auto again = weak.get();
    ASSERT_TRUE(again);
    // Comparing their AppWindow shows that the reference is the same window, not a new one.
    EXPECT_EQ(again.AppWindow(), window.AppWindow());
  }
  // Both window and again were destroyed at the closing brace, which left no strong reference, so
  // get() now gives null.
  EXPECT_FALSE(weak.get());
}

}  // namespace
