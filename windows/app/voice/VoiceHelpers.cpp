#include "app/voice/VoiceHelpers.h"

#include <algorithm>
#include <cwctype>
#include <exception>
#include <utility>

namespace quorvel::Voice {

using plat::SpeechRecognitionResultStatus;

namespace {

bool SameNormalisedTag(std::wstring_view a, std::wstring_view b) {
  return NormalizeLanguageTag(a) == NormalizeLanguageTag(b);
}

}  // namespace

// ---- language tags ----

std::wstring NormalizeLanguageTag(std::wstring_view tag) {
  std::wstring normalised;
  normalised.reserve(tag.size());
  for (wchar_t c : tag) normalised.push_back(c == L'_' ? L'-' : static_cast<wchar_t>(std::towlower(c)));
  return normalised;
}

std::wstring PrimarySubtag(std::wstring_view tag) {
  auto normalised = NormalizeLanguageTag(tag);
  auto dash = normalised.find(L'-');
  if (dash != std::wstring::npos) normalised.resize(dash);
  return normalised;
}

// ---- codes ----

plat::HRESULT HResultFromCurrentException() noexcept {
  if (!std::current_exception()) return plat::E_FAIL;
  try {
    throw;
  } catch (const plat::hresult_error& e) {
    return e.code();
  } catch (...) {
    return plat::E_FAIL;
  }
}

std::string CodeFromHResult(plat::HRESULT hr) {
  switch (hr) {
    case plat::HRESULT_SPEECH_NO_RECOGNIZER: return "language";
    case plat::HRESULT_SPEECH_PRIVACY_DECLINED: return "privacy";
    case plat::E_ACCESSDENIED: return "denied";
    case plat::HRESULT_NO_CAPTURE_DEVICE: return "no_device";
    default: return "error";
  }
}

std::string CodeFromRecognitionStatus(SpeechRecognitionResultStatus status) {
  switch (status) {
    case SpeechRecognitionResultStatus::Success: return "";
    case SpeechRecognitionResultStatus::TopicLanguageNotSupported:
    case SpeechRecognitionResultStatus::GrammarLanguageMismatch: return "language";
    case SpeechRecognitionResultStatus::GrammarCompilationFailure: return "error";
    case SpeechRecognitionResultStatus::AudioQualityFailure: return "audio";
    case SpeechRecognitionResultStatus::UserCanceled: return "cancelled";
    case SpeechRecognitionResultStatus::Unknown: return "error";
    case SpeechRecognitionResultStatus::TimeoutExceeded:
    case SpeechRecognitionResultStatus::PauseLimitExceeded: return "timeout";
    case SpeechRecognitionResultStatus::NetworkFailure: return "network";
    case SpeechRecognitionResultStatus::MicrophoneUnavailable: return "no_device";
  }
  return "error";
}

// ---- recognition language ----

std::vector<std::wstring> SupportedRecognitionLanguages() {
  std::vector<std::wstring> tags;
  try {
    for (const auto& language : plat::SpeechRecognizer::SupportedTopicLanguages()) tags.push_back(language.LanguageTag());
  } catch (...) {
  }
  return tags;
}

std::wstring PickRecognitionLanguage(const std::vector<std::wstring>& requested) {
  try {
    auto supported = SupportedRecognitionLanguages();
    if (supported.empty() || requested.empty()) return {};

    // The first requested tag that matches anything exactly wins, whatever the system's order.
    for (const auto& wanted : requested)
      for (const auto& tag : supported)
        if (SameNormalisedTag(wanted, tag)) return tag;

    // Only the first requested tag takes part in the fallback by primary subtag.
    auto primary = PrimarySubtag(requested.front());
    try {
      auto system = plat::SpeechRecognizer::SystemSpeechLanguage().LanguageTag();
      if (PrimarySubtag(system) == primary)
        for (const auto& tag : supported)
          if (SameNormalisedTag(system, tag)) return tag;
    } catch (...) {
      // Without the system's speech language the fallback goes straight to the list.
    }
    for (const auto& tag : supported)
      if (PrimarySubtag(tag) == primary) return tag;
  } catch (...) {
  }
  return {};
}

// ---- synthesis ----

plat::VoiceInformation PickVoice(std::wstring_view voiceId, const std::vector<std::wstring>& requested) {
  try {
    auto voices = plat::SpeechSynthesizer::AllVoices();
    if (!voiceId.empty())
      for (const auto& voice : voices)
        if (voice.Id() == voiceId) return voice;

    for (const auto& wanted : requested) {
      auto normalised = NormalizeLanguageTag(wanted);
      for (const auto& voice : voices)
        if (NormalizeLanguageTag(voice.Language()) == normalised) return voice;
    }
    // Nothing requested: the caller speaks with the synthesizer's own default.
    if (requested.empty()) return nullptr;

    auto primary = PrimarySubtag(requested.front());
    auto fallback = plat::SpeechSynthesizer::DefaultVoice();
    if (fallback && PrimarySubtag(fallback.Language()) == primary) return fallback;
    for (const auto& voice : voices)
      if (PrimarySubtag(voice.Language()) == primary) return voice;
  } catch (...) {
  }
  return nullptr;
}

plat::SpeechSynthesizer CreateSynthesizer(const plat::VoiceInformation& voice, double rate) {
  plat::SpeechSynthesizer synthesizer;
  if (voice) synthesizer.Voice(voice);
  // Written so that NaN, like every rate not above 0, gives the normal rate.
  double speakingRate = rate > 0 ? std::clamp(rate, 0.5, 6.0) : 1.0;
  auto options = synthesizer.Options();
  options.SpeakingRate(speakingRate);
  options.AppendedSilence(plat::SpeechAppendedSilence::Min);
  return synthesizer;
}

plat::IAsyncOperation<plat::SpeechSynthesisStream> SpeechSynthesisSlot::Synthesize(
    const plat::SpeechSynthesizer& synthesizer, const std::wstring& text) {
  auto operation = synthesizer.SynthesizeTextToStreamAsync(text);
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
    if (!cancelled) operation_ = operation;
  }
  if (cancelled) operation.Cancel();
  return operation;
}

void SpeechSynthesisSlot::Cancel() {
  plat::IAsyncOperation<plat::SpeechSynthesisStream> operation;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    operation = std::exchange(operation_, {});
  }
  if (operation) operation.Cancel();
}

// ---- WAV ----

namespace {

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool HasId(const uint8_t* p, const char (&id)[5]) {
  return p[0] == id[0] && p[1] == id[1] && p[2] == id[2] && p[3] == id[3];
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool ParseWav(const uint8_t* bytes, std::size_t count, SpeechAudio& audio) {
  audio.samples.clear();
  audio.sampleRate = 0;
  if (!bytes || count < 12 || !HasId(bytes, "RIFF") || !HasId(bytes + 8, "WAVE")) return false;

  uint16_t format = 0, channels = 0, bitsPerSample = 0;
  uint32_t sampleRate = 0;
  // Offsets are 64-bit so that a declared size near 4 GiB cannot wrap around.
  uint64_t offset = 12;
  while (count - offset >= 8) {
    const uint8_t* header = bytes + offset;
    uint64_t declared = ReadU32(header + 4);
    uint64_t usable = std::min<uint64_t>(declared, count - offset - 8);
    const uint8_t* payload = header + 8;

    if (HasId(header, "fmt ") && usable >= 16) {
      format = ReadU16(payload);
      channels = ReadU16(payload + 2);
      sampleRate = ReadU32(payload + 4);
      bitsPerSample = ReadU16(payload + 14);
      // The first two bytes of the sub-format identifier are the format tag it stands for.
      if (format == kFormatExtensible && usable >= 26) format = ReadU16(payload + 24);
    } else if (HasId(header, "data")) {
      if (format != kFormatPcm || bitsPerSample != 16 || channels == 0 || sampleRate == 0) return false;
      uint64_t frameBytes = 2ull * channels;
      auto frames = static_cast<std::size_t>(usable / frameBytes);
      // channels * 32768 stays below 2^31 for every 16-bit channel count.
      float scale = static_cast<float>(static_cast<uint32_t>(channels) * 32768u);
      audio.samples.reserve(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        const uint8_t* frame = payload + f * frameBytes;
        int32_t sum = 0;
        for (uint16_t c = 0; c < channels; ++c) sum += static_cast<int16_t>(ReadU16(frame + 2 * c));
        audio.samples.push_back(static_cast<float>(sum) / scale);
      }
      audio.sampleRate = sampleRate;
      return true;
    }
    offset += 8 + declared + (declared & 1);
    if (offset >= count) break;
  }
  return false;
}

}  // namespace quorvel::Voice
