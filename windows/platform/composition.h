#pragma once
// Composition as the host draws with it: sprite visuals painted by surface brushes, drawing
// surfaces made by a graphics device over a Direct3D 11 device, and the interop through which
// Direct3D draws into a surface. Visual sizes and surface sizes are physical pixels.
//
// Composition objects belong to the thread that uses the compositor (the UI thread).
#include <memory>
#include <utility>

#include "platform/com.h"
#include "platform/direct3d.h"
#include "platform/windowing.h"

namespace plat {

struct Vector2 {
  float X = 0, Y = 0;
  friend bool operator==(const Vector2&, const Vector2&) = default;
};

// How a brush fits its surface into the visual: UniformToFill keeps the aspect ratio and covers
// the visual, cropping what falls outside.
enum class CompositionStretch { None = 0, Fill = 1, Uniform = 2, UniformToFill = 3 };
enum class DirectXPixelFormat { Unknown = 0, B8G8R8A8UIntNormalized = 87 };
enum class DirectXAlphaMode { Unspecified = 0, Premultiplied = 1, Straight = 2, Ignore = 3 };

namespace detail {
struct StandinAccess;
struct DrawingSurfaceImpl;
struct SurfaceBrushImpl;
struct VisualImpl;
struct GraphicsDeviceImpl;
}  // namespace detail

// Copies of a composition object refer to the same object; a default-constructed one is none.
class CompositionDrawingSurface {
 public:
  CompositionDrawingSurface() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const CompositionDrawingSurface& other) const { return impl_ == other.impl_; }

  plat::SizeInt32 SizeInt32() const;

  // The surface's interop interface (ICompositionDrawingSurfaceInteropLocal below).
  template <typename Interface>
  com_ptr<Interface> as() const;

 private:
  friend struct detail::StandinAccess;
  explicit CompositionDrawingSurface(std::shared_ptr<detail::DrawingSurfaceImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::DrawingSurfaceImpl>& Internal() const { return impl_; }
  std::shared_ptr<detail::DrawingSurfaceImpl> impl_;
};

class CompositionSurfaceBrush {
 public:
  CompositionSurfaceBrush() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const CompositionSurfaceBrush& other) const { return impl_ == other.impl_; }

  CompositionStretch Stretch() const;
  void Stretch(CompositionStretch value) const;
  // None (a default-constructed surface) paints nothing.
  CompositionDrawingSurface Surface() const;
  void Surface(const CompositionDrawingSurface& value) const;

 private:
  friend struct detail::StandinAccess;
  explicit CompositionSurfaceBrush(std::shared_ptr<detail::SurfaceBrushImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::SurfaceBrushImpl> impl_;
};

class IVisual {
 public:
  IVisual() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const IVisual& other) const { return impl_ == other.impl_; }

  Vector2 Size() const;
  void Size(Vector2 value) const;

 protected:
  explicit IVisual(std::shared_ptr<detail::VisualImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::VisualImpl> impl_;

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::VisualImpl>& Internal() const { return impl_; }
};

// A visual painted by a brush; without one it shows nothing.
class SpriteVisual : public IVisual {
 public:
  SpriteVisual() = default;

  CompositionSurfaceBrush Brush() const;
  void Brush(const CompositionSurfaceBrush& value) const;

 private:
  friend struct detail::StandinAccess;
  explicit SpriteVisual(std::shared_ptr<detail::VisualImpl> impl) : IVisual(std::move(impl)) {}
};

class CompositionGraphicsDevice {
 public:
  CompositionGraphicsDevice() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // A surface of the size in pixels; raises hresult_error(E_INVALIDARG) for a size below 1 x 1.
  CompositionDrawingSurface CreateDrawingSurface2(plat::SizeInt32 sizePixels, DirectXPixelFormat pixelFormat,
                                                  DirectXAlphaMode alphaMode) const;

 private:
  friend struct detail::StandinAccess;
  explicit CompositionGraphicsDevice(std::shared_ptr<detail::GraphicsDeviceImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::GraphicsDeviceImpl> impl_;
};

// Interop interfaces of composition objects, declared here by the host rather than taken from
// the SDK's interop headers.

// The compositor's: a graphics device over a rendering device (a Direct3D 11 device), which must
// have been made with D3D11_CREATE_DEVICE_BGRA_SUPPORT (E_INVALIDARG otherwise).
struct ICompositorInteropLocal : IUnknown {
  static constexpr IID iid{0xFAB19398, 0x6D19, 0x4D8A, {0xB7, 0x52, 0x8F, 0x09, 0x6C, 0x39, 0x60, 0x69}};
  virtual HRESULT CreateGraphicsDevice(IUnknown* renderingDevice, CompositionGraphicsDevice* result) = 0;
};

// A drawing surface's: BeginDraw opens the surface (or `updateRect` of it, null for all of it) and
// gives the object asked for by `riid` (IDXGISurface) with the offset of the surface's pixels in
// it; EndDraw shows what was drawn. One draw at a time per surface.
struct ICompositionDrawingSurfaceInteropLocal : IUnknown {
  static constexpr IID iid{0x2D6355C2, 0xAD57, 0x4EAE, {0x92, 0xE4, 0x4C, 0x3E, 0xFF, 0x65, 0xD5, 0x78}};
  virtual HRESULT BeginDraw(const RECT* updateRect, REFIID riid, void** updateObject, POINT* updateOffset) = 0;
  virtual HRESULT EndDraw() = 0;
};

template <>
com_ptr<ICompositorInteropLocal> Compositor::as<ICompositorInteropLocal>() const;
template <>
com_ptr<ICompositionDrawingSurfaceInteropLocal> CompositionDrawingSurface::as<ICompositionDrawingSurfaceInteropLocal>()
    const;

// BeginDraw on a surface that is being drawn already.
constexpr HRESULT DCOMPOSITION_ERROR_SURFACE_BEING_RENDERED = static_cast<HRESULT>(0x88980801);

}  // namespace plat
