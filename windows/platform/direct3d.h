#pragma once
// Direct3D 11 and DXGI as the host meets them: a device to hand to composition, the DXGI surface
// a composition drawing surface opens for drawing, and its Windows Runtime wrapper that media
// playback copies video frames into.
#include <memory>
#include <utility>

#include "platform/com.h"
#include "platform/win32.h"

namespace plat {

enum D3D_DRIVER_TYPE {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
constexpr UINT D3D11_SDK_VERSION = 7;

constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);
constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001);

struct IDXGIAdapter : IUnknown {
  static constexpr IID iid{0x2411e7e1, 0x12ac, 0x4ccf, {0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d, 0xc0}};
};

struct ID3D11DeviceContext : IUnknown {
  static constexpr IID iid{0xc0bfa96c, 0xe089, 0x44fb, {0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda}};
};

struct ID3D11Device : IUnknown {
  static constexpr IID iid{0xdb6f6ddb, 0xac77, 0x4e88, {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
};

// A region of a texture that composition opened for drawing.
struct IDXGISurface : IUnknown {
  static constexpr IID iid{0xcafcb56c, 0x6ac3, 0x4889, {0xbf, 0x47, 0x9e, 0x23, 0xbb, 0xd2, 0x60, 0xec}};
};

// A device on the default adapter (`adapter` null) of the driver type; `featureLevels` null takes
// the default levels. DXGI_ERROR_UNSUPPORTED when no such driver is there. `device`, `level` and
// `immediateContext` may each be null.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** immediateContext);

namespace detail {
struct StandinAccess;
struct Direct3DSurfaceImpl;
}

// Windows.Graphics.DirectX.Direct3D11: a Direct3D surface as Windows Runtime calls take it.
class IDirect3DSurface {
 public:
  IDirect3DSurface() = default;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::StandinAccess;
  explicit IDirect3DSurface(std::shared_ptr<detail::Direct3DSurfaceImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::Direct3DSurfaceImpl>& Internal() const { return impl_; }
  std::shared_ptr<detail::Direct3DSurfaceImpl> impl_;
};

// Wraps a DXGI surface for Windows Runtime calls; E_INVALIDARG for a surface that did not come
// from composition.
HRESULT CreateDirect3D11SurfaceFromDXGISurface(IDXGISurface* dxgiSurface, IDirect3DSurface* graphicsSurface);

}  // namespace plat
