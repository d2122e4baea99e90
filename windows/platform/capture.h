#pragma once
// Media capture as the voice modules use it: a capture device initialised for audio of one
// category, to learn whether the microphone can be opened, then closed again. Initialisation
// fails with 0xC00DABE0 when the machine has no microphone and with 0x80070005 while the app's
// access to it is denied.
#include <memory>

#include "platform/async.h"
#include "platform/error.h"

namespace plat {


enum class StreamingCaptureMode { AudioAndVideo = 0, Audio = 1, Video = 2 };
enum class MediaCategory { Other = 0, Communications = 1, Media = 2, GameChat = 3, Speech = 4 };

class MediaCaptureInitializationSettings {
 public:
  // AudioAndVideo at first.
  plat::StreamingCaptureMode StreamingCaptureMode() const { return mode_; }
  void StreamingCaptureMode(plat::StreamingCaptureMode mode) { mode_ = mode; }
  // Other at first.
  plat::MediaCategory MediaCategory() const { return category_; }
  void MediaCategory(plat::MediaCategory category) { category_ = category; }

 private:
  plat::StreamingCaptureMode mode_ = plat::StreamingCaptureMode::AudioAndVideo;
  plat::MediaCategory category_ = plat::MediaCategory::Other;
};

namespace detail {
struct CaptureRecord;
}  // namespace detail

// Copies refer to the same capture object. The device stays open from a successful
// initialisation until Close, or until the last copy goes.
class MediaCapture {
 public:
  MediaCapture();
  MediaCapture(std::nullptr_t) noexcept {}
  explicit operator bool() const { return record_ != nullptr; }

  // Opens the capture device; completes on a thread-pool thread. Fails with the system's error
  // (access denied, no capture device, ...). A second initialisation raises
  // E_ILLEGAL_METHOD_CALL.
  IAsyncAction InitializeAsync(const MediaCaptureInitializationSettings& settings) const;
  void Close() const;

 private:
  std::shared_ptr<detail::CaptureRecord> record_;
};

}  // namespace plat
