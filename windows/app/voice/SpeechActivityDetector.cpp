/*
 * Implements the per-frame speech state machine and the path that feeds it from capture. Each
 * Process call smooths the frame level and updates a noise floor. The floor comes from the minimum
 * of a partly filled 500 ms window and a ring of earlier window minima. Against a threshold chosen
 * by strict or lenient mode, onset time gathers towards a start, and voiced or silent frames
 * during speech lead to an end. FeedSpeechActivity converts floats to PCM16, keeps leftovers in
 * the caller's buffer, measures each complete 320-sample frame and records an Activity for every
 * start or end.
 */
#include "app/voice/SpeechActivityDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::Voice {

namespace {

constexpr int32_t kDefaultEndSilenceMs = 700;
constexpr int32_t kMinEndSilenceMs = 300;
constexpr int32_t kMaxEndSilenceMs = 3000;

// The first 300 ms set the noise floor; no start builds up in them.
constexpr int64_t kWarmUpMs = 300;

// The weights sum to 1. For example, -20 dB after -80 dB smooths to 0.3 x -20 + 0.7 x -80 = -62
// dB.
constexpr double kNewLevelWeight = 0.3;
constexpr double kPreviousLevelWeight = 0.7;

constexpr double kNoiseFloorMinDb = -80.0;
constexpr double kNoiseFloorMaxDb = -30.0;
// The floor falls at once and rises by at most this much per frame.
constexpr double kNoiseRiseInSpeechDb = 0.1;
constexpr double kNoiseRiseQuietDb = 0.12;

constexpr double kLenientMinThresholdDb = -50.0;
constexpr double kLenientAboveNoiseDb = 10.0;
constexpr int32_t kLenientOnsetMs = 160;
// Stricter while the device speaks, so that its own voice in the microphone rarely counts.
constexpr double kStrictMinThresholdDb = -42.0;
constexpr double kStrictAboveNoiseDb = 18.0;
constexpr int32_t kStrictOnsetMs = 240;

constexpr int32_t kOnsetGainMs = 20;
constexpr int32_t kOnsetLossMs = 40;
// In speech a frame still counts as voiced this far below the threshold.
constexpr double kVoicedBelowThresholdDb = 5.0;

}  // namespace

SpeechActivityDetector::SpeechActivityDetector(int32_t endSilenceOption)
    : endSilenceMs(endSilenceOption <= 0 ? kDefaultEndSilenceMs
                                         : std::clamp(endSilenceOption, kMinEndSilenceMs, kMaxEndSilenceMs)) {
}

int32_t SpeechActivityDetector::Process(double levelDb) {
  const bool firstFrame = frameCount == 0;
  // Milliseconds of the session up to and including this frame.
  const int64_t t = static_cast<int64_t>(frameCount) * kFrameMs + kFrameMs;
  // Saturating, so t stops growing instead of wrapping.
  if (frameCount < std::numeric_limits<int32_t>::max()) ++frameCount;

  // The first frame is taken unsmoothed, so the initial -90 does not pull it down.
  const double x = firstFrame ? levelDb : kNewLevelWeight * levelDb + kPreviousLevelWeight * smoothedLevelDb;
  smoothedLevelDb = x;

  // Each window restarts its minimum with its first frame.
  windowMinimumDb = windowFrames == 0 ? x : std::min(windowMinimumDb, x);
  ++windowFrames;
  double candidate = windowMinimumDb;
  // The candidate covers the current partial window plus up to six completed 500 ms windows, 3 to
  // 3.5 s in all.
  for (int32_t r = 0; r < ringCount; ++r) candidate = std::min(candidate, windowMinima[r]);
  // When the 25th frame completes a window, its minimum goes to the ring slot, overwriting the
  // oldest once all six are filled.
  if (windowFrames == kWindowFrames) {
    windowMinima[ringIndex] = windowMinimumDb;
    windowFrames = 0;
    ringIndex = (ringIndex + 1) % kRingSize;
    ringCount = std::min(ringCount + 1, kRingSize);
  }

  const double target = std::clamp(candidate, kNoiseFloorMinDb, kNoiseFloorMaxDb);
  // The floor drops to a lower target at once. During the warm-up it follows the target both ways.
  // Otherwise it rises by at most 0.1 or 0.12 dB per frame.
  if (noiseFloorDb > target || t <= kWarmUpMs) {
    noiseFloorDb = target;
  } else {
    noiseFloorDb = std::min(noiseFloorDb + (inSpeech ? kNoiseRiseInSpeechDb : kNoiseRiseQuietDb), target);
  }

  bool strict = whileSpeaking;
  // Hold-over counts down only while the device is not speaking: 300 ms lasts 15 frames.
  if (!strict && holdOverMs > 0) {
    holdOverMs = std::max(holdOverMs - kFrameMs, 0);
    strict = true;
  }
  // For example, a -80 dB floor gives max(-50, -70) = -50 lenient, and a -55 dB floor gives -45.
  const double threshold = strict ? std::max(kStrictMinThresholdDb, noiseFloorDb + kStrictAboveNoiseDb)
                                  : std::max(kLenientMinThresholdDb, noiseFloorDb + kLenientAboveNoiseDb);

  if (!inSpeech) {
    // Loud frames add 20 ms and others take 40 ms off, down to 0. Nothing gathers in the warm-up.
    if (t > kWarmUpMs && smoothedLevelDb >= threshold) {
      onsetMs += kOnsetGainMs;
    } else {
      onsetMs = std::max(onsetMs - kOnsetLossMs, 0);
    }
    // A lenient start needs 160 ms, 8 loud frames in a row. A strict start needs 12.
    if (onsetMs < (strict ? kStrictOnsetMs : kLenientOnsetMs)) return 0;
    peakDb = smoothedLevelDb;
    inSpeech = true;
    // The onset time counts as part of the speech.
    durationMs = onsetMs;
    onsetMs = 0;
    silenceMs = 0;
    return 1;
  }

  const int32_t previousDurationMs = durationMs;
  durationMs += kFrameMs;
  peakDb = std::max(peakDb, smoothedLevelDb);
  // Length of the speech up to its last voiced frame.
  int32_t lengthMs;
  // Frames up to 5 dB below the threshold still count as voiced, so brief dips do not start the
  // silence.
  if (smoothedLevelDb >= threshold - kVoicedBelowThresholdDb) {
    silenceMs = 0;
    lengthMs = durationMs;
  } else {
    // This gives the duration at the last voiced frame. If that was 2020, the first quiet frame
    // gives 2020 - 0 and the next gives 2040 - 20, both 2020.
    lengthMs = previousDurationMs - silenceMs;
    silenceMs += kFrameMs;
  }
  // Speech ends once the silence reaches endSilenceMs or the duration reaches 60000 ms.
  if (silenceMs < endSilenceMs && durationMs < kForcedEndMs) return 0;

  reportedPeakDb = peakDb;
  // True only when the 60 s limit ended the speech before the silence did.
  forced = silenceMs < endSilenceMs;
  inSpeech = false;
  silenceMs = 0;
  durationMs = 0;
  reportedDurationMs = std::max(lengthMs, 0);
  return 2;
}

void SpeechActivityDetector::SetWhileSpeaking(bool speaking) {
  // Only a fall from true to false starts the hold-over. Repeated calls with the same value change
  // nothing.
  if (whileSpeaking && !speaking) holdOverMs = kHoldOverMs;
  whileSpeaking = speaking;
}

int16_t FloatToPcm16(float sample) {
  // std::clamp would pass NaN through unchanged, so NaN is handled first.
  if (std::isnan(sample)) return 0;
  // Infinities clamp to ±1, so the result stays within -32767..32767.
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  // std::round takes halves away from zero: 2.5 gives 3.
  return static_cast<int16_t>(std::round(scaled));
}

double FrameLevelDb(const int16_t* frame) {
  double sum = 0.0;
  for (std::size_t i = 0; i < SpeechActivityDetector::kFrameSamples; ++i) {
    // 0x1p-15 divides by 32768, so -32768 reads as exactly -1.0 of full scale.
    const double s = frame[i] * 0x1p-15;
    sum += s * s;
  }
  const double meanSquare = sum / static_cast<double>(SpeechActivityDetector::kFrameSamples);
  // The 1e-9 keeps digital silence finite: -180 dB.
  return 20.0 * std::log10(std::sqrt(meanSquare) + 1e-9);
}

void FeedSpeechActivity(SpeechActivityDetector& detector, const float* samples, std::size_t count,
                        std::vector<int16_t>& buffer, std::vector<Activity>& activities) {
  // All new samples are appended before any frame is cut.
  for (std::size_t i = 0; i < count; ++i) buffer.push_back(FloatToPcm16(samples[i]));
  std::size_t offset = 0;
  for (; buffer.size() - offset >= SpeechActivityDetector::kFrameSamples;
       offset += SpeechActivityDetector::kFrameSamples) {
    const double level = FrameLevelDb(buffer.data() + offset);
    // The mode is read before Process, which may use up the last 20 ms of hold-over in this very
    // frame.
    const bool strictBefore = detector.whileSpeaking || detector.holdOverMs > 0;
    const int32_t result = detector.Process(level);
    if (result == 0) continue;
    // Level, floor, peak, duration and forced are read after Process, so they describe the frame
    // just judged.
    activities.push_back(Activity{result, detector.smoothedLevelDb, detector.noiseFloorDb,
                                  detector.reportedPeakDb, strictBefore, detector.reportedDurationMs,
                                  detector.forced});
  }
  // The consumed frames are removed in one erase, leaving fewer than 320 samples for the next
  // call.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace quorvel::Voice
