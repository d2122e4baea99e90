// "sim" actions on the till's sound: what the microphone hears, and time passing for the running
// audio graph (which, in the simulated machine, processes audio only when told to). The graph
// runs at the machine's default 48000 Hz in 10 ms quanta.
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/testing/audio.h"

namespace plat::bridge {
namespace {

constexpr double kMachineRate = 48000.0;

std::optional<double> Number(const JSValue& value) {
  if (auto i = value.TryGetInt64()) return static_cast<double>(*i);
  if (value.Type() == JSValueType::Double) return value.AsDouble();
  return std::nullopt;
}

// {"count": N}: N quanta (10 ms each) of the running graph; 1 when absent.
SimActionRegistrar audioQuanta("audio-quanta", [](const JSValue& request, HWND) -> std::optional<std::string> {
  int64_t count = 1;
  if (!request["count"].IsNull()) {
    const int64_t* given = request["count"].TryGetInt64();
    if (!given || *given < 0 || *given > 100000) return "\"count\" must be an integer from 0 to 100000";
    count = *given;
  }
  if (count > 0 && !testing::AudioGraphRunning()) return "no audio graph is running";
  testing::RunAudioQuanta(static_cast<int>(count));
  return std::nullopt;
}, SimTiming::WhileSpeaking);

// {"hz": F, "ms": T, "level": A}: a tone the person at the till makes; A of full scale (0..1,
// 0.5 when absent), F 440 Hz and T 100 ms when absent.
SimActionRegistrar microphoneTone("microphone-tone", [](const JSValue& request, HWND) -> std::optional<std::string> {
  auto field = [&](const char* name, double fallback, double low, double high) -> std::optional<double> {
    if (request[name].IsNull()) return fallback;
    auto value = Number(request[name]);
    if (!value || !(*value >= low && *value <= high)) return std::nullopt;
    return value;
  };
  auto hz = field("hz", 440.0, 0.0, 20000.0);
  auto ms = field("ms", 100.0, 0.0, 60000.0);
  auto level = field("level", 0.5, 0.0, 1.0);
  if (!hz) return "\"hz\" must be a number from 0 to 20000";
  if (!ms) return "\"ms\" must be a number from 0 to 60000";
  if (!level) return "\"level\" must be a number from 0 to 1";
  std::vector<float> samples(static_cast<size_t>(*ms * kMachineRate / 1000.0));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(*level * std::sin(2 * std::numbers::pi * *hz * static_cast<double>(i) / kMachineRate));
  testing::InjectMicrophoneSamples(samples);
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
