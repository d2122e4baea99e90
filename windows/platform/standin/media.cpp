// Media playback: a source opens as a video of frame segments (the stand-in's own file format),
// and a playing player presents its frames on the platform clock, one every 1/frameRate s, each
// raising VideoFrameAvailable on a pool thread.
#include "platform/media.h"

#include <cctype>
#include <cmath>
#include <cwctype>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/json.h"
#include "platform/standin/graphics.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/media.h"
#include "platform/text.h"

namespace plat {

namespace {

constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
// The member that marks a file as one of the stand-in's videos.
constexpr std::string_view kVideoMember = "quorvelStandInVideo";

struct Video {
  double frameRate = 30;
  std::vector<testing::VideoSegment> segments;
  int64_t frames = 0;  // all segments together

  const testing::VideoSegment& SegmentOf(int64_t frame) const {
    for (auto& segment : segments) {
      if (frame < segment.frames) return segment;
      frame -= segment.frames;
    }
    return segments.back();
  }
};

// The Linux path a "file:" URI names: "file:///Z:/a/b" or "file:///Z:\a\b", with %XX escapes,
// up to a query or fragment.
std::optional<std::string> FilePathOf(const std::wstring& uri) {
  const std::wstring scheme = L"file:";
  if (uri.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), uri.begin(), [](wchar_t a, wchar_t b) {
        return static_cast<wint_t>(a) == std::towlower(static_cast<wint_t>(b));
      }))
    return std::nullopt;
  std::wstring rest = uri.substr(scheme.size());
  while (!rest.empty() && rest.front() == L'/') rest.erase(0, 1);
  rest = rest.substr(0, rest.find_first_of(L"?#"));
  std::string utf8 = to_string(rest), path;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '%' && i + 2 < utf8.size() && std::isxdigit(static_cast<unsigned char>(utf8[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(utf8[i + 2]))) {
      path += static_cast<char>(std::stoi(utf8.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += utf8[i];
    }
  }
  return standin::LinuxPathOf(to_hstring(path));
}

// The video in the file, or nothing when the file is missing or holds no video the stand-in knows.
std::shared_ptr<const Video> OpenVideo(const std::wstring& uri) {
  auto path = FilePathOf(uri);
  if (!path) return nullptr;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    JSValue description = ParseJson(text)[kVideoMember];
    auto video = std::make_shared<Video>();
    video->frameRate = description["frameRate"].AsDouble();
    if (!(video->frameRate > 0) || video->frameRate > 1000) return nullptr;
    for (auto& segment : description["segments"].AsArray()) {
      testing::VideoSegment s;
      s.width = static_cast<uint32_t>(segment["width"].AsInt64());
      s.height = static_cast<uint32_t>(segment["height"].AsInt64());
      s.frames = segment["frames"].AsInt64();
      if (s.frames <= 0) continue;
      video->segments.push_back(s);
      video->frames += s.frames;
    }
    return video->frames > 0 ? video : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

namespace detail {

struct MediaSourceImpl {
  std::wstring uri;
};

struct MediaPlayerImpl {
  using FrameEvent = event<const MediaPlayer&>;

  std::mutex mutex;
  bool muted = false;
  bool looping = false;
  bool frameServer = false;
  bool closed = false;
  bool playing = false;
  MediaSource source;
  bool opened = false;                 // the source was opened (whether or not it held a video)
  std::shared_ptr<const Video> video;  // null when it held none
  int64_t current = -1;                // frames presented since the source was set, less one
  // The clock of the current run: frame `anchorFrame` is due at `anchorTime`.
  clock::time_point anchorTime;
  int64_t anchorFrame = 0;
  uint64_t generation = 0;  // ticks scheduled under an older one do nothing
  // Replaced by Close; a frame being raised keeps the one it took.
  std::shared_ptr<FrameEvent> frameAvailable = std::make_shared<FrameEvent>();
  std::weak_ptr<MediaPlayerImpl> self;

  void ThrowIfClosedLocked() const {
    if (closed) throw hresult_error(RO_E_CLOSED, L"The object has been closed.");
  }

  clock::time_point DueLocked(int64_t frame) const {
    auto ticks = std::llround(static_cast<double>(frame - anchorFrame) * 1e7 / video->frameRate);
    return anchorTime + TimeSpan(ticks);
  }

  // Whether frame number `next` (counting every pass) comes at all.
  bool HasFrameLocked(int64_t next) const { return video && (looping || next < video->frames); }

  void ScheduleLocked(int64_t next) {
    if (!HasFrameLocked(next)) {
      playing = false;  // the end of the video
      return;
    }
    std::weak_ptr<MediaPlayerImpl> weak = self;
    uint64_t tick = generation;
    standin::Scheduler::Get().PostAt(DueLocked(next), [weak, tick] {
      if (auto player = weak.lock()) player->Present(tick);
    });
  }

  // A media thread presents the next frame; `tick` is the generation it was scheduled under, or
  // none for a frame presented ahead of the clock.
  void Present(std::optional<uint64_t> tick) {
    std::shared_ptr<MediaPlayerImpl> keep = self.lock();
    std::shared_ptr<FrameEvent> raise;
    {
      std::lock_guard lock(mutex);
      if (closed || !playing || (tick && *tick != generation)) return;
      int64_t next = current + 1;
      if (!HasFrameLocked(next)) return;
      current = next;
      if (!tick) {
        ++generation;
        anchorTime = standin::Scheduler::Get().Now();
        anchorFrame = current;
      }
      ScheduleLocked(current + 1);
      if (frameServer) raise = frameAvailable;
    }
    if (raise) (*raise)(MediaPlayer(keep));
  }
};

}  // namespace detail

namespace {

std::mutex gPlayersMutex;
std::vector<std::weak_ptr<detail::MediaPlayerImpl>>& Players() {
  static auto* players = new std::vector<std::weak_ptr<detail::MediaPlayerImpl>>();
  return *players;
}

}  // namespace

MediaSource MediaSource::CreateFromUri(const Uri& uri) {
  MediaSource source;
  source.impl_ = std::make_shared<detail::MediaSourceImpl>(detail::MediaSourceImpl{uri.RawUri()});
  return source;
}

uint32_t MediaPlaybackSession::NaturalVideoWidth() const {
  std::lock_guard lock(player_->mutex);
  if (!player_->video) return 0;
  return player_->video->SegmentOf(std::max<int64_t>(0, player_->current) % player_->video->frames).width;
}

uint32_t MediaPlaybackSession::NaturalVideoHeight() const {
  std::lock_guard lock(player_->mutex);
  if (!player_->video) return 0;
  return player_->video->SegmentOf(std::max<int64_t>(0, player_->current) % player_->video->frames).height;
}

MediaPlayer::MediaPlayer() : impl_(std::make_shared<detail::MediaPlayerImpl>()) {
  impl_->self = impl_;
  std::lock_guard lock(gPlayersMutex);
  std::erase_if(Players(), [](const auto& weak) { return weak.expired(); });
  Players().push_back(impl_);
}

#define PLAYER_PROPERTY(Name, field)               \
  bool MediaPlayer::Name() const {                 \
    std::lock_guard lock(impl_->mutex);            \
    impl_->ThrowIfClosedLocked();                  \
    return impl_->field;                           \
  }                                                \
  void MediaPlayer::Name(bool value) const {       \
    std::lock_guard lock(impl_->mutex);            \
    impl_->ThrowIfClosedLocked();                  \
    impl_->field = value;                          \
  }
PLAYER_PROPERTY(IsMuted, muted)
PLAYER_PROPERTY(IsLoopingEnabled, looping)
PLAYER_PROPERTY(IsVideoFrameServerEnabled, frameServer)
#undef PLAYER_PROPERTY

MediaSource MediaPlayer::Source() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return impl_->source;
}

void MediaPlayer::Source(const MediaSource& value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  impl_->source = value;
  impl_->opened = false;
  impl_->video.reset();
  impl_->current = -1;
  impl_->playing = false;
  ++impl_->generation;
}

MediaPlaybackSession MediaPlayer::PlaybackSession() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return MediaPlaybackSession(impl_);
}

void MediaPlayer::Play() const {
  std::unique_lock lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  if (impl_->playing || !impl_->source) return;
  if (!impl_->opened) {
    std::wstring uri = impl_->source.Internal()->uri;
    lock.unlock();
    auto video = OpenVideo(uri);  // file work outside the lock
    lock.lock();
    impl_->ThrowIfClosedLocked();
    if (impl_->opened || !impl_->source || impl_->source.Internal()->uri != uri) return;
    impl_->opened = true;
    impl_->video = std::move(video);
  }
  if (!impl_->video || impl_->playing) return;
  if (!impl_->looping && impl_->current + 1 >= impl_->video->frames) impl_->current = -1;  // played to the end
  impl_->playing = true;
  ++impl_->generation;
  impl_->anchorTime = standin::Scheduler::Get().Now();
  impl_->anchorFrame = impl_->current + 1;
  impl_->ScheduleLocked(impl_->current + 1);
}

void MediaPlayer::Pause() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  impl_->playing = false;
  ++impl_->generation;
}

void MediaPlayer::Close() const {
  std::shared_ptr<detail::MediaPlayerImpl::FrameEvent> handlers = std::make_shared<detail::MediaPlayerImpl::FrameEvent>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->playing = false;
    ++impl_->generation;
    impl_->source = MediaSource();
    impl_->video.reset();
    std::swap(handlers, impl_->frameAvailable);
  }
  // The handlers go here, outside the mutex, unless a frame is being raised with them.
}

event_token MediaPlayer::VideoFrameAvailable(std::function<void(const MediaPlayer&)> handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return impl_->frameAvailable->add(std::move(handler));
}

void MediaPlayer::VideoFrameAvailable(event_token token) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->closed) impl_->frameAvailable->remove(token);
}

void MediaPlayer::CopyFrameToVideoSurface(const IDirect3DSurface& surface, const Rect& destination) const {
  int64_t frame, loop;
  SizeInt32 size;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ThrowIfClosedLocked();
    if (!impl_->frameServer || !impl_->video || impl_->current < 0)
      throw hresult_error(E_ILLEGAL_METHOD_CALL, L"A method was called at an unexpected time.");
    frame = impl_->current % impl_->video->frames;
    loop = impl_->current / impl_->video->frames;
    auto& segment = impl_->video->SegmentOf(frame);
    size = SizeInt32{static_cast<int32_t>(segment.width), static_cast<int32_t>(segment.height)};
  }
  RectInt32 pixels{static_cast<int32_t>(std::lround(destination.X)), static_cast<int32_t>(std::lround(destination.Y)),
                   static_cast<int32_t>(std::lround(destination.Width)),
                   static_cast<int32_t>(std::lround(destination.Height))};
  standin::CopyIntoSurface(surface, frame, loop, size, pixels);
}

namespace testing {

void WriteVideoFile(const std::filesystem::path& linuxPath, const VideoDescription& video) {
  JSValueArray segments;
  for (auto& segment : video.segments) {
    JSValueObject entry;
    entry["width"] = JSValue(static_cast<int64_t>(segment.width));
    entry["height"] = JSValue(static_cast<int64_t>(segment.height));
    entry["frames"] = JSValue(segment.frames);
    segments.emplace_back(std::move(entry));
  }
  JSValueObject description;
  description["frameRate"] = JSValue(video.frameRate);
  description["segments"] = JSValue(std::move(segments));
  JSValueObject file;
  file[std::string(kVideoMember)] = JSValue(std::move(description));
  std::ofstream(linuxPath, std::ios::binary) << ToJson(JSValue(std::move(file)));
}

std::vector<PlayerState> MediaPlayers() {
  std::vector<std::shared_ptr<detail::MediaPlayerImpl>> players;
  {
    std::lock_guard lock(gPlayersMutex);
    for (auto& weak : Players())
      if (auto player = weak.lock()) players.push_back(player);
  }
  std::vector<PlayerState> states;
  for (auto& player : players) {
    std::lock_guard lock(player->mutex);
    PlayerState state;
    if (player->source) state.source = player->source.Internal()->uri;
    state.playing = player->playing;
    state.muted = player->muted;
    state.looping = player->looping;
    state.frameServer = player->frameServer;
    state.closed = player->closed;
    if (player->video && player->current >= 0) {
      state.frame = player->current % player->video->frames;
      state.loop = player->current / player->video->frames;
    }
    states.push_back(state);
  }
  return states;
}

void PresentNextFrames() {
  std::vector<std::shared_ptr<detail::MediaPlayerImpl>> players;
  {
    std::lock_guard lock(gPlayersMutex);
    for (auto& weak : Players())
      if (auto player = weak.lock()) players.push_back(player);
  }
  std::promise<void> done;
  auto finished = done.get_future();
  standin::Scheduler::Get().Post([&players, &done] {
    for (auto& player : players) player->Present(std::nullopt);
    players.clear();
    done.set_value();
  });
  finished.wait();
}

}  // namespace testing

}  // namespace plat
