#pragma once
// What the stand-in's media player reads of a synthesized speech stream: its bytes, shared with
// the stream rather than copied, as the platform's player reads the stream it was given.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/speech.h"

namespace plat::standin {

// The stream's WAV bytes. Raises what the stream's reads raise (a closed stream: RO_E_CLOSED).
std::shared_ptr<const std::vector<uint8_t>> SynthesisStreamBytes(const SpeechSynthesisStream& stream);

}  // namespace plat::standin
