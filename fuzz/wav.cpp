// ParseWav on any bytes (copied to a buffer of exactly their size, so AddressSanitizer sees any
// read past them). Checked against a walk of the chunks written from the reader's rules: it
// accepts exactly when the first "data" chunk follows a 16-bit PCM "fmt " with channels and a
// rate, takes the frames of that chunk only, each the mean of its channels, and leaves no
// samples and rate 0 when it refuses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/voice/VoiceHelpers.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

std::uint32_t Le(const std::vector<std::uint8_t>& b, std::uint64_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b[at + static_cast<std::uint64_t>(i)];
  return value;
}

bool IdAt(const std::vector<std::uint8_t>& b, std::uint64_t at, const char* id) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

struct Expected {
  bool accepted = false;
  std::uint32_t rate = 0;
  std::vector<float> samples;
};

Expected Reference(const std::vector<std::uint8_t>& b) {
  Expected e;
  if (b.size() < 12 || !IdAt(b, 0, "RIFF") || !IdAt(b, 8, "WAVE")) return e;
  std::uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  for (std::uint64_t at = 12; at + 8 <= b.size();) {
    const std::uint64_t declared = Le(b, at + 4, 4);
    const std::uint64_t usable = std::min<std::uint64_t>(declared, b.size() - at - 8);
    const std::uint64_t payload = at + 8;
    if (IdAt(b, at, "fmt ") && usable >= 16) {
      format = Le(b, payload, 2);
      channels = Le(b, payload + 2, 2);
      rate = Le(b, payload + 4, 4);
      bits = Le(b, payload + 14, 2);
      if (format == 0xFFFE && usable >= 26) format = Le(b, payload + 24, 2);
    } else if (IdAt(b, at, "data")) {
      if (format != 1 || bits != 16 || channels == 0 || rate == 0) return e;
      const std::uint64_t frames = usable / (2 * channels);
      for (std::uint64_t f = 0; f < frames; ++f) {
        std::int32_t sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
          sum += static_cast<std::int16_t>(Le(b, payload + f * 2 * channels + 2 * c, 2));
        }
        e.samples.push_back(static_cast<float>(sum) / static_cast<float>(channels * 32768u));
      }
      e.accepted = true;
      e.rate = rate;
      return e;
    }
    at += 8 + declared + (declared & 1);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto* exact = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size > 0) std::memcpy(exact, data, size);
  quorvel::Voice::SpeechAudio audio;
  audio.samples.assign(3, 0.5f);  // what an earlier use left
  audio.sampleRate = 99;
  const bool accepted = quorvel::Voice::ParseWav(size == 0 ? nullptr : exact, size, audio);
  std::free(exact);
  const Expected expected = Reference(bytes);
  if (accepted != expected.accepted) Fail("accepts differently from the chunk walk");
  if (!accepted && (!audio.samples.empty() || audio.sampleRate != 0)) Fail("a refusal left samples or a rate");
  if (accepted && audio.sampleRate != expected.rate) Fail("rate");
  if (accepted && audio.samples != expected.samples) Fail("samples are not the data chunk's frames");
  for (const float s : audio.samples) {
    if (!(s >= -1.0f && s < 1.0f)) Fail("a sample outside [-1, 1)");
  }
  return 0;
}
