#pragma once
// Test controls for media playback: video files the stand-in can play, the players there are,
// and frames presented ahead of the clock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/media.h"

namespace plat::testing {

// A stretch of video frames of one size.
struct VideoSegment {
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t frames = 0;
};
struct VideoDescription {
  double frameRate = 30;  // frames per second
  std::vector<VideoSegment> segments;
};
// Writes a media file that the stand-in plays as the segments one after another. Any other file
// does not open as media.
void WriteVideoFile(const std::filesystem::path& linuxPath, const VideoDescription& video);

struct PlayerState {
  std::wstring source;  // the source's URI as given, empty without one
  bool playing = false;
  bool muted = false;
  bool looping = false;
  bool frameServer = false;
  bool closed = false;
  int64_t frame = -1;  // the current frame's number within the video, -1 before the first
  int64_t loop = 0;    // passes through the video completed before the current frame
  // Audio sources (synthesized speech).
  std::wstring contentType;  // empty for a source made from a URI
  uint64_t audioBytes = 0;   // the bytes the source was made from
  TimeSpan audioDuration{};  // of a valid WAV source, once opened
  TimeSpan audioPosition{};  // played so far
  bool ended = false;        // played to its end
  bool failed = false;       // raised MediaFailed
  MediaPlayerAudioCategory audioCategory = MediaPlayerAudioCategory::Other;
  bool autoPlay = false;
  bool commandManagerEnabled = true;
};
// The players that are still referenced, oldest first.
std::vector<PlayerState> MediaPlayers();

// Every playing player presents its next frame now, on a media thread, as a decoder running
// ahead of the clock would; returns once their VideoFrameAvailable handlers have returned.
void PresentNextFrames();

// Every player playing an audio source reaches its end (MediaEnded) or breaks off with this
// error (MediaFailed) now, on a media thread; returns how many once their handlers have returned.
int EndPlayingAudio();
int FailPlayingAudio(HRESULT error);

}  // namespace plat::testing
