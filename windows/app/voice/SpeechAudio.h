#pragma once
// Synthesized speech as samples.
#include <cstdint>
#include <vector>

namespace quorvel::Voice {

struct SpeechAudio {
  std::vector<float> samples;  // mono, full scale -1 ... 1
  uint32_t sampleRate = 0;     // Hz; 0 until known
};

}  // namespace quorvel::Voice
