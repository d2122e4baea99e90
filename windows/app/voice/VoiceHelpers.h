#pragma once
// What both voice modules share: language tags and the choice of a recognition language or a
// synthesis voice from the tags JavaScript sends, the synthesizer set-up and the slot through
// which a speech's synthesis is cancelled when the speech ends, the WAV reader for synthesized
// speech, and the short codes that system errors and recognition statuses become. No process-wide
// state: every call reads the system's lists anew.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice/SpeechAudio.h"
#include "platform/async.h"
#include "platform/error.h"
#include "platform/speech.h"

namespace quorvel::Voice {

// Each unit lower-cased by the C library's wide conversion, "_" turned into "-".
std::wstring NormalizeLanguageTag(std::wstring_view tag);
// The normalised tag up to its first "-" (all of it when it has none).
std::wstring PrimarySubtag(std::wstring_view tag);

// Only inside a handler: the HRESULT of the platform error being handled, E_FAIL for any other
// exception (or when none is being handled).
plat::HRESULT HResultFromCurrentException() noexcept;

// Lower-case codes for JavaScript; the empty code means success.
std::string CodeFromHResult(plat::HRESULT hr);
std::string CodeFromRecognitionStatus(plat::SpeechRecognitionResultStatus status);

// The tags of the system's recognition languages, in its order; those read before a failure.
std::vector<std::wstring> SupportedRecognitionLanguages();
// The supported tag, as the system spells it, that best fits the requested tags; empty when none
// does. Never throws.
std::wstring PickRecognitionLanguage(const std::vector<std::wstring>& requested);
// The installed voice with this id, else the best fit for the requested tags; empty when none
// fits or the voices cannot be read. Never throws.
plat::VoiceInformation PickVoice(std::wstring_view voiceId, const std::vector<std::wstring>& requested);

// A synthesizer with the voice (the system's default when empty) at the rate clamped to 0.5 ...
// 6.0 (1.0 for a rate that is not above 0), with the shortest silence after the text. Lets the
// system's error through.
plat::SpeechSynthesizer CreateSynthesizer(const plat::VoiceInformation& voice, double rate);

// The synthesis that one speech runs, cancelled when that speech ends: the system's synthesis
// operation stops with it and its sound is dropped. Any thread; the mutex is held only to swap
// the operation.
class SpeechSynthesisSlot {
 public:
  // Starts the synthesis of `text`; one started after Cancel is cancelled at once.
  plat::IAsyncOperation<plat::SpeechSynthesisStream> Synthesize(const plat::SpeechSynthesizer& synthesizer,
                                                                const std::wstring& text);
  // Cancels the synthesis that runs, and every later one.
  void Cancel();

 private:
  std::mutex mutex_;
  plat::IAsyncOperation<plat::SpeechSynthesisStream> operation_;
  bool cancelled_ = false;
};

// Converts the first "data" chunk of 16-bit PCM WAV bytes to mono samples (the channels
// averaged). False, with no samples and rate 0, for anything else; never throws.
bool ParseWav(const uint8_t* bytes, std::size_t count, SpeechAudio& audio);

// Reads a WAV file that arrives in pieces, front to back, exactly as ParseWav reads it whole: the
// frames of its first "data" chunk become mono samples as their bytes arrive, so a long speech
// never has to be held as bytes and as samples at once. The file's size is known in advance (a
// chunk's payload is cut at the end of the file). Never throws except for memory exhaustion.
class WavReader {
 public:
  explicit WavReader(uint64_t fileBytes);

  // Takes the next `count` bytes of the file and appends the samples of the frames they complete
  // to `samples`. Bytes past the file's size, or once the reader is finished, are ignored.
  void Read(const uint8_t* bytes, std::size_t count, std::vector<float>& samples);

  // The file is no 16-bit PCM WAV, or ended before a usable "data" chunk; no sample came out.
  bool refused() const { return phase_ == Phase::Refused; }
  // The "data" chunk's format was accepted; its samples are (or are being) handed out.
  bool accepted() const { return phase_ == Phase::Data || phase_ == Phase::Done; }
  // Refused, or every frame of the data chunk handed out: later bytes change nothing.
  bool finished() const { return phase_ == Phase::Refused || phase_ == Phase::Done; }
  // Hz, once accepted; else 0.
  uint32_t sampleRate() const { return accepted() ? sampleRate_ : 0; }

 private:
  enum class Phase { Riff, ChunkHeader, FormatPayload, Skip, Data, Done, Refused };

  void StartChunk(uint64_t at);
  void ChunkHeaderRead();
  void AppendFrames(const uint8_t* frames, std::size_t count, std::vector<float>& samples) const;

  uint64_t fileBytes_;
  uint64_t offset_ = 0;   // of the next byte to arrive
  Phase phase_ = Phase::Riff;
  // Bytes of a header, a format payload or a frame that began in an earlier piece.
  std::vector<uint8_t> held_;
  std::size_t wanted_ = 12;  // bytes held_ must reach in the header and format phases
  uint64_t until_ = 0;       // Skip: offset of the next chunk; Data: end of the last whole frame
  uint64_t nextChunk_ = 0;   // offset of the chunk after the one whose format payload is read
  uint16_t format_ = 0, channels_ = 0, bitsPerSample_ = 0;
  uint32_t sampleRate_ = 0;
};

}  // namespace quorvel::Voice
