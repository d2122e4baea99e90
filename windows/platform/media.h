#pragma once
// Media playback as the host uses it: a player of a media source whose frame server hands the
// drawing of video frames to the app. Each time a new frame can be drawn the player raises
// VideoFrameAvailable on a media thread; the app copies the current frame into a Direct3D
// surface with CopyFrameToVideoSurface. A source made from a stream of synthesized speech plays
// as audio: MediaEnded when it has played to its end, MediaFailed when it cannot be played.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/direct3d.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/foundation.h"

namespace plat {

// Declared in platform/speech.h.
class SpeechSynthesisStream;

enum class MediaPlayerAudioCategory {
  Other = 0,
  Communications = 3,
  Alerts = 4,
  SoundEffects = 5,
  GameEffects = 6,
  GameMedia = 7,
  GameChat = 8,
  Speech = 9,
  Movie = 10,
  Media = 11,
};

enum class MediaPlayerError { Unknown = 0, Aborted = 1, NetworkError = 2, DecodingError = 3, SourceNotSupported = 4 };

namespace detail {
struct StandinAccess;
struct MediaSourceImpl;
struct MediaPlayerImpl;
}  // namespace detail

class MediaPlayerFailedEventArgs {
 public:
  MediaPlayerError Error() const { return error_; }
  HRESULT ExtendedErrorCode() const { return code_; }
  std::wstring ErrorMessage() const { return message_; }

 private:
  friend struct detail::StandinAccess;
  MediaPlayerFailedEventArgs(MediaPlayerError error, HRESULT code, std::wstring message)
      : error_(error), code_(code), message_(std::move(message)) {}
  MediaPlayerError error_;
  HRESULT code_;
  std::wstring message_;
};

class MediaSource {
 public:
  MediaSource() = default;
  // The source opens when a player first plays it; a source that cannot be opened plays nothing.
  static MediaSource CreateFromUri(const Uri& uri);
  // The stream's bytes as they are now (shared with it, and kept after its Close), played as
  // `contentType`. Raises the stream's error when it cannot be read (a closed stream:
  // RO_E_CLOSED).
  static MediaSource CreateFromStream(const SpeechSynthesisStream& stream, const std::wstring& contentType);
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::MediaSourceImpl>& Internal() const { return impl_; }
  std::shared_ptr<detail::MediaSourceImpl> impl_;
};

class MediaPlaybackSession {
 public:
  // Pixels of the current frame; 0 until a video is open.
  uint32_t NaturalVideoWidth() const;
  uint32_t NaturalVideoHeight() const;

 private:
  friend struct detail::StandinAccess;
  explicit MediaPlaybackSession(std::shared_ptr<detail::MediaPlayerImpl> player) : player_(std::move(player)) {}
  std::shared_ptr<detail::MediaPlayerImpl> player_;
};

// The system's media controls for a player; enabled at first.
class MediaPlaybackCommandManager {
 public:
  bool IsEnabled() const;
  void IsEnabled(bool value) const;

 private:
  friend struct detail::StandinAccess;
  explicit MediaPlaybackCommandManager(std::shared_ptr<detail::MediaPlayerImpl> player) : player_(std::move(player)) {}
  std::shared_ptr<detail::MediaPlayerImpl> player_;
};

// Copies refer to the same player. Every call after Close raises hresult_error(RO_E_CLOSED).
class MediaPlayer {
 public:
  MediaPlayer();
  explicit MediaPlayer(std::nullptr_t) {}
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
  // Other at first.
  MediaPlayerAudioCategory AudioCategory() const;
  void AudioCategory(MediaPlayerAudioCategory value) const;
  // False at first; when true, setting an audio source starts playing it (a video source waits
  // for Play either way).
  bool AutoPlay() const;
  void AutoPlay(bool value) const;
  MediaPlaybackCommandManager CommandManager() const;

  // Audio plays on the platform clock from where it was paused; played to its end, a later Play
  // starts it again from the beginning.
  void Play() const;
  void Pause() const;
  // Ends the player: playback stops and its handlers are dropped.
  void Close() const;

  // On a media thread, once per new frame, while the frame server is on.
  event_token VideoFrameAvailable(std::function<void(const MediaPlayer& sender)> handler) const;
  void VideoFrameAvailable(event_token token) const;

  // On a media thread, once an audio source has played to its end.
  event_token MediaEnded(std::function<void(const MediaPlayer& sender)> handler) const;
  void MediaEnded(event_token token) const;
  // On a media thread, when the source cannot be opened or playback breaks off.
  event_token MediaFailed(
      std::function<void(const MediaPlayer& sender, const MediaPlayerFailedEventArgs& args)> handler) const;
  void MediaFailed(event_token token) const;

  // Copies the current frame into `destination` (pixels) of the surface, scaled to fill it.
  // Raises hresult_error(E_ILLEGAL_METHOD_CALL) without the frame server or before the first
  // frame.
  void CopyFrameToVideoSurface(const IDirect3DSurface& surface, const Rect& destination) const;

 private:
  friend struct detail::StandinAccess;
  explicit MediaPlayer(std::shared_ptr<detail::MediaPlayerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::MediaPlayerImpl> impl_;
};

}  // namespace plat
