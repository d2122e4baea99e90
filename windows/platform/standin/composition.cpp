// Composition and Direct3D: devices by driver, graphics devices over them, drawing surfaces whose
// pixels live in a region of an atlas texture, and the draws that fill them.
#include "platform/composition.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/standin/access.h"
#include "platform/standin/graphics.h"
#include "platform/testing/composition.h"

namespace plat {

namespace {

// Thrown or returned when the compositor behind an object has been closed.
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
// EndDraw's answer when no BeginDraw is open on the surface.
constexpr HRESULT DCOMPOSITION_ERROR_SURFACE_NOT_BEING_RENDERED = static_cast<HRESULT>(0x88980802);

// Test switches: which Direct3D drivers exist, the atlas offset given to surfaces made from now
// on, and a one-shot failure of the next frame copy.
struct GraphicsModel {
  std::mutex mutex;
  bool hardware = true;
  bool warp = true;
  POINT surfaceOffset{0, 0};
  bool failNextCopy = false;
};

GraphicsModel& Model() {
  static auto* model = new GraphicsModel();
  return *model;
}

// Live-object counts for LiveGraphicsObjects. Each is raised in a constructor and lowered in the
// matching destructor. The last one counts textures between BeginDraw and EndDraw.
std::atomic<int> gHardwareDevices{0};
std::atomic<int> gWarpDevices{0};
std::atomic<int> gGraphicsDevices{0};
std::atomic<int> gDrawingSurfaces{0};
std::atomic<int> gSurfacesBeingDrawn{0};

class Device final : public ComObject<Device, ID3D11Device> {
 public:
  Device(D3D_DRIVER_TYPE driver, UINT flags) : driver_(driver), flags_(flags) { Counter()++; }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_1; }
  // Composition draws through Direct2D, which needs a device made with BGRA support.
  bool SupportsBgra() const { return (flags_ & D3D11_CREATE_DEVICE_BGRA_SUPPORT) != 0; }

 private:
  friend class ComObject<Device, ID3D11Device>;
  ~Device() override { Counter()--; }
  // Any driver but WARP counts as hardware. D3D11CreateDevice makes only HARDWARE and WARP
  // devices.
  std::atomic<int>& Counter() { return driver_ == D3D_DRIVER_TYPE_WARP ? gWarpDevices : gHardwareDevices; }
  D3D_DRIVER_TYPE driver_;
  UINT flags_;
};

class DeviceContext final : public ComObject<DeviceContext, ID3D11DeviceContext> {
 public:
  // Keeps the device it was made for, so a caller that asked only for the context still keeps the
  // device alive.
  explicit DeviceContext(ID3D11Device* device) { device_.copy_from(device); }

 private:
  friend class ComObject<DeviceContext, ID3D11DeviceContext>;
  ~DeviceContext() override = default;
  com_ptr<ID3D11Device> device_;
};

// Handed out by BeginDraw. The session number lets CopyIntoSurface reject a surface from a draw
// that has since ended or been followed by another.
class DxgiSurface final : public ComObject<DxgiSurface, IDXGISurface> {
 public:
  DxgiSurface(std::shared_ptr<detail::SurfaceTexture> texture, uint64_t session)
      : texture_(std::move(texture)), session_(session) {}
  const std::shared_ptr<detail::SurfaceTexture>& Texture() const { return texture_; }
  uint64_t Session() const { return session_; }

 private:
  friend class ComObject<DxgiSurface, IDXGISurface>;
  ~DxgiSurface() override = default;
  std::shared_ptr<detail::SurfaceTexture> texture_;
  uint64_t session_;
};

}  // namespace

namespace detail {

struct GraphicsDeviceImpl {
  explicit GraphicsDeviceImpl(ID3D11Device* d3d) {
    device.copy_from(d3d);
    ++gGraphicsDevices;
  }
  ~GraphicsDeviceImpl() { --gGraphicsDevices; }
  com_ptr<ID3D11Device> device;
};

// A surface keeps the graphics device that made it, as composition does.
struct DrawingSurfaceImpl {
  DrawingSurfaceImpl() { ++gDrawingSurfaces; }
  // A surface destroyed between BeginDraw and EndDraw still lowers the being-drawn count, keeping
  // it balanced.
  ~DrawingSurfaceImpl() {
    --gDrawingSurfaces;
    std::lock_guard lock(texture->mutex);
    if (texture->drawing) --gSurfacesBeingDrawn;
  }
  std::shared_ptr<GraphicsDeviceImpl> device;
  std::shared_ptr<SurfaceTexture> texture = std::make_shared<SurfaceTexture>();
  DirectXPixelFormat pixelFormat = DirectXPixelFormat::Unknown;
  DirectXAlphaMode alphaMode = DirectXAlphaMode::Unspecified;
};

struct SurfaceBrushImpl {
  std::mutex mutex;
  CompositionStretch stretch = CompositionStretch::Fill;
  CompositionDrawingSurface surface;
};

struct VisualImpl {
  std::mutex mutex;
  Vector2 size;
  CompositionSurfaceBrush brush;
};

}  // namespace detail

// ---- Direct3D ----

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL*, UINT, UINT sdkVersion, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** immediateContext) {
  // Outputs are cleared first, so every failure leaves the caller with null pointers.
  if (device) *device = nullptr;
  if (immediateContext) *immediateContext = nullptr;
  // Only the default adapter, no software module and the matching SDK version are accepted.
  if (adapter || software || sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  bool present;
  {
    std::lock_guard lock(Model().mutex);
    // Driver types other than hardware and WARP are never present.
    present = (driverType == D3D_DRIVER_TYPE_HARDWARE && Model().hardware) ||
              (driverType == D3D_DRIVER_TYPE_WARP && Model().warp);
  }
  if (!present) return DXGI_ERROR_UNSUPPORTED;
  com_ptr<ID3D11Device> made;
  // The new object's first reference goes to `made`. It is detached to the caller, or released at
  // return when no device was asked for.
  made.attach(new Device(driverType, flags));
  if (level) *level = made->GetFeatureLevel();
  if (immediateContext) *immediateContext = new DeviceContext(made.get());
  if (device) *device = made.detach();
  return S_OK;
}

// Carries the texture and the draw session over to the graphics surface, so a later copy can tell
// whether its draw is still the open one.
HRESULT CreateDirect3D11SurfaceFromDXGISurface(IDXGISurface* dxgiSurface, IDirect3DSurface* graphicsSurface) {
  if (!dxgiSurface || !graphicsSurface) return E_POINTER;
  // Only the stand-in makes DXGI surfaces, so every one is a DxgiSurface.
  auto* ours = static_cast<DxgiSurface*>(dxgiSurface);
  auto impl = std::make_shared<detail::Direct3DSurfaceImpl>();
  impl->texture = ours->Texture();
  impl->session = ours->Session();
  *graphicsSurface = detail::StandinAccess::Make<IDirect3DSurface>(std::move(impl));
  return S_OK;
}

// Requires an open draw whose session matches the surface's own. Otherwise it throws
// DXGI_ERROR_INVALID_CALL. The texture lock is held while the model lock is taken.
void standin::CopyIntoSurface(const IDirect3DSurface& surface, int64_t frame, int64_t loop, SizeInt32 videoSize,
                              RectInt32 destination) {
  if (!surface) throw hresult_error(E_POINTER, L"Invalid pointer");
  auto& texture = *detail::StandinAccess::Internal(surface)->texture;
  std::lock_guard lock(texture.mutex);
  if (!texture.drawing || texture.session != detail::StandinAccess::Internal(surface)->session)
    throw hresult_error(DXGI_ERROR_INVALID_CALL, L"The application made a call that is invalid.");
  {
    // Checked only after the call has proved valid, so an invalid call leaves the one-shot failure
    // armed.
    std::lock_guard failing(Model().mutex);
    if (std::exchange(Model().failNextCopy, false)) throw hresult_error(E_FAIL, L"Unspecified error");
  }
  // Translates atlas coordinates to the surface's own. With offset (100,50), destination (110,60)
  // is stored as (10,10).
  destination.X -= texture.offset.x;
  destination.Y -= texture.offset.y;
  // Pending until EndDraw shows it. A later BeginDraw discards it.
  texture.drawn = testing::SurfaceFrame{frame, loop, videoSize, destination};
}

// ---- composition objects ----

namespace {

void ThrowIfClosed(const Compositor& compositor) {
  if (detail::StandinAccess::IsClosed(compositor)) throw hresult_error(RO_E_CLOSED, L"The object has been closed.");
}

// Keeps a copy of the compositor, so a compositor closed after `as` still makes
// CreateGraphicsDevice fail.
class CompositorInterop final : public ComObject<CompositorInterop, ICompositorInteropLocal> {
 public:
  explicit CompositorInterop(Compositor compositor) : compositor_(std::move(compositor)) {}

  HRESULT CreateGraphicsDevice(IUnknown* renderingDevice, CompositionGraphicsDevice* result) override {
    if (!renderingDevice || !result) return E_POINTER;
    if (detail::StandinAccess::IsClosed(compositor_)) return RO_E_CLOSED;
    void* asked = nullptr;
    // QueryInterface's reference is taken over by `device` and released when it leaves scope.
    if (FAILED(renderingDevice->QueryInterface(ID3D11Device::iid, &asked))) return E_INVALIDARG;
    com_ptr<ID3D11Device> device;
    device.attach(static_cast<ID3D11Device*>(asked));
    // Only the stand-in makes Direct3D devices, so every one is a Device.
    if (!static_cast<Device*>(device.get())->SupportsBgra()) return E_INVALIDARG;
    *result = detail::StandinAccess::Make<CompositionGraphicsDevice>(
        std::make_shared<detail::GraphicsDeviceImpl>(device.get()));
    return S_OK;
  }

 private:
  friend class ComObject<CompositorInterop, ICompositorInteropLocal>;
  ~CompositorInterop() override = default;
  Compositor compositor_;
};

class DrawingSurfaceInterop final : public ComObject<DrawingSurfaceInterop, ICompositionDrawingSurfaceInteropLocal> {
 public:
  explicit DrawingSurfaceInterop(std::shared_ptr<detail::DrawingSurfaceImpl> surface) : surface_(std::move(surface)) {}

  // The update rectangle must be non-empty and lie inside the surface. Only one draw may be open
  // at a time. A new session number invalidates surfaces handed out by earlier draws. The offset
  // returned is the atlas offset plus the rectangle's corner: offset (100,50) with a rectangle at
  // (10,20) gives (110,70). Either asked interface gets the IDXGISurface pointer.
  HRESULT BeginDraw(const RECT* updateRect, REFIID riid, void** updateObject, POINT* updateOffset) override {
    if (!updateObject || !updateOffset) return E_POINTER;
    *updateObject = nullptr;
    if (riid != IDXGISurface::iid && riid != IUnknown::iid) return E_NOINTERFACE;
    auto texture = surface_->texture;
    uint64_t session;
    POINT offset;
    {
      std::lock_guard lock(texture->mutex);
      RECT all{0, 0, texture->size.Width, texture->size.Height};
      RECT area = updateRect ? *updateRect : all;
      if (area.left < 0 || area.top < 0 || area.right > all.right || area.bottom > all.bottom ||
          area.left >= area.right || area.top >= area.bottom)
        return E_INVALIDARG;
      if (texture->drawing) return DCOMPOSITION_ERROR_SURFACE_BEING_RENDERED;
      texture->drawing = true;
      ++gSurfacesBeingDrawn;
      texture->drawn.reset();
      session = ++texture->session;
      offset = POINT{texture->offset.x + area.left, texture->offset.y + area.top};
    }
    *updateObject = static_cast<IDXGISurface*>(new DxgiSurface(texture, session));
    *updateOffset = offset;
    return S_OK;
  }

  // A frame is shown and counted only when a copy reached this draw. A draw with no copy leaves
  // the previous frame on show.
  HRESULT EndDraw() override {
    auto& texture = *surface_->texture;
    std::lock_guard lock(texture.mutex);
    if (!texture.drawing) return DCOMPOSITION_ERROR_SURFACE_NOT_BEING_RENDERED;
    texture.drawing = false;
    --gSurfacesBeingDrawn;
    if (texture.drawn) {
      texture.shown = texture.drawn;
      ++texture.framesShown;
      texture.drawn.reset();
    }
    return S_OK;
  }

 private:
  friend class ComObject<DrawingSurfaceInterop, ICompositionDrawingSurfaceInteropLocal>;
  ~DrawingSurfaceInterop() override = default;
  std::shared_ptr<detail::DrawingSurfaceImpl> surface_;
};

}  // namespace

SpriteVisual Compositor::CreateSpriteVisual() const {
  ThrowIfClosed(*this);
  return detail::StandinAccess::Make<SpriteVisual>(std::make_shared<detail::VisualImpl>());
}

CompositionSurfaceBrush Compositor::CreateSurfaceBrush() const {
  ThrowIfClosed(*this);
  return detail::StandinAccess::Make<CompositionSurfaceBrush>(std::make_shared<detail::SurfaceBrushImpl>());
}

// Each call makes a new interop object over a copy of this compositor.
template <>
com_ptr<ICompositorInteropLocal> Compositor::as<ICompositorInteropLocal>() const {
  com_ptr<ICompositorInteropLocal> interop;
  interop.attach(new CompositorInterop(*this));
  return interop;
}

template <>
com_ptr<ICompositionDrawingSurfaceInteropLocal> CompositionDrawingSurface::as<ICompositionDrawingSurfaceInteropLocal>()
    const {
  // An empty surface has no implementation to wrap.
  if (!impl_) throw hresult_error(E_POINTER, L"Invalid pointer");
  com_ptr<ICompositionDrawingSurfaceInteropLocal> interop;
  interop.attach(new DrawingSurfaceInterop(impl_));
  return interop;
}

SizeInt32 CompositionDrawingSurface::SizeInt32() const {
  std::lock_guard lock(impl_->texture->mutex);
  return impl_->texture->size;
}

CompositionStretch CompositionSurfaceBrush::Stretch() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stretch;
}
void CompositionSurfaceBrush::Stretch(CompositionStretch value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->stretch = value;
}
CompositionDrawingSurface CompositionSurfaceBrush::Surface() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->surface;
}
void CompositionSurfaceBrush::Surface(const CompositionDrawingSurface& value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->surface = value;
}

Vector2 IVisual::Size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->size;
}
void IVisual::Size(Vector2 value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->size = value;
}

CompositionSurfaceBrush SpriteVisual::Brush() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->brush;
}
void SpriteVisual::Brush(const CompositionSurfaceBrush& value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->brush = value;
}

// Sizes below one pixel are rejected. The surface keeps this graphics device and takes the atlas
// offset current now, so a later SetDrawingSurfaceOffset affects only surfaces made after it.
CompositionDrawingSurface CompositionGraphicsDevice::CreateDrawingSurface2(plat::SizeInt32 sizePixels,
                                                                           DirectXPixelFormat pixelFormat,
                                                                           DirectXAlphaMode alphaMode) const {
  if (sizePixels.Width < 1 || sizePixels.Height < 1)
    throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  auto surface = std::make_shared<detail::DrawingSurfaceImpl>();
  surface->device = impl_;
  surface->pixelFormat = pixelFormat;
  surface->alphaMode = alphaMode;
  surface->texture->size = sizePixels;
  {
    std::lock_guard lock(Model().mutex);
    surface->texture->offset = Model().surfaceOffset;
  }
  return detail::StandinAccess::Make<CompositionDrawingSurface>(std::move(surface));
}

// ---- test controls ----

namespace testing {

// Stops at the first missing piece (visual, brush, surface), leaving the remaining fields at their
// defaults. The visual, brush and texture locks are each taken in turn, never two at once.
VisualContent DescribeVisual(const IVisual& visual) {
  VisualContent content;
  if (!visual) return content;
  CompositionSurfaceBrush brush;
  {
    std::lock_guard lock(detail::StandinAccess::Internal(visual)->mutex);
    content.size = detail::StandinAccess::Internal(visual)->size;
    brush = detail::StandinAccess::Internal(visual)->brush;
  }
  if (!brush) return content;
  content.hasBrush = true;
  content.stretch = brush.Stretch();
  auto surface = brush.Surface();
  if (!surface) return content;
  content.pixelFormat = detail::StandinAccess::Internal(surface)->pixelFormat;
  content.alphaMode = detail::StandinAccess::Internal(surface)->alphaMode;
  auto& texture = *detail::StandinAccess::Internal(surface)->texture;
  std::lock_guard lock(texture.mutex);
  content.surfaceSize = texture.size;
  content.frame = texture.shown;
  content.framesShown = texture.framesShown;
  return content;
}

// Each count is read on its own, so the five values are not one snapshot.
GraphicsCounts LiveGraphicsObjects() {
  GraphicsCounts counts;
  counts.hardwareDevices = gHardwareDevices;
  counts.warpDevices = gWarpDevices;
  counts.graphicsDevices = gGraphicsDevices;
  counts.drawingSurfaces = gDrawingSurfaces;
  counts.surfacesBeingDrawn = gSurfacesBeingDrawn;
  return counts;
}

// Affects only later D3D11CreateDevice calls. Devices already made keep working.
void SetDirect3DDrivers(bool hardware, bool warp) {
  std::lock_guard lock(Model().mutex);
  Model().hardware = hardware;
  Model().warp = warp;
}

// Consumed by the next CopyIntoSurface that passes its validity checks.
void FailNextFrameCopy() {
  std::lock_guard lock(Model().mutex);
  Model().failNextCopy = true;
}

// Applies to surfaces created afterwards, offsetting their BeginDraw offsets and translating their
// copies back.
void SetDrawingSurfaceOffset(POINT offset) {
  std::lock_guard lock(Model().mutex);
  Model().surfaceOffset = offset;
}

}  // namespace testing

}  // namespace plat
