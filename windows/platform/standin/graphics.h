#pragma once
// The stand-in's pixels: the texture region behind each drawing surface, and what video copies
// leave in it between BeginDraw and EndDraw.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/direct3d.h"
#include "platform/testing/composition.h"

namespace plat::detail {

struct SurfaceTexture {
  std::mutex mutex;
  SizeInt32 size;
  POINT offset{0, 0};    // of the surface's pixels in the atlas texture
  bool drawing = false;  // between BeginDraw and EndDraw
  uint64_t session = 0;  // BeginDraws so far; a Direct3D surface is good for its own only
  std::optional<testing::SurfaceFrame> drawn;  // in the open draw
  std::optional<testing::SurfaceFrame> shown;  // left by the last finished draw
  int64_t framesShown = 0;
};

struct Direct3DSurfaceImpl {
  std::shared_ptr<SurfaceTexture> texture;
  uint64_t session = 0;
};

}  // namespace plat::detail

namespace plat::standin {

// Copies a video frame into `destination` (pixels of the atlas texture) of a Direct3D surface;
// raises hresult_error(DXGI_ERROR_INVALID_CALL) once the draw it was opened for has ended.
void CopyIntoSurface(const IDirect3DSurface& surface, int64_t frame, int64_t loop, SizeInt32 videoSize,
                     RectInt32 destination);

}  // namespace plat::standin
