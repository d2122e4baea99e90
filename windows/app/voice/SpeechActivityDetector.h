#pragma once
// Start and end of the user's speech in the 16 kHz capture of a duplex session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::Voice {

// One start or end of speech, as the "LiveAudioSpeech" event reports it.
struct Activity {
  int32_t type = 0;            // 1 speech start, 2 speech end
  double levelDb = 0.0;        // smoothed level after the frame
  double noiseDb = 0.0;        // noise floor after the frame
  double peakDb = 0.0;         // peak of the last ended speech
  bool whileSpeaking = false;  // the frame was judged in strict mode (device speech or hold-over)
  int32_t durationMs = 0;      // length of the last ended speech, onset included, trailing silence not
  bool forced = false;         // the last end came from the 60 s limit
};

// A state machine fed one level per 20 ms frame: a smoothed level against an adaptive noise floor
// (the lowest smoothed level of the last 3 to 3.5 s, clamped to -80..-30 dB), a start once the
// level has stayed up long enough, an end after the configured silence or 60 s of speech. While
// the device plays speech, and for 300 ms after, it is harder to trigger.
//
// Pure and single-threaded: it lives in the live-audio state for one duplex session and is used
// only under that state's mutex. whileSpeaking and holdOverMs are written by the speech output.
struct SpeechActivityDetector {
  static constexpr int32_t kFrameMs = 20;
  static constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16000 Hz
  static constexpr int32_t kWindowFrames = 25;       // 500 ms
  static constexpr int32_t kRingSize = 6;
  static constexpr int32_t kHoldOverMs = 300;
  static constexpr int32_t kForcedEndMs = 60000;

  // endSilenceOption: the session's "end_silence_ms"; 0 or less gives 700, anything else is
  // clamped to 300..3000.
  explicit SpeechActivityDetector(int32_t endSilenceOption);

  // One 20 ms frame, in capture order: 0 nothing, 1 speech started, 2 speech ended in this frame.
  int32_t Process(double levelDb);

  // Sets whileSpeaking; 300 ms of strict mode follow when it falls from true to false.
  void SetWhileSpeaking(bool speaking);

  int32_t endSilenceMs;
  double noiseFloorDb = -60.0;
  double smoothedLevelDb = -90.0;
  bool inSpeech = false;
  bool whileSpeaking = false;
  int32_t frameCount = 0;        // stops at the int32 maximum
  int32_t holdOverMs = 0;        // strict mode left after the device's speech ended
  int32_t onsetMs = 0;           // loud time gathered towards a start
  int32_t silenceMs = 0;         // quiet time since the last voiced frame of the current speech
  int32_t durationMs = 0;        // since the start, onset included
  double peakDb = -90.0;         // of the current speech
  double windowMinimumDb = 0.0;  // lowest smoothed level of the current window
  int32_t windowFrames = 0;
  std::array<double, kRingSize> windowMinima{};  // minima of the last completed windows
  int32_t ringCount = 0;                         // valid entries of windowMinima
  int32_t ringIndex = 0;                         // slot of the next completed window
  int32_t reportedDurationMs = 0;
  double reportedPeakDb = -90.0;
  bool forced = false;
};

// Capture sample to 16-bit PCM: clamped to -1..1, times 32767, rounded half away from zero.
// NaN gives 0.
int16_t FloatToPcm16(float sample);

// Level of one frame of kFrameSamples samples in dB of full scale; -180 for digital silence.
double FrameLevelDb(const int16_t* frame);

// Feeds a block of 16 kHz capture samples to the detector. `buffer` keeps the samples that do not
// yet fill a frame (fewer than kFrameSamples between calls); every start or end is appended to
// `activities` in order. A start whose whileSpeaking is set may interrupt the device's speech.
void FeedSpeechActivity(SpeechActivityDetector& detector, const float* samples, std::size_t count,
                        std::vector<int16_t>& buffer, std::vector<Activity>& activities);

}  // namespace quorvel::Voice
