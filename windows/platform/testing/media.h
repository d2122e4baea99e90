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
};
// The players that are still referenced, oldest first.
std::vector<PlayerState> MediaPlayers();

// Every playing player presents its next frame now, on a media thread, as a decoder running
// ahead of the clock would; returns once their VideoFrameAvailable handlers have returned.
void PresentNextFrames();

}  // namespace plat::testing
