#pragma once
// Media playback as the host uses it: a player of a media source whose frame server hands the
// drawing of video frames to the app. Each time a new frame can be drawn the player raises
// VideoFrameAvailable on a media thread; the app copies the current frame into a Direct3D
// surface with CopyFrameToVideoSurface.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/direct3d.h"
#include "platform/event.h"
#include "platform/foundation.h"

namespace plat {

namespace detail {
struct MediaSourceImpl;
struct MediaPlayerImpl;
}  // namespace detail

class MediaSource {
 public:
  MediaSource() = default;
  // The source opens when a player first plays it; a source that cannot be opened plays nothing.
  static MediaSource CreateFromUri(const Uri& uri);
  explicit operator bool() const { return impl_ != nullptr; }

  const std::shared_ptr<detail::MediaSourceImpl>& Internal() const { return impl_; }

 private:
  std::shared_ptr<detail::MediaSourceImpl> impl_;
};

class MediaPlaybackSession {
 public:
  explicit MediaPlaybackSession(std::shared_ptr<detail::MediaPlayerImpl> player) : player_(std::move(player)) {}
  // Pixels of the current frame; 0 until a video is open.
  uint32_t NaturalVideoWidth() const;
  uint32_t NaturalVideoHeight() const;

 private:
  std::shared_ptr<detail::MediaPlayerImpl> player_;
};

// Copies refer to the same player. Every call after Close raises hresult_error(RO_E_CLOSED).
class MediaPlayer {
 public:
  MediaPlayer();
  explicit MediaPlayer(std::nullptr_t) {}
  explicit MediaPlayer(std::shared_ptr<detail::MediaPlayerImpl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const MediaPlayer& other) const { return impl_ == other.impl_; }

  bool IsMuted() const;
  void IsMuted(bool value) const;
  bool IsLoopingEnabled() const;
  void IsLoopingEnabled(bool value) const;
  bool IsVideoFrameServerEnabled() const;
  void IsVideoFrameServerEnabled(bool value) const;
  MediaSource Source() const;
  // None (a default-constructed source) stops playback.
  void Source(const MediaSource& value) const;
  MediaPlaybackSession PlaybackSession() const;

  void Play() const;
  void Pause() const;
  // Ends the player: playback stops and its handlers are dropped.
  void Close() const;

  // On a media thread, once per new frame, while the frame server is on.
  event_token VideoFrameAvailable(std::function<void(const MediaPlayer& sender)> handler) const;
  void VideoFrameAvailable(event_token token) const;

  // Copies the current frame into `destination` (pixels) of the surface, scaled to fill it.
  // Raises hresult_error(E_ILLEGAL_METHOD_CALL) without the frame server or before the first
  // frame.
  void CopyFrameToVideoSurface(const IDirect3DSurface& surface, const Rect& destination) const;

  const std::shared_ptr<detail::MediaPlayerImpl>& Internal() const { return impl_; }

 private:
  std::shared_ptr<detail::MediaPlayerImpl> impl_;
};

}  // namespace plat
