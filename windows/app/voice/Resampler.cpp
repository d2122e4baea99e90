#include "app/voice/Resampler.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

// Every product and every sum here is rounded on its own (the build turns floating-point
// contraction off for this file), so the plain and the fast filter agree to the bit.

namespace quorvel::Voice {

namespace {

constexpr std::size_t kCentreTap = Resampler::kTapCount / 2;

// Four float lanes: one SSE register on x86-64, one NEON register on arm64.
typedef float Lanes __attribute__((vector_size(16)));
constexpr std::size_t kLaneCount = sizeof(Lanes) / sizeof(float);
static_assert(kLaneCount == 4);
// Lane groups filtered together: enough independent sums to hide the latency of the additions.
constexpr std::size_t kGroupCount = 8;

inline Lanes Load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline Lanes Broadcast(float x) { return Lanes{x, x, x, x}; }

// Integer part of a read position, which is >= 0; at most `limit`, also for a position beyond
// the range of size_t.
inline std::size_t WholeSamples(double position, std::size_t limit) {
  return position >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(position);
}

// Windowed-sinc low-pass in double precision; cut-off `fc` in cycles per input sample.
std::vector<float> MakeTaps(double fc) {
  constexpr double pi = std::numbers::pi;
  const double span = static_cast<double>(Resampler::kTapCount - 1);
  std::vector<float> taps(Resampler::kTapCount);
  double sum = 0.0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const double d = static_cast<double>(i) - static_cast<double>(kCentreTap);
    const double ideal = d == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * d) / (pi * d);
    const double n = static_cast<double>(i);
    const double blackman = 0.42 - 0.5 * std::cos(2.0 * pi * n / span) + 0.08 * std::cos(4.0 * pi * n / span);
    taps[i] = static_cast<float>(blackman * ideal);
    sum += taps[i];
  }
  // Unit gain at 0 Hz: a constant signal keeps its level.
  for (float& tap : taps) tap = static_cast<float>(tap / sum);
  return taps;
}

}  // namespace

Resampler::Resampler(double inRate, double outRate)
    : inRate_(inRate), outRate_(outRate), step_(outRate > 0 ? inRate / outRate : 1.0) {
  const bool usable = std::isfinite(inRate) && std::isfinite(outRate) && inRate > 0 && outRate > 0 &&
                      std::isfinite(step_) && step_ > 0;
  passThrough_ = !usable || inRate == outRate;
  if (!passThrough_ && inRate > outRate) taps_ = MakeTaps(0.45 * outRate / inRate);
  Reset();
}

Resampler Resampler::ForWholeClip(double inRate, double outRate) {
  Resampler clip(inRate, outRate);
  clip.wholeClip_ = true;
  return clip;
}

void Resampler::Reset() {
  position_ = 0.0;
  dropped_ = 0;
  pending_.clear();
  history_.assign(taps_.empty() ? 0 : kHistoryLength, 0.0f);
}

void Resampler::Process(const float* samples, std::size_t count, std::vector<float>& output) {
  if (count == 0) return;
  if (passThrough_) {
    output.insert(output.end(), samples, samples + count);
    return;
  }
  if (taps_.empty()) {
    pending_.insert(pending_.end(), samples, samples + count);
  } else {
    history_.insert(history_.end(), samples, samples + count);
    const std::size_t first = pending_.size();
    pending_.resize(first + count);
    FilterFast(history_.data(), count, taps_.data(), pending_.data() + first);
    history_.erase(history_.begin(), history_.end() - kHistoryLength);
  }
  Interpolate(output);
  DropConsumed();
}

void Resampler::ProcessPlain(const float* samples, std::size_t count, std::vector<float>& output) {
  if (count == 0) return;
  if (passThrough_) {
    for (std::size_t i = 0; i < count; ++i) output.push_back(samples[i]);
    return;
  }
  if (taps_.empty()) {
    for (std::size_t i = 0; i < count; ++i) pending_.push_back(samples[i]);
  } else {
    for (std::size_t i = 0; i < count; ++i) history_.push_back(samples[i]);
    for (std::size_t i = 0; i < count; ++i) {
      float sum = history_[i] * taps_[0];
      for (std::size_t j = 1; j < kTapCount; ++j) sum += history_[i + j] * taps_[j];
      pending_.push_back(sum);
    }
    history_.erase(history_.begin(), history_.end() - kHistoryLength);
  }
  while (position_ + 1 < static_cast<double>(dropped_ + pending_.size())) {
    const std::size_t k = static_cast<std::size_t>(position_);
    const float f = static_cast<float>(position_ - static_cast<double>(k));
    output.push_back((1 - f) * pending_[k - dropped_] + f * pending_[k + 1 - dropped_]);
    position_ += step_;
  }
  DropConsumed();
}

void Resampler::Interpolate(std::vector<float>& output) {
  const float* pending = pending_.data();
  const auto dropped = static_cast<std::int64_t>(dropped_);
  const double size = static_cast<double>(dropped_ + pending_.size());
  const double step = step_;
  double position = position_;
  if (!(position + 1 < size)) return;
  // Room for the outputs of this call, give or take the rounding of the read position; grown
  // again in the rare case that it falls short.
  const double expected = (size - 1 - position) / step;
  const std::size_t room = expected < 65536.0 ? static_cast<std::size_t>(expected) + 2 : 65536;
  std::size_t n = output.size();
  output.resize(n + room);
  float* out = output.data();
  while (position + 1 < size) {
    if (n == output.size()) {
      output.resize(n + room);
      out = output.data();
    }
    // dropped <= position < size - 1: the conversion is in range.
    const auto k = static_cast<std::int64_t>(position);
    const float f = static_cast<float>(position - static_cast<double>(k));
    out[n++] = (1 - f) * pending[k - dropped] + f * pending[k + 1 - dropped];
    position += step;
  }
  output.resize(n);
  position_ = position;
}

void Resampler::DropConsumed() {
  const std::size_t n = WholeSamples(position_ - static_cast<double>(dropped_), pending_.size());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (wholeClip_)
    dropped_ += n;
  else
    position_ -= static_cast<double>(n);
}

void FilterPlain(const float* in, std::size_t count, const float* taps, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    float sum = in[i] * taps[0];
    for (std::size_t j = 1; j < Resampler::kTapCount; ++j) sum += in[i + j] * taps[j];
    out[i] = sum;
  }
}

void FilterFast(const float* in, std::size_t count, const float* taps, float* out) {
  constexpr std::size_t kGroupSamples = kLaneCount * kGroupCount;
  std::size_t i = 0;
  for (; i + kGroupSamples <= count; i += kGroupSamples) {
    // Fully unrolled over the groups so that the sums stay in registers.
    Lanes sum[kGroupCount];
    const Lanes first = Broadcast(taps[0]);
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroupCount; ++g) sum[g] = Load(in + i + g * kLaneCount) * first;
    for (std::size_t j = 1; j < Resampler::kTapCount; ++j) {
      const Lanes tap = Broadcast(taps[j]);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kGroupCount; ++g) sum[g] += Load(in + i + g * kLaneCount + j) * tap;
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroupCount; ++g) Store(out + i + g * kLaneCount, sum[g]);
  }
  for (; i + kLaneCount <= count; i += kLaneCount) {
    Lanes sum = Load(in + i) * Broadcast(taps[0]);
    for (std::size_t j = 1; j < Resampler::kTapCount; ++j) sum += Load(in + i + j) * Broadcast(taps[j]);
    Store(out + i, sum);
  }
  FilterPlain(in + i, count - i, taps, out + i);
}

}  // namespace quorvel::Voice
