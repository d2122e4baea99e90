// "sim" actions on speech: the person at the till speaking to the recognizer that listens, and
// the recognizer ending its session. The bridge's machine recognizes Spanish and English; it
// speaks with the voices espeak-ng installs.
#include <optional>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/speech.h"

namespace plat::bridge {
namespace {

struct InstalledSpeech {
  InstalledSpeech() {
    testing::SetRecognitionLanguages({L"es-ES", L"en-US"});
  }
} installedSpeech;

std::optional<std::string> Spoken(const JSValue& request, bool final) {
  SimArgs args(request);
  auto text = args.Text("text", Presence::Required);
  if (auto error = args.Error()) return error;
  auto recognizer = testing::ListeningRecognizer();
  if (!recognizer) return "no recognizer is listening";
  bool delivered = final ? recognizer->Result(to_hstring(*text)) : recognizer->Hypothesis(to_hstring(*text));
  if (!delivered) return "no recognizer is listening";
  return std::nullopt;
}

// What the recognizer has heard so far.
SimActionRegistrar speechHypothesis("speech-hypothesis", [](const JSValue& request, HWND) {
  return Spoken(request, false);
}, SimTiming::WhileSpeaking);

// A phrase the recognizer has settled on, with high confidence.
SimActionRegistrar speechResult(
    "speech-result", [](const JSValue& request, HWND) { return Spoken(request, true); }, SimTiming::WhileSpeaking);

// The recognizer ends its session by itself: "success" by default, or why it ended.
SimActionRegistrar speechComplete("speech-complete", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto code = args.Choice<SpeechRecognitionResultStatus>(
                      "status", {{"success", SpeechRecognitionResultStatus::Success},
                                 {"timeout", SpeechRecognitionResultStatus::TimeoutExceeded},
                                 {"audio_quality", SpeechRecognitionResultStatus::AudioQualityFailure},
                                 {"network", SpeechRecognitionResultStatus::NetworkFailure},
                                 {"microphone_unavailable", SpeechRecognitionResultStatus::MicrophoneUnavailable},
                                 {"unknown", SpeechRecognitionResultStatus::Unknown}})
                  .value_or(SpeechRecognitionResultStatus::Success);
  if (auto error = args.Error()) return error;
  auto recognizer = testing::ListeningRecognizer();
  if (!recognizer || !recognizer->Complete(code)) return "no recognizer is listening";
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
