// "sim" actions on speech: the person at the till speaking to the recognizer that listens, and
// the recognizer ending its session. The bridge's machine recognizes Spanish and English; it
// speaks with the voices espeak-ng installs.
#include <optional>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/testing/speech.h"

namespace plat::bridge {
namespace {

struct InstalledSpeech {
  InstalledSpeech() {
    testing::SetRecognitionLanguages({L"es-ES", L"en-US"});
  }
} installedSpeech;

// The newest recognizer whose session runs.
std::optional<testing::RecognizerControl> ListeningRecognizer() {
  auto recognizers = testing::SpeechRecognizers();
  for (auto it = recognizers.rbegin(); it != recognizers.rend(); ++it)
    if (it->IsRunning()) return *it;
  return std::nullopt;
}

std::optional<std::string> Spoken(const JSValue& request, bool final) {
  const std::string* text = request["text"].TryGetString();
  if (!text) return "\"text\" must be a string";
  auto recognizer = ListeningRecognizer();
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
  std::string status = "success";
  if (!request["status"].IsNull()) {
    const std::string* given = request["status"].TryGetString();
    if (!given) return "\"status\" must be a string";
    status = *given;
  }
  SpeechRecognitionResultStatus code;
  if (status == "success") code = SpeechRecognitionResultStatus::Success;
  else if (status == "timeout") code = SpeechRecognitionResultStatus::TimeoutExceeded;
  else if (status == "audio_quality") code = SpeechRecognitionResultStatus::AudioQualityFailure;
  else if (status == "network") code = SpeechRecognitionResultStatus::NetworkFailure;
  else if (status == "microphone_unavailable") code = SpeechRecognitionResultStatus::MicrophoneUnavailable;
  else if (status == "unknown") code = SpeechRecognitionResultStatus::Unknown;
  else
    return "\"status\" must be success, timeout, audio_quality, network, microphone_unavailable or unknown";
  auto recognizer = ListeningRecognizer();
  if (!recognizer || !recognizer->Complete(code)) return "no recognizer is listening";
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
