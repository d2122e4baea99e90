#include "app/voice/SpeechActivityDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::Voice {

bool operator==(const Activity& a, const Activity& b) {
  return a.type == b.type && a.levelDb == b.levelDb && a.noiseDb == b.noiseDb && a.peakDb == b.peakDb &&
         a.whileSpeaking == b.whileSpeaking && a.durationMs == b.durationMs && a.forced == b.forced;
}

void PrintTo(const Activity& a, std::ostream* out) {
  *out << "{type " << a.type << ", level " << a.levelDb << ", noise " << a.noiseDb << ", peak " << a.peakDb
       << ", while speaking " << a.whileSpeaking << ", duration " << a.durationMs << ", forced " << a.forced
       << "}";
}

namespace {

constexpr double kQuietDb = -80.0;
constexpr double kLoudDb = -20.0;

// Feeds `count` frames of `levelDb`; returns the 1-based number of the first of them that gives a
// start or an end, with that result, or {0, 0} when none does.
struct Change {
  int frame = 0;
  int32_t result = 0;
};

Change Feed(SpeechActivityDetector& detector, double levelDb, int count) {
  for (int frame = 1; frame <= count; ++frame) {
    const int32_t result = detector.Process(levelDb);
    if (result != 0) return {frame, result};
  }
  return {};
}

// 50 quiet frames (past the warm-up, noise floor at -80 dB), then loud frames up to the start.
Change QuietThenLoud(SpeechActivityDetector& detector) {
  EXPECT_EQ(Feed(detector, kQuietDb, 50).result, 0);
  EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -80.0);
  return Feed(detector, kLoudDb, 100);
}

TEST(SpeechActivityDetector, QuietRoomNeverStartsAndTheFloorSettlesAtItsLowerLimit) {
  SpeechActivityDetector detector(700);
  EXPECT_EQ(Feed(detector, -90.0, 200).result, 0);
  EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -80.0);
  EXPECT_FALSE(detector.inSpeech);
}

TEST(SpeechActivityDetector, StartNeedsLoudFramesForTheOnsetOfItsMode) {
  {
    SCOPED_TRACE("lenient: threshold -50 dB, 160 ms");
    SpeechActivityDetector detector(700);
    const Change start = QuietThenLoud(detector);
    EXPECT_EQ(start.result, 1);
    // The first loud frame is still below -50 dB after smoothing: 8 frames of onset from the 2nd.
    EXPECT_EQ(start.frame, 9);
    EXPECT_NEAR(detector.smoothedLevelDb, -22.42, 0.005);
    EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -80.0);
    EXPECT_EQ(detector.durationMs, 160);
    EXPECT_EQ(detector.onsetMs, 0);
  }
  {
    SCOPED_TRACE("strict while the device speaks: threshold -42 dB, 240 ms");
    SpeechActivityDetector detector(700);
    detector.whileSpeaking = true;
    const Change start = QuietThenLoud(detector);
    EXPECT_EQ(start.result, 1);
    EXPECT_EQ(start.frame, 14);
    EXPECT_EQ(detector.durationMs, 240);
  }
}

// The threshold is the mode's margin above the noise floor, or the mode's lowest threshold when
// the room is quieter: lenient max(-50, noise + 10), strict max(-42, noise + 18). The margins win
// from a -60 dB floor up; the floor itself stops at -30 dB.
TEST(SpeechActivityDetector, TheThresholdFollowsTheNoiseFloorOfALouderRoom) {
  const struct {
    double roomDb;
    double noiseDb;  // the floor the room gives
    double lenientDb, strictDb;
  } rooms[] = {
      {-90.0, -80.0, -50.0, -42.0}, {-65.0, -65.0, -50.0, -42.0}, {-55.0, -55.0, -45.0, -37.0},
      {-50.0, -50.0, -40.0, -32.0}, {-40.0, -40.0, -30.0, -22.0}, {-25.0, -30.0, -20.0, -12.0},
  };
  for (const auto& room : rooms) {
    for (bool strict : {false, true}) {
      const double threshold = strict ? room.strictDb : room.lenientDb;
      // Half a dB above the threshold starts speech once the onset is there; half a dB below never.
      for (double offsetDb : {0.5, -0.5}) {
        SCOPED_TRACE("room " + std::to_string(room.roomDb) + (strict ? ", strict" : ", lenient") + ", level " +
                     std::to_string(threshold + offsetDb));
        SpeechActivityDetector detector(700);
        detector.whileSpeaking = strict;
        ASSERT_EQ(Feed(detector, room.roomDb, 50).result, 0);
        ASSERT_NEAR(detector.noiseFloorDb, room.noiseDb, 1e-9);
        const Change start = Feed(detector, threshold + offsetDb, 100);
        EXPECT_EQ(start.result, offsetDb > 0 ? 1 : 0);
        EXPECT_NEAR(detector.noiseFloorDb, room.noiseDb, 1e-9);
      }
    }
  }
}

// Feeds the level that brings the smoothed level to `smoothedDb`.
int32_t ProcessSmoothedTo(SpeechActivityDetector& detector, double smoothedDb) {
  return detector.Process((smoothedDb - 0.7 * detector.smoothedLevelDb) / 0.3);
}

// In a -80 dB room, frames whose smoothed level is -30 dB (L, loud in both modes) or -70 dB (Q,
// quiet in both): each loud frame adds 20 ms to the onset, each quiet one takes 40 ms off, down
// to 0; the start comes when the onset reaches 160 ms (lenient) or 240 ms (strict) and leaves it 0.
TEST(SpeechActivityDetector, EachQuietFrameTakesFortyMillisecondsOffTheOnset) {
  const struct {
    const char* frames;
    bool strict;
    std::vector<int32_t> onsetMs;  // after each frame
    int startFrame;                // 1-based; 0: none
  } cases[] = {
      {"LQLQLQLQ", false, {20, 0, 20, 0, 20, 0, 20, 0}, 0},
      {"LLQLLQLLQLLQ", false, {20, 40, 0, 20, 40, 0, 20, 40, 0, 20, 40, 0}, 0},
      {"QQLQQLL", false, {0, 0, 20, 0, 0, 20, 40}, 0},
      {"LLLQLLLQLLLQLLLQLLLQLLLQ",
       false,
       {20, 40, 60, 20, 40, 60, 80, 40, 60, 80, 100, 60, 80, 100, 120, 80, 100, 120, 140, 100, 120, 140, 0, 0},
       23},
      {"LLLLLLLQLLL", false, {20, 40, 60, 80, 100, 120, 140, 100, 120, 140, 0}, 11},
      {"LLLLLLLLLLLQLLL", true, {20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 180, 200, 220, 0}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frames) + (c.strict ? ", strict" : ", lenient"));
    SpeechActivityDetector detector(700);
    detector.whileSpeaking = c.strict;
    ASSERT_EQ(Feed(detector, kQuietDb, 50).result, 0);
    std::vector<int32_t> onsets;
    int startFrame = 0;
    for (int frame = 1; c.frames[frame - 1] != '\0'; ++frame) {
      const int32_t result = ProcessSmoothedTo(detector, c.frames[frame - 1] == 'L' ? -30.0 : -70.0);
      if (result == 1 && startFrame == 0) startFrame = frame;
      EXPECT_TRUE(result == 0 || result == 1) << "frame " << frame;
      onsets.push_back(detector.onsetMs);
    }
    EXPECT_EQ(onsets, c.onsetMs);
    EXPECT_EQ(startFrame, c.startFrame);
    EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -80.0);
  }
}

TEST(SpeechActivityDetector, EndComesAfterTheConfiguredSilence) {
  // 100 loud frames, then quiet ones. After the loud part the smoothed level needs two frames to
  // fall below -55 dB (lenient threshold less 5 dB) and one to fall below -47 dB (strict).
  const struct {
    int32_t endSilenceMs;
    bool whileSpeaking;
    int endFrame;  // counted from the first quiet frame
    int32_t durationMs;
  } cases[] = {
      {700, false, 2 + 35, 2020},
      {300, false, 2 + 15, 2020},
      {3000, false, 2 + 150, 2020},
      {700, true, 1 + 35, 1980},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("end silence " + std::to_string(c.endSilenceMs) +
                 (c.whileSpeaking ? ", while speaking" : ""));
    SpeechActivityDetector detector(c.endSilenceMs);
    detector.whileSpeaking = c.whileSpeaking;
    ASSERT_EQ(Feed(detector, kQuietDb, 50).result, 0);
    const Change start = Feed(detector, kLoudDb, 100);
    ASSERT_EQ(start.result, 1);
    ASSERT_EQ(Feed(detector, kLoudDb, 100 - start.frame).result, 0);
    const Change end = Feed(detector, kQuietDb, 400);
    EXPECT_EQ(end.result, 2);
    EXPECT_EQ(end.frame, c.endFrame);
    // Onset plus the voiced frames after the start; the trailing silence does not count.
    EXPECT_EQ(detector.reportedDurationMs, c.durationMs);
    EXPECT_NEAR(detector.reportedPeakDb, -20.0, 1e-9);
    EXPECT_FALSE(detector.forced);
    EXPECT_FALSE(detector.inSpeech);
    EXPECT_EQ(detector.silenceMs, 0);
    EXPECT_EQ(detector.durationMs, 0);
  }
}

TEST(SpeechActivityDetector, LoudFromTheFirstFrameWaitsForTheWarmUp) {
  SpeechActivityDetector detector(700);
  EXPECT_EQ(Feed(detector, kLoudDb, 15).result, 0);
  // The floor follows the level during the warm-up, held at its upper limit: threshold -20 dB,
  // which the constant -20 dB level just reaches.
  EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -30.0);
  EXPECT_EQ(detector.onsetMs, 0);
  const Change start = Feed(detector, kLoudDb, 100);
  EXPECT_EQ(start.result, 1);
  EXPECT_EQ(15 + start.frame, 23);
}

TEST(SpeechActivityDetector, ContinuousSpeechIsCutAfterSixtySeconds) {
  SpeechActivityDetector detector(700);
  const Change start = Feed(detector, kLoudDb, 100);
  ASSERT_EQ(start.frame, 23);
  // The duration starts at the 160 ms onset and grows 20 ms a frame up to 60000 ms.
  const Change end = Feed(detector, kLoudDb, 5000);
  EXPECT_EQ(end.result, 2);
  EXPECT_EQ(end.frame, (60000 - 160) / 20);
  EXPECT_TRUE(detector.forced);
  EXPECT_EQ(detector.reportedDurationMs, 60000);
  EXPECT_DOUBLE_EQ(detector.reportedPeakDb, -20.0);
  // No silence needed for the next start: a new onset of 160 ms.
  const Change next = Feed(detector, kLoudDb, 100);
  EXPECT_EQ(next.result, 1);
  EXPECT_EQ(next.frame, 8);
  // A normal end after that is not forced.
  EXPECT_EQ(Feed(detector, kQuietDb, 100).result, 2);
  EXPECT_FALSE(detector.forced);
}

TEST(SpeechActivityDetector, HoldOverKeepsTheStrictModeFor300MsAfterTheDeviceStopsSpeaking) {
  // -45 dB lies between the lenient (-50) and the strict (-42) threshold; -20 dB above both.
  const struct {
    double levelDb;
    int framesWhileSpeaking;  // of this level, before the flag drops
    int startFrame;           // counted from the drop of the flag
  } cases[] = {
      {-45.0, 30, 15 + 8},  // 15 strict frames do not count, the 16th is lenient: 8 frames of onset
      {-20.0, 0, 14},       // loud enough for the strict mode: 12 frames of onset from the 3rd
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.levelDb));
    SpeechActivityDetector detector(700);
    ASSERT_EQ(Feed(detector, kQuietDb, 50).result, 0);
    detector.SetWhileSpeaking(true);
    EXPECT_EQ(detector.holdOverMs, 0);
    ASSERT_EQ(Feed(detector, c.levelDb, c.framesWhileSpeaking).result, 0);
    detector.SetWhileSpeaking(false);
    EXPECT_EQ(detector.holdOverMs, 300);
    const Change start = Feed(detector, c.levelDb, 100);
    EXPECT_EQ(start.result, 1);
    EXPECT_EQ(start.frame, c.startFrame);
    EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -80.0);
  }
  SpeechActivityDetector detector(700);
  detector.SetWhileSpeaking(false);
  EXPECT_EQ(detector.holdOverMs, 0) << "no hold-over without a fall from true";
  detector.SetWhileSpeaking(true);
  detector.SetWhileSpeaking(true);
  EXPECT_EQ(detector.holdOverMs, 0);
}

TEST(SpeechActivityDetector, NoiseFloorFallsAtOnceAndRisesSlowly) {
  const struct {
    double levelDb;  // after 50 quiet frames
    double riseDb;   // per frame
    bool inSpeech;
  } cases[] = {{-60.0, 0.12, false}, {kLoudDb, 0.1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.levelDb));
    SpeechActivityDetector detector(700);
    ASSERT_EQ(Feed(detector, kQuietDb, 50).result, 0);
    int fullRises = 0;
    double previous = detector.noiseFloorDb;
    for (int frame = 1; frame <= 400; ++frame) {
      detector.Process(c.levelDb);
      ASSERT_EQ(detector.inSpeech, c.inSpeech && frame >= 9);
      const double rise = detector.noiseFloorDb - previous;
      // Never faster than its rate; slower only where it reaches its target.
      ASSERT_GE(rise, 0.0) << "frame " << frame;
      ASSERT_LE(rise, c.riseDb + 1e-9) << "frame " << frame;
      if (std::abs(rise - c.riseDb) < 1e-9) ++fullRises;
      previous = detector.noiseFloorDb;
    }
    EXPECT_GE(fullRises, 100);
  }
  // A quieter level takes the floor down in the same frame.
  SpeechActivityDetector detector(700);
  ASSERT_EQ(Feed(detector, -60.0, 50).result, 0);
  EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -60.0);
  detector.Process(-70.0);
  EXPECT_DOUBLE_EQ(detector.smoothedLevelDb, -63.0);
  EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -63.0);
}

TEST(SpeechActivityDetector, NoiseFloorRemembersAQuietWindowForThreeSeconds) {
  // A quiet window of 500 ms, in any slot of the ring, holds the floor down until six windows
  // have completed after it; the floor rises in the frame after that.
  for (int quietWindow = 0; quietWindow < 8; ++quietWindow) {
    SCOPED_TRACE("quiet window " + std::to_string(quietWindow));
    SpeechActivityDetector detector(700);
    ASSERT_EQ(Feed(detector, -60.0, quietWindow * 25).result, 0);
    ASSERT_EQ(Feed(detector, kQuietDb, 25).result, 0);
    const double quietFloor = detector.noiseFloorDb;
    EXPECT_LT(quietFloor, -79.99);
    int firstRise = 0;
    for (int frame = 1; frame <= 200 && firstRise == 0; ++frame) {
      detector.Process(-60.0);
      if (detector.noiseFloorDb > quietFloor) firstRise = frame;
    }
    EXPECT_EQ(firstRise, 25 * 6 + 1);
  }
}

TEST(SpeechActivityDetector, EachSpeechReportsItsOwnPeak) {
  SpeechActivityDetector detector(700);
  ASSERT_EQ(Feed(detector, kQuietDb, 50).result, 0);
  for (double levelDb : {-20.0, -30.0}) {
    SCOPED_TRACE("level " + std::to_string(levelDb));
    ASSERT_EQ(Feed(detector, levelDb, 100).result, 1);
    ASSERT_EQ(Feed(detector, levelDb, 100).result, 0);
    ASSERT_EQ(Feed(detector, kQuietDb, 100).result, 2);
    EXPECT_NEAR(detector.reportedPeakDb, levelDb, 1e-6);
  }
}

TEST(SpeechActivityDetector, LevelExactlyAtTheThresholdIsLoud) {
  // Past the warm-up, noise floor -60 dB held by the ring: lenient threshold exactly -50 dB.
  // 0.3 x -50 + 0.7 x -50 is exactly -50 in doubles.
  const struct {
    double levelDb;
    int32_t result;
  } cases[] = {{-50.0, 1}, {-50.000001, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.levelDb));
    SpeechActivityDetector detector(700);
    detector.frameCount = 100;
    detector.smoothedLevelDb = -50.0;
    detector.noiseFloorDb = -60.0;
    detector.windowFrames = 5;
    detector.windowMinimumDb = -50.0;
    detector.windowMinima.fill(-60.0);
    detector.ringCount = 6;
    detector.onsetMs = 140;
    EXPECT_EQ(detector.Process(c.levelDb), c.result);
    EXPECT_DOUBLE_EQ(detector.noiseFloorDb, -60.0);
  }
}

TEST(SpeechActivityDetector, EndSilenceOptionIsClamped) {
  const struct {
    int32_t option, endSilenceMs;
  } cases[] = {{0, 700},     {-5, 700},    {std::numeric_limits<int32_t>::min(), 700},
               {100, 300},   {300, 300},   {1234, 1234},
               {3000, 3000}, {5000, 3000}, {std::numeric_limits<int32_t>::max(), 3000}};
  for (const auto& c : cases) {
    EXPECT_EQ(SpeechActivityDetector(c.option).endSilenceMs, c.endSilenceMs) << "option " << c.option;
  }
}

TEST(SpeechActivityDetector, FrameCountStopsAtItsMaximum) {
  SpeechActivityDetector detector(700);
  detector.frameCount = std::numeric_limits<int32_t>::max() - 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(detector.Process(kQuietDb), 0);
  EXPECT_EQ(detector.frameCount, std::numeric_limits<int32_t>::max());
}

TEST(SpeechActivityDetector, CaptureSamplesBecomePcm16) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float sample;
    int16_t pcm;
  } cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-7.0f, -32767},
      {inf, 32767},
      {-inf, -32767},
      {nan, 0},
      {0.5f, 16384},
      {-0.5f, -16384},
      {1.0f / 32767, 1},
      {-1.0f / 32767, -1},
      {0.4f / 32767, 0},
      {0.6f / 32767, 1},
      // Times 32767 exactly 2.5 in single precision: halves go away from zero, not to even.
      {0x1.40028p-14f, 3},
      {-0x1.40028p-14f, -3},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToPcm16(c.sample), c.pcm) << "sample " << c.sample;
}

TEST(SpeechActivityDetector, FrameLevelIsTheRmsInDecibelsOfFullScale) {
  // Frames alternating between two values; the level adds 1e-9 to the RMS (so -180 dB for zeros).
  const struct {
    int16_t a, b;
    double rms;  // of full scale
  } cases[] = {
      {0, 0, 0.0},
      {16384, -16384, 0.5},
      {-32768, -32768, 1.0},
      {32767, 0, 32767.0 / 32768 / std::sqrt(2.0)},
      {33, -33, 33.0 / 32768},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> frame;
    for (std::size_t i = 0; i < SpeechActivityDetector::kFrameSamples; ++i)
      frame.push_back(i % 2 ? c.b : c.a);
    EXPECT_NEAR(FrameLevelDb(frame.data()), 20 * std::log10(c.rms + 1e-9), 1e-9) << c.a << ", " << c.b;
  }
  std::vector<int16_t> zeros(SpeechActivityDetector::kFrameSamples, 0);
  EXPECT_DOUBLE_EQ(FrameLevelDb(zeros.data()), -180.0);
}

// 1 s of silence, 2 s of a 440 Hz tone at 0.1 (about -23 dB), 2 s of silence, at 16 kHz.
std::vector<float> Utterance() {
  std::vector<float> samples(5 * 16000, 0.0f);
  for (std::size_t i = 16000; i < 3 * 16000; ++i) {
    samples[i] =
        static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
  }
  return samples;
}

TEST(SpeechActivityDetector, FeedingCutsCaptureIntoFramesWhateverTheBlockSize) {
  const std::vector<float> samples = Utterance();

  // The same frames, converted and measured here and handed to Process one by one.
  SpeechActivityDetector reference(700);
  std::vector<Activity> expected;
  for (std::size_t i = 0; i + SpeechActivityDetector::kFrameSamples <= samples.size();
       i += SpeechActivityDetector::kFrameSamples) {
    std::vector<int16_t> frame;
    for (std::size_t j = 0; j < SpeechActivityDetector::kFrameSamples; ++j)
      frame.push_back(FloatToPcm16(samples[i + j]));
    const int32_t result = reference.Process(FrameLevelDb(frame.data()));
    if (result != 0) {
      expected.push_back({result, reference.smoothedLevelDb, reference.noiseFloorDb, reference.reportedPeakDb,
                          false, reference.reportedDurationMs, reference.forced});
    }
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].type, 1);
  EXPECT_EQ(expected[1].type, 2);
  EXPECT_NEAR(expected[1].peakDb, 20 * std::log10(0.1 / std::sqrt(2.0)), 0.1);
  EXPECT_NEAR(expected[1].durationMs, 2000, 100);

  for (std::size_t block : {1, 100, 320, 333, 1600, 80000}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    SpeechActivityDetector detector(700);
    std::vector<int16_t> buffer;
    std::vector<Activity> activities;
    for (std::size_t i = 0; i < samples.size(); i += block) {
      FeedSpeechActivity(detector, samples.data() + i, std::min(block, samples.size() - i), buffer,
                         activities);
      ASSERT_LT(buffer.size(), SpeechActivityDetector::kFrameSamples);
      ASSERT_EQ(buffer.size(),
                (i + std::min(block, samples.size() - i)) % SpeechActivityDetector::kFrameSamples);
    }
    EXPECT_EQ(activities, expected);
  }
}

TEST(SpeechActivityDetector, ActivityTellsTheModeBeforeTheFrame) {
  // The last 20 ms of hold-over run out in the frame that completes a strict onset: the start is
  // still one made while the device spoke, so it may interrupt that speech.
  SpeechActivityDetector detector(700);
  ASSERT_EQ(Feed(detector, kQuietDb, 50).result, 0);
  detector.smoothedLevelDb = kLoudDb;
  detector.onsetMs = 220;
  detector.holdOverMs = 20;
  std::vector<int16_t> buffer;
  std::vector<Activity> activities;
  const std::vector<float> samples(SpeechActivityDetector::kFrameSamples, 3277.0f / 32767);  // -20 dB
  FeedSpeechActivity(detector, samples.data(), samples.size(), buffer, activities);
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].type, 1);
  EXPECT_TRUE(activities[0].whileSpeaking);
  EXPECT_EQ(detector.holdOverMs, 0);
  EXPECT_EQ(activities[0].levelDb, detector.smoothedLevelDb);
  EXPECT_EQ(activities[0].noiseDb, -80.0);

  // Lenient from the start: not a barge-in.
  SpeechActivityDetector lenient(700);
  activities.clear();
  const std::vector<float> utterance = Utterance();
  FeedSpeechActivity(lenient, utterance.data(), utterance.size(), buffer, activities);
  ASSERT_FALSE(activities.empty());
  EXPECT_FALSE(activities[0].whileSpeaking);
}

}  // namespace
}  // namespace quorvel::Voice
