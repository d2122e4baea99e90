/*
 * Picks a recognition language or a synthesis voice from requested language tags, sets up
 * synthesizers, cancels one speech's synthesis through a mutex-guarded slot, maps system errors
 * and recognition statuses to short codes, and reads 16-bit PCM WAV bytes into mono float samples.
 * Both pickers compare tags after NormalizeLanguageTag and PrimarySubtag, yet return the system's
 * own spelling or voice object. The pickers and the language list catch every exception and return
 * empty results. ParseWav is one call into WavReader, a state machine that moves from the RIFF
 * header through chunk headers, format payloads and skipped chunks to Data and Done, or to
 * Refused. Pieces of any size work because a partial header or frame waits in held_ until the rest
 * arrives.
 */
#include "app/voice/VoiceHelpers.h"

#include <algorithm>
#include <cwctype>
#include <exception>
#include <utility>

namespace quorvel::Voice {

using plat::SpeechRecognitionResultStatus;

namespace {

// Two tags are equal when they differ only in letter case or in "_" against "-", so "es_MX"
// matches "ES-mx".
bool SameNormalisedTag(std::wstring_view a, std::wstring_view b) {
  return NormalizeLanguageTag(a) == NormalizeLanguageTag(b);
}

}  // namespace

// ---- language tags ----

std::wstring NormalizeLanguageTag(std::wstring_view tag) {
  std::wstring normalised;
  normalised.reserve(tag.size());
  // towlower works on single UTF-16 units and follows the C locale, so a tag is never lengthened
  // and "_" is the only character replaced.
  for (wchar_t c : tag) normalised.push_back(c == L'_' ? L'-' : static_cast<wchar_t>(std::towlower(c)));
  return normalised;
}

std::wstring PrimarySubtag(std::wstring_view tag) {
  auto normalised = NormalizeLanguageTag(tag);
  auto dash = normalised.find(L'-');
  // A tag that starts with "-" gives an empty primary subtag, and a tag with no "-" is returned
  // whole.
  if (dash != std::wstring::npos) normalised.resize(dash);
  return normalised;
}

// ---- codes ----

plat::HRESULT HResultFromCurrentException() noexcept {
  // Outside a handler there is nothing to rethrow, and a bare throw there would call
  // std::terminate, so E_FAIL is returned first.
  if (!std::current_exception()) return plat::E_FAIL;
  try {
    // The rethrow lets the catch clauses sort the exception by type, and it is caught again here,
    // so nothing escapes the noexcept function.
    throw;
  } catch (const plat::hresult_error& e) {
    return e.code();
  } catch (...) {
    return plat::E_FAIL;
  }
}

std::string CodeFromHResult(plat::HRESULT hr) {
  // Any HRESULT not listed, S_OK included, becomes "error".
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
    // Success is the only status that gives the empty code.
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
  // Reached only by values outside the enumerators, such as a status cast from 11 or -1, because
  // the switch has no default.
  return "error";
}

// ---- recognition language ----

std::vector<std::wstring> SupportedRecognitionLanguages() {
  std::vector<std::wstring> tags;
  try {
    // If the enumeration throws partway through, the tags already pushed are kept; a failure at
    // the start gives an empty list.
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
      // The system's speech language is preferred only when it shares the first request's primary
      // subtag and is itself supported. With supported {es-ES, es-MX}, system es-MX and request
      // es-AR, the result is es-MX; with system en-US it falls through.
      auto system = plat::SpeechRecognizer::SystemSpeechLanguage().LanguageTag();
      if (PrimarySubtag(system) == primary)
        for (const auto& tag : supported)
          if (SameNormalisedTag(system, tag)) return tag;
    } catch (...) {
      // Without the system's speech language the fallback goes straight to the list.
    }
    // Last resort: the first supported tag, in the system's order, of the first request's family,
    // so {es-ES, es-MX} with request es-CO gives es-ES.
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
    // The id is compared exactly, case included. An unknown id falls through to the language rules
    // instead of failing.
    if (!voiceId.empty())
      for (const auto& voice : voices)
        if (voice.Id() == voiceId) return voice;

    // Requests form the outer loop, so an exact match for a later request beats a family match for
    // the first request.
    for (const auto& wanted : requested) {
      auto normalised = NormalizeLanguageTag(wanted);
      for (const auto& voice : voices)
        if (NormalizeLanguageTag(voice.Language()) == normalised) return voice;
    }
    // Nothing requested: the caller speaks with the synthesizer's own default.
    if (requested.empty()) return nullptr;

    auto primary = PrimarySubtag(requested.front());
    // The default voice may be empty, in which case the list scan decides. If reading it throws,
    // the outer catch returns no voice even when the list holds a voice of the right family.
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
  // An empty voice leaves the synthesizer's own default voice in place.
  if (voice) synthesizer.Voice(voice);
  // Written so that NaN, like every rate not above 0, gives the normal rate.
  double speakingRate = rate > 0 ? std::clamp(rate, 0.5, 6.0) : 1.0;
  auto options = synthesizer.Options();
  // For example 0.2 becomes 0.5, 2 stays 2, 10 becomes 6, 0 and -2 become 1.0, and +infinity
  // clamps to 6.
  options.SpeakingRate(speakingRate);
  options.AppendedSilence(plat::SpeechAppendedSilence::Min);
  return synthesizer;
}

plat::IAsyncOperation<plat::SpeechSynthesisStream> SpeechSynthesisSlot::Synthesize(
    const plat::SpeechSynthesizer& synthesizer, const std::wstring& text) {
  // The operation is started outside the lock. If Cancel already ran, the flag makes this call
  // cancel its own operation; otherwise the operation is stored, and a later Cancel finds it. Each
  // call replaces the stored operation.
  auto operation = synthesizer.SynthesizeTextToStreamAsync(text);
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
    if (!cancelled) operation_ = operation;
  }
  // Cancel is called after the lock is released, so the mutex is never held across a call into the
  // platform.
  if (cancelled) operation.Cancel();
  return operation;
}

void SpeechSynthesisSlot::Cancel() {
  plat::IAsyncOperation<plat::SpeechSynthesisStream> operation;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Cancel empties the slot, so a repeated Cancel has nothing left to stop. cancelled_ never
    // resets, so the slot stays cancelled for good.
    operation = std::exchange(operation_, {});
  }
  if (operation) operation.Cancel();
}

// ---- WAV ----

namespace {

// Little-endian: the first byte is the low one.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Compares the four id characters only; the terminating NUL of the literal is ignored.
bool HasId(const uint8_t* p, const char (&id)[5]) {
  return p[0] == id[0] && p[1] == id[1] && p[2] == id[2] && p[3] == id[3];
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool ParseWav(const uint8_t* bytes, std::size_t count, SpeechAudio& audio) {
  audio.samples.clear();
  audio.sampleRate = 0;
  if (!bytes) return false;
  // The buffer is the whole file, so one Read covers it.
  WavReader reader(count);
  reader.Read(bytes, count, audio.samples);
  if (!reader.accepted()) {
    audio.samples.clear();
    return false;
  }
  audio.sampleRate = reader.sampleRate();
  return true;
}

WavReader::WavReader(uint64_t fileBytes) : fileBytes_(fileBytes) {
  // Fewer than 12 bytes cannot hold "RIFF", a size and "WAVE", so the reader is refused before any
  // byte arrives.
  if (fileBytes_ < 12) phase_ = Phase::Refused;
}

// A chunk header at `at` needs 8 bytes inside the file; without them there is no data chunk.
void WavReader::StartChunk(uint64_t at) {
  // The first test keeps fileBytes_ - at from wrapping. Example: a 50-byte file with a chunk at 44
  // has 6 bytes left, fewer than 8, so it is refused.
  if (at >= fileBytes_ || fileBytes_ - at < 8) {
    phase_ = Phase::Refused;
    return;
  }
  phase_ = Phase::ChunkHeader;
  wanted_ = 8;
}

void WavReader::ChunkHeaderRead() {
  const uint8_t* header = held_.data();
  // offset_ is just past the 8-byte header here, which is the start of the payload.
  const uint64_t body = offset_;
  // Offsets are 64-bit so that a declared size near 4 GiB cannot wrap around.
  const uint64_t declared = ReadU32(header + 4);
  // The payload is cut at the end of the file: declared 1000 with 5 bytes left gives usable 5.
  const uint64_t usable = std::min<uint64_t>(declared, fileBytes_ - body);
  // Odd chunks carry a pad byte, so declared 3 puts the next chunk at body + 4.
  const uint64_t next = body + declared + (declared & 1);
  // A "fmt " payload shorter than 16 bytes fails this test and falls to the last branch, where it
  // is skipped and the earlier format is kept.
  if (HasId(header, "fmt ") && usable >= 16) {
    phase_ = Phase::FormatPayload;
    // The format tag of an extensible header stands at payload offset 24.
    wanted_ = static_cast<std::size_t>(std::min<uint64_t>(usable, 26));
    nextChunk_ = next;
  } else if (HasId(header, "data")) {
    // The checks use the last format read. A data chunk that comes before any "fmt " chunk meets
    // format_ 0 and is refused.
    if (format_ != kFormatPcm || bitsPerSample_ != 16 || channels_ == 0 || sampleRate_ == 0) {
      phase_ = Phase::Refused;
      return;
    }
    const uint64_t frameBytes = 2ull * channels_;
    // Rounds down to whole frames: a stereo chunk with 6 usable bytes ends after 4, and the
    // trailing half frame is never read.
    until_ = body + usable / frameBytes * frameBytes;
    // A data chunk with no whole frame is accepted but gives no samples.
    phase_ = until_ == body ? Phase::Done : Phase::Data;
  } else {
    phase_ = Phase::Skip;
    until_ = next;
    // A zero-length chunk ends where it starts, so the next header is begun at once. A chunk that
    // declares more than the file holds leaves Skip to eat the rest, and the file ends refused.
    if (until_ <= offset_) StartChunk(until_);
  }
}

void WavReader::AppendFrames(const uint8_t* frames, std::size_t count, std::vector<float>& samples) const {
  const std::size_t frameBytes = 2u * channels_;
  // channels * 32768 stays below 2^31 for every 16-bit channel count.
  const float scale = static_cast<float>(static_cast<uint32_t>(channels_) * 32768u);
  for (std::size_t f = 0; f < count; ++f) {
    const uint8_t* frame = frames + f * frameBytes;
    // An int32 holds the sum: at most 65535 channels of magnitude 32768 stay below 2^31. For
    // example, stereo 32767 and -32768 sum to -1 and give -1/65536.
    int32_t sum = 0;
    for (uint16_t c = 0; c < channels_; ++c) sum += static_cast<int16_t>(ReadU16(frame + 2 * c));
    samples.push_back(static_cast<float>(sum) / scale);
  }
}

void WavReader::Read(const uint8_t* bytes, std::size_t count, std::vector<float>& samples) {
  if (!bytes || offset_ >= fileBytes_) return;
  // Bytes beyond the declared file size are dropped here.
  std::size_t left = static_cast<std::size_t>(std::min<uint64_t>(count, fileBytes_ - offset_));
  auto take = [&](std::size_t n) {
    bytes += n;
    left -= n;
    offset_ += n;
  };
  while (left > 0 && !finished()) {
    switch (phase_) {
      case Phase::Riff:
      case Phase::ChunkHeader:
      case Phase::FormatPayload: {
        // Only what the current header still lacks is taken, so one piece can finish a header and
        // go on into the next phase in the same loop.
        const std::size_t n = std::min(left, wanted_ - held_.size());
        held_.insert(held_.end(), bytes, bytes + n);
        take(n);
        if (held_.size() < wanted_) break;
        if (phase_ == Phase::Riff) {
          // Only the ids at offsets 0 and 8 are checked; the RIFF size field is ignored.
          if (!HasId(held_.data(), "RIFF") || !HasId(held_.data() + 8, "WAVE"))
            phase_ = Phase::Refused;
          else
            StartChunk(12);
        } else if (phase_ == Phase::ChunkHeader) {
          ChunkHeaderRead();
        } else {
          const uint8_t* payload = held_.data();
          // Tag, channels, rate and bit depth sit at payload offsets 0, 2, 4 and 14.
          format_ = ReadU16(payload);
          channels_ = ReadU16(payload + 2);
          sampleRate_ = ReadU32(payload + 4);
          bitsPerSample_ = ReadU16(payload + 14);
          // The first two bytes of the sub-format identifier are the format tag it stands for.
          if (format_ == kFormatExtensible && held_.size() >= 26) format_ = ReadU16(payload + 24);
          phase_ = Phase::Skip;
          until_ = nextChunk_;
          // A 16-byte format payload ends exactly at the next chunk, so its header starts without
          // passing through Skip.
          if (until_ <= offset_) StartChunk(until_);
        }
        held_.clear();
        break;
      }
      case Phase::Skip: {
        // until_ may lie past the end of the file; then this consumes the rest of the file, and
        // the final check refuses the file.
        take(static_cast<std::size_t>(std::min<uint64_t>(left, until_ - offset_)));
        if (offset_ == until_) StartChunk(until_);
        break;
      }
      case Phase::Data: {
        const std::size_t frameBytes = 2u * channels_;
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, until_ - offset_));
        // Room for the frames this piece completes, growing as push_back would.
        const std::size_t needed = samples.size() + (held_.size() + n) / frameBytes;
        if (needed > samples.capacity()) samples.reserve(std::max(needed, 2 * samples.capacity()));
        // A frame that began in an earlier piece is completed first, so the samples keep their
        // order.
        if (!held_.empty()) {
          const std::size_t more = std::min(n, frameBytes - held_.size());
          held_.insert(held_.end(), bytes, bytes + more);
          take(more);
          n -= more;
          if (held_.size() < frameBytes) break;
          AppendFrames(held_.data(), 1, samples);
          held_.clear();
        }
        const std::size_t whole = n / frameBytes;
        AppendFrames(bytes, whole, samples);
        take(whole * frameBytes);
        n -= whole * frameBytes;
        // The tail of a split frame waits in held_. Because until_ ends on a frame boundary, held_
        // is empty once Done is reached.
        held_.insert(held_.end(), bytes, bytes + n);
        take(n);
        if (offset_ == until_) {
          phase_ = Phase::Done;
          held_.clear();
          // The frame buffer is freed, since a finished reader takes no more bytes.
          held_.shrink_to_fit();
        }
        break;
      }
      case Phase::Done:
      case Phase::Refused: break;
    }
  }
  // The file ended before its data chunk.
  if (offset_ >= fileBytes_ && !accepted()) phase_ = Phase::Refused;
}

}  // namespace quorvel::Voice
