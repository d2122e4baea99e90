#pragma once
// Test controls for composition and Direct3D: what a visual shows, which graphics objects are
// still alive, and which Direct3D drivers the machine has.
#include <cstdint>
#include <optional>

#include "platform/composition.h"

namespace plat::testing {

// A video frame as a copy left it in a surface: the frame's number within the video and the
// loop it belongs to (0 for the first pass), the video's size, and where in the surface it went
// (the surface's own pixels).
struct SurfaceFrame {
  int64_t frame = 0;
  int64_t loop = 0;
  SizeInt32 videoSize;
  RectInt32 destination;
  friend bool operator==(const SurfaceFrame&, const SurfaceFrame&) = default;
};

struct VisualContent {
  Vector2 size;
  bool hasBrush = false;
  CompositionStretch stretch = CompositionStretch::Fill;
  SizeInt32 surfaceSize;              // zero without a surface
  DirectXPixelFormat pixelFormat = DirectXPixelFormat::Unknown;  // the surface's, as it was made
  DirectXAlphaMode alphaMode = DirectXAlphaMode::Unspecified;
  std::optional<SurfaceFrame> frame;  // what the surface shows: the last frame a finished draw left
  int64_t framesShown = 0;            // finished draws that left a frame in this surface
};
// Empty content for a visual that is none.
VisualContent DescribeVisual(const IVisual& visual);

struct GraphicsCounts {
  int hardwareDevices = 0;  // Direct3D devices alive, by driver
  int warpDevices = 0;
  int graphicsDevices = 0;
  int drawingSurfaces = 0;
  int surfacesBeingDrawn = 0;  // between BeginDraw and EndDraw
};
GraphicsCounts LiveGraphicsObjects();

// Which Direct3D drivers D3D11CreateDevice finds (both at start).
void SetDirect3DDrivers(bool hardware, bool warp);
// The next copy of a video frame into a surface fails (E_FAIL); the ones after it succeed.
void FailNextFrameCopy();
// Where the pixels of surfaces made from now on sit in their atlas texture ((0, 0) at start).
void SetDrawingSurfaceOffset(POINT offset);

}  // namespace plat::testing
