/*
 * Tests for the Resampler, covering several behaviours. Equal, zero, negative, NaN and infinite
 * rates pass samples straight through with no taps. Down-sampling taps are symmetric with unit
 * gain. Reset restores a fresh state, and up-sampling interpolates linearly. Output does not
 * depend on how the input is cut into blocks, whole-clip resamplers match one call bit for bit,
 * and the output count and frequency response follow the rates. The fast filter and Process match
 * their plain counterparts bit for bit, and extreme ratios keep at most one sample pending. The
 * helpers make seeded noise and sines, feed a resampler block by block through Convert, measure
 * RMS levels and compare floats by their bits.
 */
#include "app/voice/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace quorvel::Voice {
namespace {

// A fixed seed gives the same samples on every run, uniform in [-1, 1), so expected outputs can be
// recomputed from a second resampler.
std::vector<float> Noise(std::size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> samples(count);
  for (float& s : samples) s = uniform(random);
  return samples;
}

// The phase is computed from the index in double for each sample, so no error builds up over a
// second of samples.
std::vector<float> Sine(double frequency, double rate, std::size_t count, double amplitude) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return samples;
}

// Feeds `input` in blocks of `block` samples (the whole input at once for 0).
std::vector<float> Convert(Resampler& resampler, const std::vector<float>& input, std::size_t block) {
  std::vector<float> output;
  // A block of 0 means the whole input in one Process call.
  if (block == 0) block = input.size();
  for (std::size_t i = 0; i < input.size(); i += block) {
    // The last block is shorter. For example, 4800 samples in blocks of 7 end with a block of 4800
    // - 685 x 7 = 5.
    resampler.Process(input.data() + i, std::min(block, input.size() - i), output);
  }
  return output;
}

// Mean power from `skip` on, in dB. 10 log10 of the mean square equals 20 log10 of the RMS, and
// only differences between two such levels are compared.
double RmsDb(const std::vector<float>& samples, std::size_t skip) {
  double sum = 0.0;
  for (std::size_t i = skip; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return 10.0 * std::log10(sum / static_cast<double>(samples.size() - skip));
}

// Same bits, NaN of any payload counting as equal to NaN.
::testing::AssertionResult SameBits(const std::vector<float>& expected, const std::vector<float>& actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Comparing bits rather than with == tells 0.0 from -0.0. NaN payloads are excused because two
    // computations may yield different NaN bits.
    const bool bothNan = std::isnan(expected[i]) && std::isnan(actual[i]);
    if (!bothNan && std::bit_cast<uint32_t>(expected[i]) != std::bit_cast<uint32_t>(actual[i])) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << expected[i] << " and " << actual[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Every case here takes the no-filter path. Each 7-sample block must come out in full at once, so
// nothing is held back.
TEST(Resampler, PassesSamplesThroughWithoutDelayWhenThereIsNothingToConvert) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double inRate, outRate;
  } cases[] = {{16000, 16000}, {48000, 48000}, {0, 16000},   {16000, 0},   {-44100, 16000},
               {48000, -1},    {nan, 16000},   {16000, nan}, {inf, 16000}, {24000, inf}};
  const std::vector<float> input = Noise(1000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
    Resampler resampler(c.inRate, c.outRate);
    EXPECT_TRUE(resampler.taps().empty());
    std::vector<float> output{42.0f};
    // A zero count must append nothing: the 42 already in the output stays alone.
    resampler.Process(input.data(), 0, output);
    EXPECT_EQ(output, std::vector<float>{42.0f});
    output.clear();
    for (std::size_t i = 0; i < input.size(); i += 7) {
      const std::size_t n = std::min<std::size_t>(7, input.size() - i);
      resampler.Process(input.data() + i, n, output);
      // After the block starting at i = 7, all 14 samples fed so far must be out.
      ASSERT_EQ(output.size(), i + n) << "a block is held back";
    }
    EXPECT_EQ(output, input);
  }
}

// Five down-sampling ratios, including the near-unity 16001 to 16000, which still gets a filter.
TEST(Resampler, FilterTapsAreSymmetricWithUnitGain) {
  const struct {
    double inRate, outRate;
  } cases[] = {{48000, 16000}, {44100, 16000}, {96000, 16000}, {16001, 16000}, {48000, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
    const Resampler resampler(c.inRate, c.outRate);
    const std::vector<float>& taps = resampler.taps();
    ASSERT_EQ(taps.size(), Resampler::kTapCount);
    double sum = 0.0;
    for (float tap : taps) sum += tap;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (std::size_t i = 0; i < taps.size(); ++i) {
      // Symmetric taps give a linear-phase filter, the same delay at every frequency.
      EXPECT_NEAR(taps[i], taps[taps.size() - 1 - i], 1e-7) << "tap " << i;
    }
    // The largest tap sits at index 15, the centre of the symmetry.
    EXPECT_EQ(std::max_element(taps.begin(), taps.end()) - taps.begin(), 15);
    EXPECT_NEAR(taps.front(), 0.0f, 1e-18);
    EXPECT_NEAR(taps.back(), 0.0f, 1e-18);
  }
  // A third of the rate: cut-off 0.15 cycles per input sample, so the centre tap is about 2 x 0.15.
  EXPECT_NEAR(Resampler(48000, 16000).taps()[15], 0.29999, 5e-6);
  // step() is input samples per output sample: 48000 / 16000 = 3.
  EXPECT_DOUBLE_EQ(Resampler(48000, 16000).step(), 3.0);

  // Up-sampling and equal rates get no filter at all.
  for (const auto& [inRate, outRate] :
       {std::pair{16000.0, 48000.0}, {24000.0, 48000.0}, {16000.0, 16000.0}}) {
    EXPECT_TRUE(Resampler(inRate, outRate).taps().empty()) << inRate << " -> " << outRate;
  }
}

TEST(Resampler, FirstOutputAfterConstructionOrResetIsTheFirstPendingSample) {
  const std::vector<float> input = Noise(200, 2);
  for (const auto& [inRate, outRate] :
       {std::pair{48000.0, 16000.0}, {44100.0, 16000.0}, {24000.0, 48000.0}}) {
    SCOPED_TRACE(std::to_string(inRate) + " -> " + std::to_string(outRate));
    Resampler resampler(inRate, outRate);
    const std::vector<float> fresh = Convert(resampler, input, 0);
    ASSERT_FALSE(fresh.empty());
    // Without taps the first pending sample is the first input; with them, the filter has only
    // zeros behind the first input.
    const float first = resampler.taps().empty() ? input[0] : resampler.taps()[30] * input[0];
    EXPECT_EQ(fresh[0], first);

    const std::vector<float> other = Noise(333, 3);
    // Converting other data in blocks of 50 leaves position, pending samples and history behind,
    // which Reset must clear.
    Convert(resampler, other, 50);
    resampler.Reset();
    EXPECT_EQ(Convert(resampler, input, 0), fresh)
        << "Reset must forget position, pending samples and history";
  }
}

// With step 0.5, outputs fall on input positions 0, 0.5, 1, 1.5 and so on. After 2, 4, -6 they are
// 2, (2+4)/2 = 3, 4 and (4-6)/2 = -1. The extra 0.5 adds -6 and (-6+0.5)/2 = -2.75.
TEST(Resampler, UpSamplingByTwoInterpolatesHalfway) {
  Resampler resampler(24000, 48000);
  std::vector<float> output;
  const float first[] = {2.0f};
  resampler.Process(first, 1, output);
  EXPECT_TRUE(output.empty()) << "a lone sample waits for its right-hand neighbour";

  const float next[] = {4.0f, -6.0f};
  resampler.Process(next, 2, output);
  EXPECT_EQ(output, (std::vector<float>{2.0f, 3.0f, 4.0f, -1.0f}));

  const float last[] = {0.5f};
  resampler.Process(last, 1, output);
  EXPECT_EQ(output, (std::vector<float>{2.0f, 3.0f, 4.0f, -1.0f, -6.0f, -2.75f}));
}

TEST(Resampler, BlockSizeDoesNotChangeTheStream) {
  const std::vector<float> input = Noise(4800, 4);
  // Steps of 3 and 0.5 are exact in a double: any cut gives the same bits.
  for (const auto& [inRate, outRate] : {std::pair{48000.0, 16000.0}, {24000.0, 48000.0}}) {
    Resampler whole(inRate, outRate);
    const std::vector<float> expected = Convert(whole, input, 0);
    for (std::size_t block : {1, 7, 480, 4799}) {
      SCOPED_TRACE(std::to_string(inRate) + " -> " + std::to_string(outRate) + " in blocks of " +
                   std::to_string(block));
      Resampler resampler(inRate, outRate);
      EXPECT_EQ(Convert(resampler, input, block), expected);
      // At most one sample stays pending, the one an output between two inputs is waiting on.
      EXPECT_LE(resampler.pendingSamples(), 1u);
    }
  }
  // 44100 / 16000 is not exact: only the rounding of the read position may differ.
  Resampler whole(44100, 16000);
  const std::vector<float> expected = Convert(whole, input, 0);
  for (std::size_t block : {1, 7, 441, 480}) {
    SCOPED_TRACE("44100 -> 16000 in blocks of " + std::to_string(block));
    Resampler resampler(44100, 16000);
    const std::vector<float> actual = Convert(resampler, input, block);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
      ASSERT_NEAR(actual[i], expected[i], 1e-6f) << "sample " << i;
  }
}

// ForWholeClip resamplers must reproduce, bit for bit, what a plain resampler gives for the whole
// input in one call, both through Process and through ProcessPlain, and even at equal rates.
TEST(Resampler, AWholeClipCutIntoBlocksGivesTheBitsOfOneCall) {
  const std::vector<float> input = Noise(30000, 5);
  const struct {
    double inRate, outRate;
  } cases[] = {{22050, 48000}, {44100, 16000}, {22050, 24000}, {16000, 44100}, {12000, 24000}, {48000, 48000}};
  for (const auto& c : cases) {
    Resampler whole(c.inRate, c.outRate);
    const std::vector<float> expected = Convert(whole, input, 0);
    for (std::size_t block : {1, 7, 480, 4096}) {
      SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) + " in blocks of " +
                   std::to_string(block));
      Resampler clip = Resampler::ForWholeClip(c.inRate, c.outRate);
      EXPECT_TRUE(SameBits(Convert(clip, input, block), expected));
      EXPECT_LE(clip.pendingSamples(), 1u);
      Resampler plain = Resampler::ForWholeClip(c.inRate, c.outRate);
      std::vector<float> plainOut;
      for (std::size_t i = 0; i < input.size(); i += block)
        plain.ProcessPlain(input.data() + i, std::min(block, input.size() - i), plainOut);
      EXPECT_TRUE(SameBits(plainOut, expected));
    }
  }
  // What the clip's position is for: a stream cut into blocks rounds its position otherwise.
  Resampler whole(22050, 48000), stream(22050, 48000);
  EXPECT_FALSE(SameBits(Convert(stream, input, 480), Convert(whole, input, 0)));
}

// One second of input must give about one second of output.
TEST(Resampler, OutputCountFollowsTheRateRatio) {
  for (const auto& [inRate, outRate] :
       {std::pair{48000.0, 16000.0}, {44100.0, 16000.0}, {24000.0, 48000.0}, {16000.0, 44100.0}}) {
    SCOPED_TRACE(std::to_string(inRate) + " -> " + std::to_string(outRate));
    Resampler resampler(inRate, outRate);
    const std::size_t inputs = static_cast<std::size_t>(inRate);  // one second
    const std::size_t outputs = Convert(resampler, Noise(inputs, 5), 480).size();
    // The tolerance is ceil(out / in) + 1 samples. For example, 2 for 48000 to 16000 and
    // ceil(2.756) + 1 = 4 for 16000 to 44100.
    EXPECT_NEAR(static_cast<double>(outputs), outRate, std::ceil(outRate / inRate) + 1);
  }
}

// Levels measured after the filter has settled (the first 100 output samples are left out).
TEST(Resampler, KeepsThePassBandAndAttenuatesAboveTheCutOff) {
  const struct {
    double inRate, outRate, frequency;
    double minDb, maxDb;  // output level relative to the input
  } cases[] = {
      // Pass band. Up-sampling only interpolates linearly, which droops a little: about 0.04 dB
      // at 1 kHz from 24 kHz, 0.1 dB from 16 kHz.
      {48000, 16000, 1000, -0.05, 0.05},
      {48000, 16000, 3000, -0.05, 0.05},
      {44100, 16000, 1000, -0.05, 0.05},
      {24000, 48000, 1000, -0.1, 0.0},
      {16000, 48000, 1000, -0.2, 0.0},
      // Stop band, from 12 kHz up for a 7.2 kHz cut-off.
      {48000, 16000, 13000, -200, -70},
      {48000, 16000, 15000, -200, -70},
      {48000, 16000, 20000, -200, -70},
      {44100, 16000, 13000, -200, -70},
      {44100, 16000, 18000, -200, -70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frequency) + " Hz, " + std::to_string(c.inRate) + " -> " +
                 std::to_string(c.outRate));
    // One second of sine at amplitude 0.5, fed in 20 ms blocks of 480 at 24 kHz or 48 kHz.
    const std::vector<float> input = Sine(c.frequency, c.inRate, static_cast<std::size_t>(c.inRate), 0.5);
    Resampler resampler(c.inRate, c.outRate);
    const std::vector<float> output = Convert(resampler, input, 480);
    // Gain is the output level, past its settling, minus the input level over all samples.
    const double gainDb = RmsDb(output, 100) - RmsDb(input, 0);
    EXPECT_GE(gainDb, c.minDb);
    EXPECT_LE(gainDb, c.maxDb);
  }
}

// FilterFast must give the bits of FilterPlain for the same input and taps, including zeros of
// both signs, denormals, huge values, infinity and NaN.
TEST(Resampler, FastFilterGivesTheBitsOfThePlainOne) {
  std::vector<float> in = Noise(1100, 6);
  // Values whose products and sums round differently when summed in another order or fused.
  const float edgeValues[] = {0.0f,   -0.0f,   1e-40f,          -3e-39f,     1e30f,
                            -1e30f, 3.4e38f, 1.17549435e-38f, 16777217.0f, 1e-7f};
  // Every 13th sample is replaced by the next edge value in turn.
  for (std::size_t i = 0; i < in.size(); i += 13) in[i] = edgeValues[(i / 13) % std::size(edgeValues)];
  in[500] = std::numeric_limits<float>::infinity();
  in[700] = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [inRate, outRate] :
       {std::pair{48000.0, 16000.0}, {44100.0, 16000.0}, {96000.0, 44100.0}}) {
    const std::vector<float> taps = Resampler(inRate, outRate).taps();
    // Every count from 0 to 79, then every 97th from 80 up to 1050.
    for (std::size_t count = 0; count <= 1070; count += (count < 80 ? 1 : 97)) {
      SCOPED_TRACE(std::to_string(inRate) + " -> " + std::to_string(outRate) + ", count " +
                   std::to_string(count));
      std::vector<float> plain(count), fast(count);
      FilterPlain(in.data(), count, taps.data(), plain.data());
      FilterFast(in.data(), count, taps.data(), fast.data());
      ASSERT_TRUE(SameBits(plain, fast));
    }
  }
}

TEST(Resampler, ProcessGivesTheBitsOfThePlainDefinition) {
  std::mt19937 random(7);
  std::vector<float> input = Noise(20000, 8);
  // Every 101st sample becomes a denormal (odd index) or negative zero (even index).
  for (std::size_t i = 0; i < input.size(); i += 101) input[i] = (i % 2) ? 1e-40f : -0.0f;
  const struct {
    double inRate, outRate;
  } cases[] = {{48000, 16000}, {44100, 16000}, {24000, 48000}, {22050, 48000},
               {48000, 44100}, {96000, 16000}, {16000, 44100}, {16000, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
    Resampler fast(c.inRate, c.outRate), plain(c.inRate, c.outRate);
    std::vector<float> fastOut, plainOut;
    // Random block sizes include 0, so empty calls are exercised too.
    std::uniform_int_distribution<std::size_t> blockSize(0, 700);
    for (std::size_t i = 0; i < input.size();) {
      const std::size_t n = std::min(blockSize(random), input.size() - i);
      fast.Process(input.data() + i, n, fastOut);
      plain.ProcessPlain(input.data() + i, n, plainOut);
      ASSERT_TRUE(SameBits(plainOut, fastOut)) << "after input sample " << i + n;
      i += n;
      // This is true only for the one block that crosses input sample 10000, so both resamplers
      // are reset exactly once, in step.
      if (i > 10000 && i - n <= 10000) {
        fast.Reset();
        plain.Reset();
      }
    }
  }
}

TEST(Resampler, ExtremeRatiosKeepAtMostOneSampleWaiting) {
  const std::vector<float> input = Noise(480, 9);
  // After the first output the read position lies beyond the range of any integer type: every
  // later sample is skipped and none is kept.
  Resampler down(1e30, 1);
  std::vector<float> output;
  // That is 100 blocks of 480, 48000 inputs, and still only the first output appears.
  for (int block = 0; block < 100; ++block) {
    down.Process(input.data(), input.size(), output);
    ASSERT_EQ(down.pendingSamples(), 0u) << "block " << block;
  }
  ASSERT_EQ(output.size(), 1u);
  // As after construction, the first output is the last tap times the first input.
  EXPECT_EQ(output[0], down.taps()[30] * input[0]);

  // 1 Hz to 1000 Hz: about a thousand outputs per input sample, all between the inputs.
  Resampler up(1, 1000);
  output.clear();
  up.Process(input.data(), 3, output);
  EXPECT_NEAR(static_cast<double>(output.size()), 2000.0, 1.0);
  EXPECT_EQ(up.pendingSamples(), 1u);
  const auto [low, high] = std::minmax({input[0], input[1], input[2]});
  // Linear interpolation never leaves the range of the inputs, apart from 1e-6 of rounding.
  for (float s : output) {
    ASSERT_GE(s, low - 1e-6f);
    ASSERT_LE(s, high + 1e-6f);
  }
}

}  // namespace
}  // namespace quorvel::Voice
