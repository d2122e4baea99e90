// "sim" actions on the till's sound: what the microphone hears, and time passing for the running
// audio graph (which, in the simulated machine, processes audio only when told to). The graph
// runs at the machine's default 48000 Hz in 10 ms quanta.
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/audio.h"

namespace plat::bridge {
namespace {

constexpr double kMachineRate = 48000.0;

// {"count": N}: N quanta (10 ms each) of the running graph; 1 when absent.
SimActionRegistrar audioQuanta("audio-quanta", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  int64_t count = args.Whole("count", 0, 100000).value_or(1);
  if (auto error = args.Error()) return error;
  if (count > 0 && !testing::AudioGraphRunning()) return "no audio graph is running";
  testing::RunAudioQuanta(static_cast<int>(count));
  return std::nullopt;
}, SimTiming::WhileSpeaking);

// {"hz": F, "ms": T, "level": A}: a tone the person at the till makes: F from 0 to 20000 Hz (440
// when absent), T from 0 to 60000 ms (100), A of full scale from 0 to 1 (0.5).
SimActionRegistrar microphoneTone("microphone-tone", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto hz = args.Number("hz", 0, 20000).value_or(440);
  auto ms = args.Number("ms", 0, 60000).value_or(100);
  auto level = args.Number("level", 0, 1).value_or(0.5);
  if (auto error = args.Error()) return error;
  std::vector<float> samples(static_cast<size_t>(ms * kMachineRate / 1000.0));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kMachineRate));
  testing::InjectMicrophoneSamples(samples);
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
