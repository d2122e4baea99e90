// Media playback: a source opens as a video of frame segments (the stand-in's own file format),
// and a playing player presents its frames on the platform clock, one every 1/frameRate s, each
// raising VideoFrameAvailable on a pool thread. A source made from a stream opens as a PCM WAV
// file and plays for its duration on the platform clock, then raises MediaEnded on a pool thread.
#include "platform/media.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/json.h"
#include "platform/speech.h"
#include "platform/standin/access.h"
#include "platform/standin/graphics.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/speech_stream.h"
#include "platform/standin/storage_model.h"
#include "platform/storagefiles.h"
#include "platform/testing/media.h"
#include "platform/text.h"

namespace plat {

namespace {

// The error a source gives when its bytes are no media the player knows.
constexpr HRESULT MF_E_UNSUPPORTED_BYTESTREAM_TYPE = static_cast<HRESULT>(0xC00D36C4);
// The member that marks a file as one of the stand-in's videos.
constexpr std::string_view kVideoMember = "quorvelStandInVideo";

struct Video {
  double frameRate = 30;
  std::vector<testing::VideoSegment> segments;
  int64_t frames = 0;  // all segments together

  // Walks the segments in order, subtracting each one's length until the frame falls inside one.
  // For example, with segments of 10 and 5 frames, frame 12 passes the first (12 becomes 2) and
  // lands in the second. The fallback to the last segment needs at least one segment, and every
  // Video that OpenVideo returns has one.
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
  // The scheme test ignores case, so "FILE:" and "File:" match too. Each URI character is lowered
  // and compared with the lowercase scheme.
  const std::wstring scheme = L"file:";
  if (uri.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), uri.begin(), [](wchar_t a, wchar_t b) {
        return static_cast<wint_t>(a) == std::towlower(static_cast<wint_t>(b));
      }))
    return std::nullopt;
  std::wstring rest = uri.substr(scheme.size());
  while (!rest.empty() && rest.front() == L'/') rest.erase(0, 1);
  rest = rest.substr(0, rest.find_first_of(L"?#"));
  std::string utf8 = to_string(rest), path;
  // Escapes are decoded byte by byte on the UTF-8 text, so a multi-byte escape such as %C3%A9
  // rebuilds its UTF-8 sequence. A '%' without two hex digits after it is copied as it stands.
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
  // Only a regular file holds a video; a pipe there is not waited on.
  std::string text;
  try {
    // Any hresult_error from reading, such as a missing file, means no video rather than an error
    // for the caller.
    text = standin::ReadRegularFile(*path);
  } catch (const hresult_error&) {
    return nullptr;
  }
  try {
    // Any std::exception from parsing the JSON or reading its members is caught below and also
    // means no video.
    JSValue description = ParseJson(text)[kVideoMember];
    auto video = std::make_shared<Video>();
    video->frameRate = description["frameRate"].AsDouble();
    // The negated test also turns away NaN, which fails every comparison, as well as zero and
    // negative rates. Rates above 1000 are refused too.
    if (!(video->frameRate > 0) || video->frameRate > 1000) return nullptr;
    for (auto& segment : description["segments"].AsArray()) {
      testing::VideoSegment s;
      s.width = static_cast<uint32_t>(segment["width"].AsInt64());
      s.height = static_cast<uint32_t>(segment["height"].AsInt64());
      s.frames = segment["frames"].AsInt64();
      // Segments of zero or negative length are skipped. So they can never be chosen by SegmentOf
      // and never count toward the total.
      if (s.frames <= 0) continue;
      video->segments.push_back(s);
      video->frames += s.frames;
    }
    // A file whose segments are all empty yields nothing. Every returned video therefore has
    // frames > 0, which the modulo and division by frames elsewhere rely on.
    return video->frames > 0 ? video : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Reads `bytes` bytes starting at `at` as a little-endian number, taking the highest byte first.
// The caller must make sure they lie within `b`.
uint32_t ReadLe(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// The playing time of PCM WAV bytes (the "data" chunk at the byte rate of the "fmt " chunk),
// or nothing when the bytes are no WAV file the player can play.
std::optional<TimeSpan> WavDuration(const std::vector<uint8_t>& b) {
  auto id = [&](size_t at, const char* name) { return std::memcmp(b.data() + at, name, 4) == 0; };
  if (b.size() < 12 || !id(0, "RIFF") || !id(8, "WAVE")) return std::nullopt;
  uint32_t byteRate = 0;
  // Walks the RIFF chunks after the 12-byte header. Each chunk has a 4-byte id, a 4-byte
  // little-endian size and then its body. The "fmt " chunk must come before "data", or the byte
  // rate is still zero and the bytes are refused.
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = ReadLe(b, at + 4, 4);
    size_t body = at + 8;
    if (id(at, "fmt ") && size >= 16 && body + 16 <= b.size()) {
      // The format tag is the first field of "fmt "; the byte rate sits 8 bytes into the body.
      if (ReadLe(b, body, 2) != 1) return std::nullopt;  // PCM only
      byteRate = ReadLe(b, body + 8, 4);
    } else if (id(at, "data")) {
      if (byteRate == 0) return std::nullopt;
      // A data size that claims more than the buffer holds is cut to the bytes actually present.
      // For example, 64000 bytes at 32000 bytes per second gives 2 s, which is 20,000,000 ticks of
      // 100 ns.
      uint64_t available = std::min<uint64_t>(size, b.size() - body);
      return TimeSpan(static_cast<int64_t>(available * 10'000'000 / byteRate));
    }
    // Chunk bodies of odd size are followed by one pad byte, so the next chunk starts at an even
    // offset.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

struct MediaSourceImpl {
  // Empty for a source made from a stream.
  std::wstring uri;
  // A source made from a stream: its bytes and content type (empty for a URI source).
  std::shared_ptr<const std::vector<uint8_t>> audio;
  std::wstring contentType;
};

struct MediaPlayerImpl {
  using FrameEvent = event<const MediaPlayer&>;
  using EndedEvent = event<const MediaPlayer&>;
  using FailedEvent = event<const MediaPlayer&, const MediaPlayerFailedEventArgs&>;

  // Guards every field below. Events are always raised after it is released, so a handler may call
  // back into the player.
  std::mutex mutex;
  bool muted = false;
  bool looping = false;
  bool frameServer = false;
  bool closed = false;
  bool playing = false;
  MediaSource source;
  // Set once the source has been read. A second Play does not read the file again, and a failed
  // read is not retried until the source is set anew.
  bool opened = false;                 // the source was opened (whether or not it held a video)
  std::shared_ptr<const Video> video;  // null when it held none
  // With looping this keeps growing across passes. The frame in the video is current % frames, and
  // the pass is current / frames.
  int64_t current = -1;                // frames presented since the source was set, less one
  // The clock of the current run: frame `anchorFrame` is due at `anchorTime`.
  clock::time_point anchorTime;
  int64_t anchorFrame = 0;
  // Every Play, Pause, Source change, Close, end and failure bumps it. Work posted earlier then
  // sees a different number and does nothing.
  uint64_t generation = 0;  // ticks scheduled under an older one do nothing
  // Replaced by Close; a frame being raised keeps the one it took.
  std::shared_ptr<FrameEvent> frameAvailable = std::make_shared<FrameEvent>();
  // A weak reference, so work posted to the scheduler does not keep a dropped player alive. The
  // constructor sets it.
  std::weak_ptr<MediaPlayerImpl> self;

  MediaPlayerAudioCategory audioCategory = MediaPlayerAudioCategory::Other;
  bool autoPlay = false;
  bool commandManagerEnabled = true;
  // An audio source: its duration once opened (nothing when it is no playable WAV), how much of
  // it had played when the current run began, and how it ended.
  std::optional<TimeSpan> audioDuration;
  TimeSpan audioPlayed{};
  bool audioEnded = false;
  bool audioFailed = false;
  std::shared_ptr<EndedEvent> mediaEnded = std::make_shared<EndedEvent>();
  std::shared_ptr<FailedEvent> mediaFailed = std::make_shared<FailedEvent>();

  // A source carrying audio bytes takes the audio path; any other source is treated as a video
  // URI.
  bool IsAudioLocked() const { return source && detail::StandinAccess::Internal(source)->audio != nullptr; }

  TimeSpan AudioPositionLocked() const {
    // While playing, the position is what had played before this run plus the time since the run
    // began, capped at the duration. For example, 0.5 s played, 3 s since the anchor and 2 s
    // duration gives 2 s.
    if (!playing || !audioDuration) return audioPlayed;
    return std::min(*audioDuration, audioPlayed + (standin::Scheduler::Get().Now() - anchorTime));
  }

  // Opens the audio source when needed and runs it from where it stands.
  void PlayAudioLocked() {
    if (!opened) {
      opened = true;
      // Parsed only once per source. A source that is no playable WAV stays so and fails on every
      // Play.
      audioDuration = WavDuration(*detail::StandinAccess::Internal(source)->audio);
    }
    if (!audioDuration) {
      FailAudioLocked(MediaPlayerError::SourceNotSupported, MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
      return;
    }
    // A run that reached the end starts again from zero; a paused one resumes where it stood.
    if (audioEnded) {
      audioEnded = false;
      audioPlayed = TimeSpan{};
    }
    audioFailed = false;
    playing = true;
    ++generation;
    anchorTime = standin::Scheduler::Get().Now();
    std::weak_ptr<MediaPlayerImpl> weak = self;
    uint64_t tick = generation;
    // The end is due after the time still left. For example, a 2 s clip paused at 0.5 s ends 1.5 s
    // after this Play.
    standin::Scheduler::Get().PostAt(anchorTime + (*audioDuration - audioPlayed), [weak, tick] {
      if (auto player = weak.lock()) player->EndAudio(tick);
    });
  }

  // Stops the run and raises MediaFailed on a media thread.
  void FailAudioLocked(MediaPlayerError error, HRESULT code) {
    // The position is taken before playing is cleared, because once cleared AudioPositionLocked
    // only returns audioPlayed.
    audioPlayed = AudioPositionLocked();
    playing = false;
    audioFailed = true;
    ++generation;
    std::weak_ptr<MediaPlayerImpl> weak = self;
    uint64_t tick = generation;
    std::shared_ptr<FailedEvent> raise = mediaFailed;
    standin::Scheduler::Get().Post([weak, tick, raise, error, code] {
      auto player = weak.lock();
      if (!player) return;
      {
        std::lock_guard lock(player->mutex);
        // A Play, Pause, Source change or Close between the post and now changed the generation,
        // so the failure is dropped.
        if (player->closed || player->generation != tick) return;
      }
      (*raise)(detail::StandinAccess::Make<MediaPlayer>(player),
               detail::StandinAccess::Make<MediaPlayerFailedEventArgs>(error, code, L"The media could not be played."));
    });
  }

  // On a media thread: the run of `tick` (none: whatever runs now) has reached the end.
  bool EndAudio(std::optional<uint64_t> tick) {
    // Held so the MediaPlayer handed to handlers stays backed by a live impl while they run.
    std::shared_ptr<MediaPlayerImpl> keep = self.lock();
    std::shared_ptr<EndedEvent> raise;
    {
      std::lock_guard lock(mutex);
      // Returns false when nothing was ended; EndPlayingAudio counts only the true results.
      if (closed || !playing || !IsAudioLocked() || (tick && *tick != generation)) return false;
      playing = false;
      audioEnded = true;
      // A clip that could not be parsed has no duration, and then the position becomes zero.
      audioPlayed = audioDuration.value_or(TimeSpan{});
      ++generation;
      raise = mediaEnded;
    }
    (*raise)(detail::StandinAccess::Make<MediaPlayer>(keep));
    return true;
  }

  void ThrowIfClosedLocked() const {
    if (closed) throw hresult_error(RO_E_CLOSED, L"The object has been closed.");
  }

  clock::time_point DueLocked(int64_t frame) const {
    // Times are reckoned from the anchor each time rather than by adding one interval per frame,
    // so rounding does not build up. For example, at 30 frames per second, 3 frames past the
    // anchor is 1e7 * 3 / 30 = 1,000,000 ticks, which is 0.1 s later.
    auto ticks = std::llround(static_cast<double>(frame - anchorFrame) * 1e7 / video->frameRate);
    return anchorTime + TimeSpan(ticks);
  }

  // Whether frame number `next` (counting every pass) comes at all.
  bool HasFrameLocked(int64_t next) const { return video && (looping || next < video->frames); }

  // When no further frame comes, playing stops here. A later Play then starts over, unless looping
  // was switched on meanwhile.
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
      // A tick from an older generation is stale and does nothing. So is any tick after Pause or
      // Close, or while stopped.
      if (closed || !playing || (tick && *tick != generation)) return;
      int64_t next = current + 1;
      if (!HasFrameLocked(next)) return;
      current = next;
      // A frame presented ahead of the clock re-anchors the timing at now. It also bumps the
      // generation, so the tick already posted for this frame is dropped and the next one is due a
      // full frame interval from now.
      if (!tick) {
        ++generation;
        anchorTime = standin::Scheduler::Get().Now();
        anchorFrame = current;
      }
      ScheduleLocked(current + 1);
      // The frame counts as presented even with the frame server off; only the event depends on
      // it.
      if (frameServer) raise = frameAvailable;
    }
    if (raise) (*raise)(detail::StandinAccess::Make<MediaPlayer>(keep));
  }
};

}  // namespace detail

namespace {

// Guards the list of players, which is separate from each player's own mutex.
std::mutex gPlayersMutex;
std::vector<std::weak_ptr<detail::MediaPlayerImpl>>& Players() {
  // Allocated once and never freed.
  static auto* players = new std::vector<std::weak_ptr<detail::MediaPlayerImpl>>();
  return *players;
}

}  // namespace

MediaSource MediaSource::CreateFromUri(const Uri& uri) {
  MediaSource source;
  source.impl_ = std::make_shared<detail::MediaSourceImpl>();
  source.impl_->uri = uri.RawUri();
  return source;
}

MediaSource MediaSource::CreateFromStream(const SpeechSynthesisStream& stream, const std::wstring& contentType) {
  // The player reads the stream's own bytes: a long speech is held once, not once more here.
  std::shared_ptr<const std::vector<uint8_t>> bytes = standin::SynthesisStreamBytes(stream);
  MediaSource source;
  source.impl_ = std::make_shared<detail::MediaSourceImpl>();
  source.impl_->audio = std::move(bytes);
  source.impl_->contentType = contentType;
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
  // Entries of players already released are pruned on each construction, so the list does not keep
  // growing with dead entries.
  std::erase_if(Players(), [](const auto& weak) { return weak.expired(); });
  Players().push_back(impl_);
}

// Defines a bool getter and setter for each field. Both throw RO_E_CLOSED once the player is
// closed.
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

// Setting a source drops the video, the frame count and the audio progress. The generation bump
// makes pending frame, end and failure work do nothing. Only an audio source starts at once under
// AutoPlay; a video source still waits for Play.
void MediaPlayer::Source(const MediaSource& value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  impl_->source = value;
  impl_->opened = false;
  impl_->video.reset();
  impl_->current = -1;
  impl_->playing = false;
  impl_->audioDuration.reset();
  impl_->audioPlayed = TimeSpan{};
  impl_->audioEnded = false;
  impl_->audioFailed = false;
  ++impl_->generation;
  if (impl_->autoPlay && impl_->IsAudioLocked()) impl_->PlayAudioLocked();
}

MediaPlaybackSession MediaPlayer::PlaybackSession() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return detail::StandinAccess::Make<MediaPlaybackSession>(impl_);
}

MediaPlayerAudioCategory MediaPlayer::AudioCategory() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return impl_->audioCategory;
}

void MediaPlayer::AudioCategory(MediaPlayerAudioCategory value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  impl_->audioCategory = value;
}

bool MediaPlayer::AutoPlay() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return impl_->autoPlay;
}

void MediaPlayer::AutoPlay(bool value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  impl_->autoPlay = value;
}

MediaPlaybackCommandManager MediaPlayer::CommandManager() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return detail::StandinAccess::Make<MediaPlaybackCommandManager>(impl_);
}

bool MediaPlaybackCommandManager::IsEnabled() const {
  std::lock_guard lock(player_->mutex);
  player_->ThrowIfClosedLocked();
  return player_->commandManagerEnabled;
}

void MediaPlaybackCommandManager::IsEnabled(bool value) const {
  std::lock_guard lock(player_->mutex);
  player_->ThrowIfClosedLocked();
  player_->commandManagerEnabled = value;
}

void MediaPlayer::Play() const {
  std::unique_lock lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  // Play while already playing, or with no source, is ignored.
  if (impl_->playing || !impl_->source) return;
  if (impl_->IsAudioLocked()) {
    impl_->PlayAudioLocked();
    return;
  }
  if (!impl_->opened) {
    std::wstring uri = detail::StandinAccess::Internal(impl_->source)->uri;
    // The lock is released while the file is read. Close, another Play or a Source change may run
    // meanwhile, so everything is checked again after relocking.
    lock.unlock();
    auto video = OpenVideo(uri);  // file work outside the lock
    lock.lock();
    impl_->ThrowIfClosedLocked();
    // Another Play already opened it, or the source was changed or cleared, so this read is
    // discarded.
    if (impl_->opened || !impl_->source || detail::StandinAccess::Internal(impl_->source)->uri != uri) return;
    impl_->opened = true;
    impl_->video = std::move(video);
  }
  // A URI that held no video leaves Play doing nothing, and it raises no failure.
  if (!impl_->video || impl_->playing) return;
  // Without looping, a video played to its last frame starts again from frame 0. When looping,
  // current just keeps counting into the next pass.
  if (!impl_->looping && impl_->current + 1 >= impl_->video->frames) impl_->current = -1;  // played to the end
  impl_->playing = true;
  ++impl_->generation;
  impl_->anchorTime = standin::Scheduler::Get().Now();
  // The first frame of the run is due right away, at the anchor time.
  impl_->anchorFrame = impl_->current + 1;
  impl_->ScheduleLocked(impl_->current + 1);
}

void MediaPlayer::Pause() const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  // For audio, the position is saved before playing is cleared. For video, current is kept, so the
  // next Play resumes with frame current + 1.
  impl_->audioPlayed = impl_->AudioPositionLocked();
  impl_->playing = false;
  ++impl_->generation;
}

void MediaPlayer::Close() const {
  // New empty events are made outside the mutex and swapped in. The old handlers end up in these
  // locals.
  std::shared_ptr<detail::MediaPlayerImpl::FrameEvent> handlers = std::make_shared<detail::MediaPlayerImpl::FrameEvent>();
  auto ended = std::make_shared<detail::MediaPlayerImpl::EndedEvent>();
  auto failed = std::make_shared<detail::MediaPlayerImpl::FailedEvent>();
  {
    std::lock_guard lock(impl_->mutex);
    // Closing twice does nothing.
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->playing = false;
    ++impl_->generation;
    impl_->source = MediaSource();
    impl_->video.reset();
    std::swap(handlers, impl_->frameAvailable);
    std::swap(ended, impl_->mediaEnded);
    std::swap(failed, impl_->mediaFailed);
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
  // After Close the handlers were already replaced, so removing does nothing. Adding, by contrast,
  // throws.
  if (!impl_->closed) impl_->frameAvailable->remove(token);
}

event_token MediaPlayer::MediaEnded(std::function<void(const MediaPlayer&)> handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return impl_->mediaEnded->add(std::move(handler));
}

void MediaPlayer::MediaEnded(event_token token) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->closed) impl_->mediaEnded->remove(token);
}

event_token MediaPlayer::MediaFailed(
    std::function<void(const MediaPlayer&, const MediaPlayerFailedEventArgs&)> handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->ThrowIfClosedLocked();
  return impl_->mediaFailed->add(std::move(handler));
}

void MediaPlayer::MediaFailed(event_token token) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->closed) impl_->mediaFailed->remove(token);
}

void MediaPlayer::CopyFrameToVideoSurface(const IDirect3DSurface& surface, const Rect& destination) const {
  int64_t frame, loop;
  SizeInt32 size;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ThrowIfClosedLocked();
    // Only legal with the frame server on and at least one frame presented.
    if (!impl_->frameServer || !impl_->video || impl_->current < 0)
      throw hresult_error(E_ILLEGAL_METHOD_CALL, L"A method was called at an unexpected time.");
    // For example, current 47 with 20 frames gives frame 7 of pass 2. The size is that of the
    // frame's own segment.
    frame = impl_->current % impl_->video->frames;
    loop = impl_->current / impl_->video->frames;
    auto& segment = impl_->video->SegmentOf(frame);
    size = SizeInt32{static_cast<int32_t>(segment.width), static_cast<int32_t>(segment.height)};
  }
  // The destination is rounded to whole pixels, with each of the four values rounded on its own.
  RectInt32 pixels{static_cast<int32_t>(std::lround(destination.X)), static_cast<int32_t>(std::lround(destination.Y)),
                   static_cast<int32_t>(std::lround(destination.Width)),
                   static_cast<int32_t>(std::lround(destination.Height))};
  standin::CopyIntoSurface(surface, frame, loop, size, pixels);
}

namespace testing {

// Writes the JSON layout that OpenVideo reads back, under the same marker member. Segments given
// zero or negative frames are written out but skipped when read.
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
  // Strong references are taken under the list mutex, and each player is then locked on its own.
  // So the list mutex and a player mutex are never held together.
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
    if (player->source) {
      const auto& source = *detail::StandinAccess::Internal(player->source);
      state.source = source.uri;
      state.contentType = source.contentType;
      if (source.audio) state.audioBytes = source.audio->size();
    }
    state.audioDuration = player->audioDuration.value_or(TimeSpan{});
    state.audioPosition = player->AudioPositionLocked();
    state.ended = player->audioEnded;
    state.failed = player->audioFailed;
    state.audioCategory = player->audioCategory;
    state.autoPlay = player->autoPlay;
    state.commandManagerEnabled = player->commandManagerEnabled;
    state.playing = player->playing;
    state.muted = player->muted;
    state.looping = player->looping;
    state.frameServer = player->frameServer;
    state.closed = player->closed;
    // Frame and pass are filled in only once a frame has been presented.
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
  // The lambda captures locals by reference; this stays valid because the caller waits below for
  // it to finish. Presenting happens on a scheduler thread, as scheduled frames do.
  standin::Scheduler::Get().Post([&players, &done] {
    for (auto& player : players) player->Present(std::nullopt);
    // The references are dropped on the media thread, before the waiting caller is released.
    players.clear();
    done.set_value();
  });
  finished.wait();
}

namespace {

std::vector<std::shared_ptr<detail::MediaPlayerImpl>> LivePlayers() {
  std::vector<std::shared_ptr<detail::MediaPlayerImpl>> players;
  std::lock_guard lock(gPlayersMutex);
  for (auto& weak : Players())
    if (auto player = weak.lock()) players.push_back(player);
  return players;
}

// Runs `work` on a media thread and waits for it.
int OnMediaThread(std::function<int()> work) {
  std::promise<int> done;
  auto finished = done.get_future();
  // Capturing by reference holds because get() blocks until the work has set the value.
  standin::Scheduler::Get().Post([&work, &done] { done.set_value(work()); });
  return finished.get();
}

}  // namespace

int EndPlayingAudio() {
  auto players = LivePlayers();
  return OnMediaThread([&players] {
    int count = 0;
    // Ends whatever audio run is current in each player, whatever its due time, and counts the
    // players that actually ended.
    for (auto& player : players) count += player->EndAudio(std::nullopt) ? 1 : 0;
    players.clear();
    return count;
  });
}

int FailPlayingAudio(HRESULT error) {
  auto players = LivePlayers();
  return OnMediaThread([&players, error] {
    int count = 0;
    for (auto& player : players) {
      std::shared_ptr<detail::MediaPlayerImpl::FailedEvent> raise;
      {
        std::lock_guard lock(player->mutex);
        // Only a player playing audio fails; closed, stopped and video players are skipped and not
        // counted.
        if (player->closed || !player->playing || !player->IsAudioLocked()) continue;
        player->audioPlayed = player->AudioPositionLocked();
        player->playing = false;
        player->audioFailed = true;
        ++player->generation;
        raise = player->mediaFailed;
      }
      (*raise)(detail::StandinAccess::Make<MediaPlayer>(player),
               detail::StandinAccess::Make<MediaPlayerFailedEventArgs>(MediaPlayerError::DecodingError, error,
                                                                      L"The media could not be played."));
      ++count;
    }
    players.clear();
    return count;
  });
}

}  // namespace testing

}  // namespace plat
