// Speed of Resampler::Process on the rate pairs of the live audio channel, against the plain
// definition and against speexdsp's resampler at quality 3 on the same signal.
//
// Every converter gets the same 10 s signal in 10 ms blocks, as the audio graph delivers it. Each
// measurement is the fastest of several passes, in nanoseconds per input sample.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "app/voice/Resampler.h"

namespace {

// Each converter runs the whole signal this many times and only the fastest pass counts.
constexpr int kPasses = 15;
constexpr double kSeconds = 10.0;
constexpr int kSpeexQuality = 3;

// Seed 1 gives every run the same noise for a rate. At 16000 Hz output the 9700 Hz tone lies above
// the 8000 Hz Nyquist limit, so the down-sampling filter must remove it.
std::vector<float> TestSignal(double rate) {
  // For example 48000 Hz gives 480000 samples.
  const std::size_t count = static_cast<std::size_t>(rate * kSeconds);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double tones = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                         0.2 * std::sin(2 * std::numbers::pi * 3100 * t) +
                         0.1 * std::sin(2 * std::numbers::pi * 9700 * t);
    samples[i] = static_cast<float>(tones) + noise(random);
  }
  return samples;
}

// Fastest of kPasses runs of `pass`, in nanoseconds per input sample.
template <typename Pass>
double FastestNsPerSample(std::size_t inputCount, Pass pass) {
  double best = 1e300;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
  }
  // Divided by the input count, so rate pairs with different input rates compare per sample.
  return best / static_cast<double>(inputCount);
}

// Compares bit patterns, so +0 against -0 or two NaN payloads count as different.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

struct Result {
  double oursNs, plainNs, speexNs;
  bool identical;
};

Result Measure(uint32_t inRate, uint32_t outRate) {
  const std::vector<float> input = TestSignal(inRate);
  // 480 samples at 48000 Hz and 441 at 44100 Hz; 10 s holds a whole number of these blocks.
  const std::size_t block = inRate / 100;  // 10 ms
  std::vector<float> ours, plain;
  // Reserved up front, so growing the vector never falls inside a timed pass.
  ours.reserve(static_cast<std::size_t>(outRate * kSeconds) + 16);
  plain.reserve(ours.capacity());

  quorvel::Voice::Resampler resampler(inRate, outRate);
  const double oursNs = FastestNsPerSample(input.size(), [&] {
    // Each pass restarts the stream, so after the last pass ours and plain each hold exactly one
    // full conversion for SameBits.
    resampler.Reset();
    ours.clear();
    for (std::size_t i = 0; i < input.size(); i += block) {
      resampler.Process(input.data() + i, std::min(block, input.size() - i), ours);
    }
  });
  const double plainNs = FastestNsPerSample(input.size(), [&] {
    resampler.Reset();
    plain.clear();
    for (std::size_t i = 0; i < input.size(); i += block) {
      resampler.ProcessPlain(input.data() + i, std::min(block, input.size() - i), plain);
    }
  });

  int error = 0;
  SpeexResamplerState* speex = speex_resampler_init(1, inRate, outRate, kSpeexQuality, &error);
  if (speex == nullptr) {
    std::fprintf(stderr, "speex_resampler_init failed: %s\n", speex_resampler_strerror(error));
    std::exit(1);
  }
  // Two 10 ms blocks of output plus a margin: 1024 floats for 48000 Hz output.
  std::vector<float> speexOut(static_cast<std::size_t>(outRate) / 100 * 2 + 64);
  const double speexNs = FastestNsPerSample(input.size(), [&] {
    speex_resampler_reset_mem(speex);
    for (std::size_t i = 0; i < input.size(); i += block) {
      const float* in = input.data() + i;
      spx_uint32_t left = static_cast<spx_uint32_t>(std::min(block, input.size() - i));
      // Speex may take only part of the block when the output buffer fills, so it is fed again
      // until the block is used up; its output is thrown away, as only its speed counts.
      while (left > 0) {
        spx_uint32_t inLength = left;
        spx_uint32_t outLength = static_cast<spx_uint32_t>(speexOut.size());
        speex_resampler_process_float(speex, 0, in, &inLength, speexOut.data(), &outLength);
        in += inLength;
        left -= inLength;
      }
    }
  });
  speex_resampler_destroy(speex);

  // Only the two converters of this class are compared bit for bit; speexdsp's output is not
  // checked.
  return {oursNs, plainNs, speexNs, SameBits(ours, plain)};
}

}  // namespace

int main() {
  // The last pair converts upward, which uses interpolation alone, with no filter taps.
  const struct { uint32_t inRate, outRate; } pairs[] = {{48000, 16000}, {44100, 16000}, {24000, 48000}};

  std::printf("ns per input sample, fastest of %d passes over %.0f s in 10 ms blocks\n", kPasses, kSeconds);
  std::printf("%-15s %9s %9s %9s %13s %10s\n", "rates (Hz)", "ours", "plain", "speexdsp", "speexdsp/ours",
              "identical");
  bool allIdentical = true;
  for (const auto& p : pairs) {
    const Result r = Measure(p.inRate, p.outRate);
    char rates[32];
    std::snprintf(rates, sizeof rates, "%u->%u", p.inRate, p.outRate);
    std::printf("%-15s %9.3f %9.3f %9.3f %13.2f %10s\n", rates, r.oursNs, r.plainNs, r.speexNs,
                r.speexNs / r.oursNs, r.identical ? "yes" : "NO");
    allIdentical = allIdentical && r.identical;
  }
  // A nonzero exit status marks any pair whose outputs differ.
  return allIdentical ? 0 : 1;
}
