#pragma once
// Sample-rate conversion of one mono float stream, block by block.
#include <cstddef>
#include <vector>

namespace quorvel::Voice {

// Converts mono 32-bit float samples from inRate to outRate (both in Hz). Going down, the input is
// low-pass filtered at its own rate by a 31-tap windowed sinc (cut-off at 90 % of the output's
// Nyquist frequency) before linear interpolation; going up, the input is only interpolated.
// The read position and the filter history carry over from one block to the next.
//
// One instance serves one stream and has no lock: its owner serialises the calls. Process runs on
// the audio graph's threads and allocates only when one of its vectors has to grow.
class Resampler {
 public:
  static constexpr std::size_t kTapCount = 31;
  static constexpr std::size_t kHistoryLength = kTapCount - 1;

  Resampler(double inRate, double outRate);

  // A converter for one clip of bounded length handed over in blocks: its read position counts
  // from the clip's first sample instead of from the samples still pending, so that the blocks
  // give exactly the bits of one Process call on the whole clip, and the clip need never be held
  // whole. Not for an endless stream: the position loses precision as it grows.
  static Resampler ForWholeClip(double inRate, double outRate);

  // Forgets the stream (read position, pending samples, filter history); keeps rates and taps.
  void Reset();

  // Appends the converted samples of the next `count` input samples to `output` (never clears
  // it). The last input sample, and any fraction of a step, wait for the next block.
  void Process(const float* samples, std::size_t count, std::vector<float>& output);

  // The same conversion computed one sample and one tap at a time, straight from its definition.
  // Process must give exactly the same bits; kept for the tests and the benchmark.
  void ProcessPlain(const float* samples, std::size_t count, std::vector<float>& output);

  double inRate() const { return inRate_; }
  double outRate() const { return outRate_; }
  double step() const { return step_; }
  // kTapCount coefficients adding up to 1 when the converter filters (down-sampling), else empty.
  const std::vector<float>& taps() const { return taps_; }
  // Input-rate samples waiting for the next block: at most one between calls.
  std::size_t pendingSamples() const { return pending_.size(); }

 private:
  void Interpolate(std::vector<float>& output);
  void DropConsumed();

  double inRate_;
  double outRate_;
  // Input samples advanced per output sample.
  double step_;
  // Offset of the next output sample from pending_[0], in input samples; >= 0. Below 1 while a
  // sample waits; 1 or more only when step_ > 1 and pending_ is empty, and then the samples that
  // arrive next are skipped up to it. For a whole clip, counted from its first sample instead.
  double position_ = 0.0;
  // A whole clip: consumed samples leave pending_ without moving position_.
  bool wholeClip_ = false;
  // Samples of the clip that left pending_ before its first element; 0 for a stream.
  std::size_t dropped_ = 0;
  // Samples pass through unchanged: equal rates, a rate that is not a finite number above 0, or
  // rates whose ratio a double cannot hold.
  bool passThrough_;
  std::vector<float> taps_;
  // The last kHistoryLength input samples (zeros after construction and reset), or empty without
  // taps. During a block, the block's samples are appended behind them.
  std::vector<float> history_;
  // Samples at the input rate (filtered when there are taps) not yet consumed; between calls at
  // most one, the last, waiting for its right-hand neighbour.
  std::vector<float> pending_;
};

// Low-pass stage: out[i] = sum over j = 0 .. 30 of in[i + j] * taps[j] for i < count, in single
// precision, added in ascending j. `in` holds count + 30 samples.
// FilterPlain is the definition; FilterFast computes several outputs side by side, each still
// summed in ascending j, and gives the same bits.
void FilterPlain(const float* in, std::size_t count, const float* taps, float* out);
void FilterFast(const float* in, std::size_t count, const float* taps, float* out);

}  // namespace quorvel::Voice
