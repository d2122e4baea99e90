// "SplashVideoView": wherever the screens place it, the packaged video "\Assets\restaurant_00.mp4"
// plays muted and looping, covering the view. Each view has one SplashVideoPlayer: a media
// player with its frame server on, whose frames are copied through Direct3D 11 into a drawing
// surface that a brush paints on the view's sprite visual.
#include "app/host/SplashVideoView.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/composition.h"
#include "platform/direct3d.h"
#include "platform/dispatch.h"
#include "platform/fabric.h"
#include "platform/media.h"
#include "platform/package.h"
#include "platform/storage.h"

using namespace plat;

namespace quorvel {

namespace {

// Whether a path character may stand as it is in a URI's path: the unreserved and sub-delimiter
// characters, ":", "@" and "/", and every character outside ASCII. Anything else ("#", "?", "%",
// blanks, controls, brackets, ...) would end the path or be misread, so it is percent-encoded.
bool StandsInUriPath(wchar_t c) {
  if (c >= 0x80) return true;
  if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
  return std::wstring_view(L"-._~!$&'()*+,;=:@/").find(c) != std::wstring_view::npos;
}

// The video's URI ("file:///" and the path with forward slashes, percent-encoded where needed),
// or empty text when the package has no such file or no identity.
std::wstring GetSplashVideoUri() noexcept {
  try {
    std::wstring path = Package::Current().InstalledLocation().Path() + L"\\Assets\\restaurant_00.mp4";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    std::wstring uri = L"file:///";
    for (wchar_t c : path) {
      if (c == L'\\') c = L'/';
      if (StandsInUriPath(c)) {
        uri += c;
        continue;
      }
      constexpr const wchar_t* kHex = L"0123456789ABCDEF";
      uri += L'%';
      uri += kHex[(c >> 4) & 0xF];
      uri += kHex[c & 0xF];
    }
    return uri;
  } catch (...) {
    return {};
  }
}

// One per view. Every composition and Direct3D object belongs to the UI thread; the media thread
// only reads `stopped_` and `queue_` and exchanges `frameQueued_`.
class SplashVideoPlayer : public IInspectable, public std::enable_shared_from_this<SplashVideoPlayer> {
 public:
  explicit SplashVideoPlayer(ComponentView view) : view_(std::move(view)) {}

  // UI thread, once per view. Without a compositor no visual; a failure after that leaves the
  // visual empty (it has no brush until a frame is drawn).
  IVisual CreateVisual() noexcept {
    try {
      compositor_ = CompositionUIService::GetCompositor(view_.ReactContext().Properties());
      visual_ = compositor_->CreateSpriteVisual();
    } catch (...) {
      return IVisual();
    }
    try {
      queue_ = DispatcherQueue::GetForCurrentThread();
      brush_ = compositor_->CreateSurfaceBrush();
      brush_.Stretch(CompositionStretch::UniformToFill);
      UpdateSize(view_.LayoutMetrics());
      StartPlayback();
    } catch (...) {
    }
    return visual_;
  }

  // UI thread. The visual covers the layout in pixels; the surface keeps the video's size.
  void UpdateSize(const LayoutMetrics& metrics) {
    if (!visual_) return;
    float scale = metrics.PointScaleFactor > 0 ? metrics.PointScaleFactor : 1.0f;
    visual_.Size(Vector2{metrics.Frame.Width * scale, metrics.Frame.Height * scale});
  }

  // UI thread. False when there is no video to play or the player could not start.
  bool StartPlayback() noexcept {
    std::wstring uri = GetSplashVideoUri();
    if (uri.empty()) return false;
    try {
      mediaPlayer_ = MediaPlayer();
      mediaPlayer_.IsMuted(true);
      mediaPlayer_.IsLoopingEnabled(true);
      mediaPlayer_.IsVideoFrameServerEnabled(true);
      std::weak_ptr<SplashVideoPlayer> weak = weak_from_this();
      mediaPlayer_.VideoFrameAvailable([weak](const MediaPlayer&) { OnVideoFrameAvailable(weak); });
      mediaPlayer_.Source(MediaSource::CreateFromUri(Uri(uri)));
      mediaPlayer_.Play();
      return true;
    } catch (...) {
      mediaPlayer_ = MediaPlayer(nullptr);
      return false;
    }
  }

  // UI thread, when the view is destroyed. The visual, the brush and the queue stay until the
  // player goes.
  void Stop() noexcept {
    stopped_.exchange(true);
    if (mediaPlayer_) {
      try {
        mediaPlayer_.Pause();
        mediaPlayer_.Source(MediaSource());
        mediaPlayer_.Close();
        mediaPlayer_ = MediaPlayer(nullptr);
      } catch (...) {
      }
    }
    surface_ = CompositionDrawingSurface();
    graphicsDevice_ = CompositionGraphicsDevice();
    d3dDevice_.reset();
  }

 private:
  // Media thread. At most one render waits on the UI thread; frames that come meanwhile are
  // dropped, and the render draws whatever frame is current when it runs.
  static void OnVideoFrameAvailable(const std::weak_ptr<SplashVideoPlayer>& weak) noexcept {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return;
    if (self->frameQueued_.exchange(true)) return;
    bool queued = false;
    try {
      if (self->queue_) {
        queued = self->queue_.TryEnqueue(DispatcherQueuePriority::Normal, [weak] {
          if (auto player = weak.lock()) {
            player->frameQueued_ = false;  // a frame that comes during the render queues the next one
            player->RenderFrame();
          }
        });
      }
    } catch (...) {
    }
    if (!queued) self->frameQueued_ = false;
  }

  // UI thread. Errors are swallowed: the next frame tries again.
  void RenderFrame() noexcept {
    try {
      if (stopped_.load() || !mediaPlayer_ || !brush_) return;
      MediaPlaybackSession session = mediaPlayer_.PlaybackSession();
      uint32_t width = session.NaturalVideoWidth();
      uint32_t height = session.NaturalVideoHeight();
      if (width == 0 || height == 0) return;
      if (!EnsureDrawingSurface(width, height)) return;
      auto interop = surface_.as<ICompositionDrawingSurfaceInteropLocal>();
      void* updateObject = nullptr;
      POINT offset{0, 0};
      if (FAILED(interop->BeginDraw(nullptr, IDXGISurface::iid, &updateObject, &offset)) || !updateObject) return;
      com_ptr<IDXGISurface> dxgiSurface;
      dxgiSurface.attach(static_cast<IDXGISurface*>(updateObject));
      try {
        IDirect3DSurface target;
        check_hresult(CreateDirect3D11SurfaceFromDXGISurface(dxgiSurface.get(), &target));
        mediaPlayer_.CopyFrameToVideoSurface(target, Rect{static_cast<float>(offset.x), static_cast<float>(offset.y),
                                                          static_cast<float>(width), static_cast<float>(height)});
        // The view shows nothing until its first frame has been drawn.
        if (!brushAttached_.exchange(true)) visual_.Brush(brush_);
      } catch (...) {
      }
      interop->EndDraw();
    } catch (...) {
    }
  }

  // UI thread. One surface per video size, painted by the brush; a new size replaces it.
  bool EnsureDrawingSurface(uint32_t width, uint32_t height) noexcept {
    try {
      if (surface_ && width == surfaceWidth_ && height == surfaceHeight_) return true;
      if (!EnsureGraphicsDevice()) return false;
      surface_ = graphicsDevice_.CreateDrawingSurface2(
          SizeInt32{static_cast<int32_t>(width), static_cast<int32_t>(height)},
          DirectXPixelFormat::B8G8R8A8UIntNormalized, DirectXAlphaMode::Ignore);
      surfaceWidth_ = width;
      surfaceHeight_ = height;
      brush_.Surface(surface_);
      return true;
    } catch (...) {
      return false;
    }
  }

  // UI thread. A hardware device, else WARP; false when neither can be had.
  bool EnsureGraphicsDevice() noexcept {
    try {
      if (graphicsDevice_) return true;
      if (!compositor_) return false;
      d3dDevice_.reset();
      HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                     nullptr, 0, D3D11_SDK_VERSION, d3dDevice_.put(), nullptr, nullptr);
      if (FAILED(hr))
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                               D3D11_SDK_VERSION, d3dDevice_.put(), nullptr, nullptr);
      if (FAILED(hr) || !d3dDevice_) return false;
      auto interop = compositor_->as<ICompositorInteropLocal>();
      CompositionGraphicsDevice device;
      if (FAILED(interop->CreateGraphicsDevice(d3dDevice_.get(), &device)) || !device) return false;
      graphicsDevice_ = device;
      return true;
    } catch (...) {
      return false;
    }
  }

  ComponentView view_;
  std::optional<Compositor> compositor_;
  SpriteVisual visual_;
  CompositionSurfaceBrush brush_;  // stretch UniformToFill; on the visual from the first frame
  CompositionGraphicsDevice graphicsDevice_;
  CompositionDrawingSurface surface_;  // the video's size
  DispatcherQueue queue_;              // the UI thread's; set before playback starts, never changed
  com_ptr<ID3D11Device> d3dDevice_;
  MediaPlayer mediaPlayer_{nullptr};  // none before playback and after Stop
  uint32_t surfaceWidth_ = 0;         // pixels the surface was made for
  uint32_t surfaceHeight_ = 0;
  std::atomic<bool> frameQueued_{false};  // a render is queued and has not started
  std::atomic<bool> brushAttached_{false};
  std::atomic<bool> stopped_{false};  // no more rendering
};

// ---- player registry ----

// Each view's player, by React tag, from the view's initialisation until it is destroyed.
std::mutex SplashPlayersMutex;
std::map<int32_t, std::shared_ptr<SplashVideoPlayer>>& SplashPlayers() {
  static auto* players = new std::map<int32_t, std::shared_ptr<SplashVideoPlayer>>();  // until the process ends
  return *players;
}

void RegisterSplashPlayer(int32_t tag, std::shared_ptr<SplashVideoPlayer> player) {
  std::shared_ptr<SplashVideoPlayer> earlier;
  {
    std::lock_guard lock(SplashPlayersMutex);
    auto& slot = SplashPlayers()[tag];
    earlier = std::exchange(slot, std::move(player));
  }
}

std::shared_ptr<SplashVideoPlayer> FindSplashPlayer(int32_t tag) {
  std::lock_guard lock(SplashPlayersMutex);
  auto it = SplashPlayers().find(tag);
  return it == SplashPlayers().end() ? nullptr : it->second;
}

void OnSplashViewDestroying(const ComponentView& view) noexcept {
  try {
    std::shared_ptr<SplashVideoPlayer> player;
    {
      std::lock_guard lock(SplashPlayersMutex);
      auto it = SplashPlayers().find(view.Tag());
      if (it == SplashPlayers().end()) return;
      player = std::move(it->second);
      SplashPlayers().erase(it);
    }
    player->Stop();
  } catch (...) {
  }
}

// ---- the component ----

// Keeps the view props React Native hands over; the component has no props of its own.
class SplashVideoProps : public IComponentProps {
 public:
  explicit SplashVideoProps(ViewProps viewProps) : viewProps_(std::move(viewProps)) {}
  void SetProp(uint32_t, std::wstring_view, const JSValue&) override {}

 private:
  ViewProps viewProps_;
};

// UI thread. An error here reaches React Native.
void InitializeSplashVideoView(const ComponentView& view) {
  auto player = std::make_shared<SplashVideoPlayer>(view);
  RegisterSplashPlayer(view.Tag(), player);
  view.LayoutMetricsChanged([](const ComponentView& sender, const LayoutMetricsChangedArgs& args) {
    try {
      if (auto found = FindSplashPlayer(sender.Tag())) found->UpdateSize(args.NewLayoutMetrics());
    } catch (...) {
    }
  });
  view.Destroying([](const ComponentView& sender) { OnSplashViewDestroying(sender); });
}

IVisual CreateSplashVisual(const ComponentView& view) {
  auto player = FindSplashPlayer(view.Tag());
  return player ? player->CreateVisual() : IVisual();
}

}  // namespace

void RegisterSplashVideoComponent(IReactPackageBuilder& builder) noexcept {
  try {
    IReactPackageBuilderFabric& fabric = builder;
    fabric.AddViewComponent(L"SplashVideoView", [](IReactViewComponentBuilder& component) {
      component.SetCreateProps([](const ViewProps& props, const std::shared_ptr<IComponentProps>&) {
        return std::shared_ptr<IComponentProps>(std::make_shared<SplashVideoProps>(props));
      });
      auto& composition = dynamic_cast<IReactCompositionViewComponentBuilder&>(component);
      composition.SetViewComponentViewInitializer(&InitializeSplashVideoView);
      composition.SetCreateVisualHandler(&CreateSplashVisual);
    });
  } catch (...) {
  }
}

}  // namespace quorvel
