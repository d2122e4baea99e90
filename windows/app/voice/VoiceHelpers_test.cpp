/*
 * Tests the voice helpers through the pt:: hooks, which set the system's languages, voices and
 * default voice, make single reads fail and hold syntheses. Most tests are tables of cases run
 * under SCOPED_TRACE. The WAV tests build files with the little-endian Bytes builder and check
 * each one through Parsed. Parsed reads the file whole with ParseWav, then in pieces of 1, 3, 7
 * and 4096 bytes with WavReader, and requires the same outcome, rate and samples every time.
 */
#include "app/voice/VoiceHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/async.h"
#include "platform/testing/speech.h"

using namespace quorvel::Voice;
using plat::SpeechRecognitionResultStatus;
namespace pt = plat::testing;

namespace {

// Converts each wide unit to char, so only ASCII comes through unchanged; used only to label
// traces.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace

// ---- language tags ----

TEST(LanguageTags, NormaliseLowerCasesAndTurnsUnderscoresIntoHyphens) {
  // Each case also checks the primary subtag: "-x" gives an empty one, and "" stays "".
  struct Case {
    std::wstring tag, normalised, primary;
  } cases[] = {
      {L"es-MX", L"es-mx", L"es"},
      {L"es_mx", L"es-mx", L"es"},
      {L"ES", L"es", L"es"},
      {L"zh_Hant_TW", L"zh-hant-tw", L"zh"},
      {L"", L"", L""},
      {L"-x", L"-x", L""},
      // The C library's wide conversion in the default locale lower-cases ASCII only.
      {L"\u00C9S-MX", L"\u00C9s-mx", L"\u00C9s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.tag));
    EXPECT_EQ(NormalizeLanguageTag(c.tag), c.normalised);
    EXPECT_EQ(PrimarySubtag(c.tag), c.primary);
  }
}

// ---- codes ----

TEST(Codes, HResultsBecomeTheirCodes) {
  // S_OK and any value not mapped by CodeFromHResult give "error".
  struct Case {
    plat::HRESULT hr;
    const char* code;
  } cases[] = {
      {static_cast<plat::HRESULT>(0x8004503A), "language"},
      {static_cast<plat::HRESULT>(0x80045509), "privacy"},
      {static_cast<plat::HRESULT>(0x80070005), "denied"},
      {static_cast<plat::HRESULT>(0xC00DABE0), "no_device"},
      {plat::E_FAIL, "error"},
      {plat::E_INVALIDARG, "error"},
      {plat::S_OK, "error"},
      {static_cast<plat::HRESULT>(0x8004503B), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hr);
    EXPECT_EQ(CodeFromHResult(c.hr), c.code);
  }
}

TEST(Codes, RecognitionStatusesBecomeTheirCodesAndSuccessIsEmpty) {
  struct Case {
    SpeechRecognitionResultStatus status;
    const char* code;
  } cases[] = {
      {SpeechRecognitionResultStatus::Success, ""},
      {SpeechRecognitionResultStatus::TopicLanguageNotSupported, "language"},
      {SpeechRecognitionResultStatus::GrammarLanguageMismatch, "language"},
      {SpeechRecognitionResultStatus::GrammarCompilationFailure, "error"},
      {SpeechRecognitionResultStatus::AudioQualityFailure, "audio"},
      {SpeechRecognitionResultStatus::UserCanceled, "cancelled"},
      {SpeechRecognitionResultStatus::Unknown, "error"},
      {SpeechRecognitionResultStatus::TimeoutExceeded, "timeout"},
      {SpeechRecognitionResultStatus::PauseLimitExceeded, "timeout"},
      {SpeechRecognitionResultStatus::NetworkFailure, "network"},
      {SpeechRecognitionResultStatus::MicrophoneUnavailable, "no_device"},
      {static_cast<SpeechRecognitionResultStatus>(11), "error"},
      {static_cast<SpeechRecognitionResultStatus>(-1), "error"},
  };
  // The two casts outside the enumerators reach the fallback after the switch.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    EXPECT_EQ(CodeFromRecognitionStatus(c.status), c.code);
  }
}

TEST(Codes, TheExceptionBeingHandledGivesItsHResultOrEFail) {
  // The lambda calls HResultFromCurrentException inside its catch block; S_OK would mean the
  // thrower did not throw.
  auto inHandler = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return HResultFromCurrentException();
    }
    return plat::S_OK;
  };
  EXPECT_EQ(inHandler([] { throw plat::hresult_error(static_cast<plat::HRESULT>(0x80045509)); }),
            static_cast<plat::HRESULT>(0x80045509));
  EXPECT_EQ(inHandler([] { throw std::runtime_error("no"); }), plat::E_FAIL);
  EXPECT_EQ(inHandler([] { throw 7; }), plat::E_FAIL);
  // Called with no exception in flight, so the no-exception branch answers.
  EXPECT_EQ(HResultFromCurrentException(), plat::E_FAIL);  // nothing being handled
}

// ---- recognition language ----

TEST(RecognitionLanguages, ListTheSystemTagsInItsOrderAndNothingWhenUnreadable) {
  // The list comes back in the order set, not sorted.
  pt::SetRecognitionLanguages({L"es-MX", L"en-US", L"es-ES"});
  EXPECT_EQ(SupportedRecognitionLanguages(), (std::vector<std::wstring>{L"es-MX", L"en-US", L"es-ES"}));
  pt::FailRecognitionLanguageList(true);
  EXPECT_TRUE(SupportedRecognitionLanguages().empty());
}

TEST(RecognitionLanguages, PickTheBestFitAsTheSystemSpellsIt) {
  // Traced example: supported {es-ES, es-MX, en-GB}, system es-MX and requests {es-AR, en-US} give
  // no exact match. The primary subtag of es-AR is es, the system language es-MX shares it and is
  // supported, so es-MX wins. With system en-US the list scan gives es-ES.
  struct Case {
    const char* name;
    std::vector<std::wstring> supported;
    std::wstring system;  // empty: the system speech language cannot be read
    std::vector<std::wstring> requested;
    std::wstring expected;
  } cases[] = {
      // The first six are the worked examples of the choice.
      {"spelt differently", {L"en-US", L"es-MX"}, L"en-US", {L"es_MX"}, L"es-MX"},
      {"exact match over every request first", {L"es-ES", L"fr-FR"}, L"en-US", {L"fr-CA", L"es-ES"}, L"es-ES"},
      {"system language of the first request's family",
       {L"es-ES", L"es-MX", L"en-GB"}, L"es-MX", {L"es-AR", L"en-US"}, L"es-MX"},
      {"first supported of that family", {L"es-ES", L"es-MX", L"en-GB"}, L"en-US", {L"es-AR", L"en-US"}, L"es-ES"},
      {"system language unreadable", {L"es-ES", L"es-MX"}, L"", {L"es-AR"}, L"es-ES"},
      {"system language of the family but not supported", {L"es-ES", L"es-MX"}, L"es-AR", {L"es-CO"}, L"es-ES"},
      {"first request wins over the system order", {L"en-US", L"es-MX"}, L"en-US", {L"es-MX", L"en-US"}, L"es-MX"},
      {"case of the request ignored", {L"es-MX"}, L"en-US", {L"ES-mx"}, L"es-MX"},
      {"bare primary subtag", {L"en-US", L"es-MX"}, L"en-US", {L"es"}, L"es-MX"},
      {"system spelling kept", {L"ES-mx", L"en-US"}, L"es-MX", {L"es-AR"}, L"ES-mx"},
      {"later requests play no part in the fallback", {L"es-ES", L"en-GB"}, L"en-GB", {L"fr-FR", L"en-US"}, L""},
      {"nothing fits", {L"en-US"}, L"en-US", {L"fr-FR"}, L""},
      {"nothing requested", {L"en-US"}, L"en-US", {}, L""},
      {"nothing supported", {}, L"en-US", {L"en-US"}, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::SetRecognitionLanguages(c.supported);
    // An empty c.system makes reading the system speech language fail, which exercises the catch
    // inside PickRecognitionLanguage.
    pt::FailSystemSpeechLanguage(c.system.empty());
    pt::SetSystemSpeechLanguage(c.system.empty() ? L"en-US" : c.system);
    EXPECT_EQ(PickRecognitionLanguage(c.requested), c.expected);
  }
}

TEST(RecognitionLanguages, AnUnreadableListGivesNothing) {
  // es-MX would match exactly, yet a failed list read still gives nothing.
  pt::SetRecognitionLanguages({L"es-MX"});
  pt::FailRecognitionLanguageList(true);
  EXPECT_EQ(PickRecognitionLanguage({L"es-MX"}), L"");
}

// ---- voices ----

class Voices : public ::testing::Test {
 protected:
  pt::SpeechRecorder speechRecorder;
  void SetUp() override {
    // The order matters: en-GB comes before en-US, so a family scan for "en" finds v-en-gb first.
    pt::SetVoices({
        {L"v-es-es", L"Elena", L"es-ES", plat::VoiceGender::Female},
        {L"v-es-mx", L"Sabina", L"es-MX", plat::VoiceGender::Female},
        {L"v-en-gb", L"George", L"en-GB", plat::VoiceGender::Male},
        {L"v-en-us", L"Zira", L"en-US", plat::VoiceGender::Female},
    });
    pt::SetDefaultVoice(L"v-en-us");
  }

  // Maps an empty voice to "(none)" so results compare as strings.
  static std::wstring Picked(std::wstring_view id, const std::vector<std::wstring>& requested) {
    auto voice = PickVoice(id, requested);
    return voice ? voice.Id() : L"(none)";
  }
};

TEST_F(Voices, AnIdOrTheRequestedLanguagesChooseTheVoice) {
  // Traced example: "exact match beats the first request's family" asks for {es-AR, en-US}. The
  // exact pass finds v-en-us for the second request before the es family fallback is tried.
  struct Case {
    const char* name;
    std::wstring id;
    std::vector<std::wstring> requested;
    std::wstring defaultVoice;
    std::wstring expected;
  } cases[] = {
      {"id wins over the languages", L"v-en-gb", {L"es-MX"}, L"v-en-us", L"v-en-gb"},
      {"id compared exactly", L"V-EN-GB", {L"es-MX"}, L"v-en-us", L"v-es-mx"},
      {"unknown id falls back to the languages", L"missing", {L"es_mx"}, L"v-en-us", L"v-es-mx"},
      {"unknown id and nothing requested", L"missing", {}, L"v-en-us", L"(none)"},
      {"nothing at all requested", L"", {}, L"v-en-us", L"(none)"},
      {"exact language over every request first", L"", {L"fr-FR", L"en-US"}, L"v-es-es", L"v-en-us"},
      {"exact match beats the first request's family", L"", {L"es-AR", L"en-US"}, L"v-es-mx", L"v-en-us"},
      {"default voice of the first request's family", L"", {L"en-AU"}, L"v-en-us", L"v-en-us"},
      {"first voice of that family otherwise", L"", {L"en-AU"}, L"v-es-es", L"v-en-gb"},
      {"no default voice", L"", {L"en-AU"}, L"", L"v-en-gb"},
      {"no voice of the family", L"", {L"fr-CA"}, L"v-en-us", L"(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "no default voice" case passes an empty id here and expects the list scan to decide.
    pt::SetDefaultVoice(c.defaultVoice);
    EXPECT_EQ(Picked(c.id, c.requested), c.expected);
  }
}

TEST_F(Voices, FailuresReadingTheVoicesGiveNoVoice) {
  // en-AU needs the default voice, whose read throws, so nothing is returned even though v-en-gb
  // is of the family. en-GB matches exactly before the default is read.
  pt::FailDefaultVoice(true);
  EXPECT_EQ(Picked(L"", {L"en-AU"}), L"(none)");
  EXPECT_EQ(Picked(L"", {L"en-GB"}), L"v-en-gb");  // the default voice was not needed
  // A failed list read loses even a known id.
  pt::FailVoiceList(true);
  EXPECT_EQ(Picked(L"v-en-gb", {L"en-GB"}), L"(none)");
}

// ---- synthesizer ----

TEST_F(Voices, SynthesizerRateIsClampedAndNonPositiveRatesAreNormal) {
  // 1e-300 is above 0 and so clamps to 0.5; NaN fails the comparison with 0 and gives 1.0, as does
  // -infinity.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate, expected;
  } cases[] = {
      // The first five are the worked examples of the rate rule.
      {0, 1.0}, {-2, 1.0}, {0.2, 0.5}, {2, 2}, {10, 6},
      {0.5, 0.5}, {6, 6}, {1e-300, 0.5}, {kInf, 6}, {-kInf, 1.0}, {std::nan(""), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto synthesizer = CreateSynthesizer(nullptr, c.rate);
    // Exact equality holds because every expected rate is a clamp bound, an input or 1.0.
    EXPECT_EQ(synthesizer.Options().SpeakingRate(), c.expected);
    EXPECT_EQ(synthesizer.Options().AppendedSilence(), plat::SpeechAppendedSilence::Min);
  }
}

TEST_F(Voices, SynthesizerSpeaksWithTheGivenVoiceOrTheDefault) {
  EXPECT_EQ(CreateSynthesizer(PickVoice(L"v-es-mx", {}), 1).Voice().Id(), L"v-es-mx");
  // A null voice leaves the default set in SetUp.
  EXPECT_EQ(CreateSynthesizer(nullptr, 1).Voice().Id(), L"v-en-us");
}

TEST_F(Voices, AnEndedSpeechCancelsItsSynthesisEvenOneAskedForAfterTheEnd) {
  struct Case {
    const char* name;
    bool cancelFirst;  // the speech ended before its synthesis was asked for
  } cases[] = {{"cancelled while it runs", false}, {"cancelled before it is asked for", true}};
  // Syntheses are held so that a synthesis is still running when Cancel comes in the first case.
  pt::HoldSyntheses(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechSynthesisSlot slot;
    // The two orders cover both paths in Synthesize: the cancelled flag, and the stored operation.
    if (c.cancelFirst) slot.Cancel();
    auto synthesis = slot.Synthesize(CreateSynthesizer(nullptr, 1), L"mesa cuatro");
    if (!c.cancelFirst) slot.Cancel();
    pt::RunUntilIdle();
    EXPECT_EQ(synthesis.Status(), plat::AsyncStatus::Canceled);
    EXPECT_EQ(pt::ReleaseSyntheses(), 0);  // nothing is left to synthesize
    EXPECT_TRUE(pt::SynthesisRequests().back().stopped);
  }
}

TEST_F(Voices, SynthesizerCreationFailureReachesTheCaller) {
  // CreateSynthesizer has no catch, so the platform error keeps its HRESULT on the way to the
  // caller.
  pt::FailSynthesizerCreation(static_cast<plat::HRESULT>(0x80045509));
  try {
    CreateSynthesizer(nullptr, 1);
    FAIL() << "no error";
  } catch (const plat::hresult_error& e) {
    EXPECT_EQ(e.code(), static_cast<plat::HRESULT>(0x80045509));
  }
}

// ---- WAV ----

namespace {

// Little-endian byte fixtures, built chunk by chunk.
struct Bytes {
  std::vector<uint8_t> data;

  // Writes four characters and no terminator, matching HasId.
  Bytes& Id(const char* id) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(id[i]));
    return *this;
  }
  Bytes& U16(uint16_t v) {
    data.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    return U16(static_cast<uint16_t>(v >> 16));
  }
  Bytes& S16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  Bytes& Raw(std::initializer_list<uint8_t> bytes) {
    data.insert(data.end(), bytes);
    return *this;
  }
  // declared lets the size field differ from the payload. No pad byte is added, so callers append
  // one themselves after odd payloads.
  Bytes& Chunk(const char* id, const Bytes& payload, std::optional<uint32_t> declared = std::nullopt) {
    Id(id).U32(declared.value_or(static_cast<uint32_t>(payload.data.size())));
    data.insert(data.end(), payload.data.begin(), payload.data.end());
    return *this;
  }
};

Bytes Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes b;
  // Gives the 16-byte layout: tag, channels, rate, byte rate, block align and bits. For example,
  // stereo 16-bit at 16000 Hz has a byte rate of 64000 and a block align of 4.
  b.U16(format).U16(channels).U32(rate).U32(rate * channels * bits / 8).U16(static_cast<uint16_t>(channels * bits / 8)).U16(bits);
  return b;
}

// The 40-byte format of an extensible header whose sub-format identifier starts with `subFormat`.
Bytes ExtensibleFmt(uint16_t channels, uint32_t rate, uint16_t subFormat) {
  Bytes b = Fmt(0xFFFE, channels, rate, 16);
  // After the 16 plain bytes come 2 + 2 + 4 bytes, then the sub-format whose first two bytes land
  // at payload offset 24; the 14 raw bytes finish the identifier, for 40 in all.
  b.U16(22).U16(16).U32(channels == 2 ? 3 : 4).U16(subFormat);
  b.Raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  return b;
}

Bytes Samples(std::initializer_list<int16_t> samples) {
  Bytes b;
  for (auto s : samples) b.S16(s);
  return b;
}

// RIFF header (its size field is not checked) followed by the chunks.
Bytes Wave(const Bytes& chunks) {
  Bytes b;
  // The size counts "WAVE" plus the chunks.
  b.Id("RIFF").U32(static_cast<uint32_t>(4 + chunks.data.size())).Id("WAVE");
  b.data.insert(b.data.end(), chunks.data.begin(), chunks.data.end());
  return b;
}

// The file read whole by ParseWav; read again in pieces of a few bytes by WavReader, which must
// come to the same outcome, rate and samples whatever the cut.
SpeechAudio Parsed(const Bytes& file, bool expected) {
  SpeechAudio audio;
  // Stale values prove that ParseWav resets its output.
  audio.samples = {9.0f};  // left over from an earlier call: must go
  audio.sampleRate = 1;
  EXPECT_EQ(ParseWav(file.data.data(), file.data.size(), audio), expected);
  if (!expected) {
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.sampleRate, 0u);
  }
  // Pieces of 1, 3 and 7 bytes cut through headers, format payloads and frames; 4096 takes each
  // small fixture in one piece.
  for (std::size_t piece : {1, 3, 7, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    WavReader reader(file.data.size());
    std::vector<float> samples;
    for (std::size_t at = 0; at < file.data.size(); at += piece)
      reader.Read(file.data.data() + at, std::min(piece, file.data.size() - at), samples);
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(reader.accepted(), expected);
    EXPECT_EQ(reader.refused(), !expected);
    EXPECT_EQ(reader.sampleRate(), audio.sampleRate);
    EXPECT_EQ(samples, audio.samples);
  }
  return audio;
}

}  // namespace

// Expected samples are worked by hand: the sum of a frame's channels over channels x 32768.
TEST(Wav, MonoPcmSamplesAreScaledToFullScale) {
  // 16384/32768 is 0.5 and -32768 gives exactly -1, but 32767 stays just below 1.
  auto audio = Parsed(Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 22050, 16)).Chunk("data", Samples({0, 16384, -32768, 32767}))), true);
  EXPECT_EQ(audio.sampleRate, 22050u);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
}

TEST(Wav, StereoFramesAverageTheirChannels) {
  // Stereo divides by 65536: (32767 - 32768) gives -1/65536, and (100 + 300) gives 400/65536.
  auto audio = Parsed(Wave(Bytes().Chunk("fmt ", Fmt(1, 2, 16000, 16)).Chunk("data", Samples({32767, -32768, 100, 300}))), true);
  EXPECT_EQ(audio.sampleRate, 16000u);
  EXPECT_EQ(audio.samples, (std::vector<float>{-1.0f / 65536.0f, 400.0f / 65536.0f}));
}

TEST(Wav, OddChunksAreSkippedWithTheirPadByte) {
  Bytes list;
  list.Raw({'a', 'b', 'c'});
  // The 3-byte LIST chunk needs the pad byte, so the reader skips to body + 4, where "fmt "
  // starts.
  auto chunks = Bytes().Chunk("LIST", list).Raw({0}).Chunk("fmt ", Fmt(1, 1, 8000, 16)).Chunk("data", Samples({-16384}));
  auto audio = Parsed(Wave(chunks), true);
  EXPECT_EQ(audio.sampleRate, 8000u);
  EXPECT_EQ(audio.samples, (std::vector<float>{-0.5f}));
}

TEST(Wav, DataShorterThanDeclaredGivesTheWholeFramesPresent) {
  Bytes data = Samples({1000, 2000});
  data.Raw({0x01});  // half a frame
  // Declared 1000 but 5 bytes present: usable is 5, which rounds down to 4 bytes of two frames,
  // and the half frame is dropped.
  auto mono = Parsed(Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 24000, 16)).Chunk("data", data, 1000)), true);
  EXPECT_EQ(mono.samples, (std::vector<float>{1000.0f / 32768.0f, 2000.0f / 32768.0f}));

  Bytes stereo = Samples({1000, 2000, 3000});  // one whole frame and half of the next
  // A declared size of 0xFFFFFFFF is cut to the 6 bytes present, thanks to the 64-bit offsets; one
  // 4-byte frame gives (1000 + 2000)/65536.
  auto two = Parsed(Wave(Bytes().Chunk("fmt ", Fmt(1, 2, 24000, 16)).Chunk("data", stereo, 0xFFFFFFFF)), true);
  EXPECT_EQ(two.samples, (std::vector<float>{3000.0f / 65536.0f}));
}

TEST(Wav, ExtensibleHeadersCountByTheirSubFormat) {
  // Sub-format 1 counts as PCM: 8192/32768 is 0.25.
  auto pcm = Parsed(Wave(Bytes().Chunk("fmt ", ExtensibleFmt(1, 48000, 1)).Chunk("data", Samples({8192}))), true);
  EXPECT_EQ(pcm.sampleRate, 48000u);
  EXPECT_EQ(pcm.samples, (std::vector<float>{0.25f}));

  Parsed(Wave(Bytes().Chunk("fmt ", ExtensibleFmt(1, 48000, 3)).Chunk("data", Samples({8192}))), false);
  // Too short to hold a sub-format: the tag stays "extensible", which is not PCM.
  Bytes shortExtensible = Fmt(0xFFFE, 1, 48000, 16);
  // 18 bytes of payload: held_ never reaches 26, so the tag is not replaced.
  shortExtensible.U16(0);
  Parsed(Wave(Bytes().Chunk("fmt ", shortExtensible).Chunk("data", Samples({8192}))), false);
}

TEST(Wav, FormatChunksOverrideOneAnotherAndShortOnesAreIgnored) {
  Bytes tooShort;
  // At 12 bytes this payload is under 16, so it is skipped. The 16-bit PCM format before it
  // stands, and the second data chunk is never read because the reader is Done after the first.
  tooShort.U16(3).U16(1).U32(11025).U32(0);  // 12 bytes
  auto audio = Parsed(Wave(Bytes()
                               .Chunk("fmt ", Fmt(3, 1, 8000, 32))
                               .Chunk("fmt ", Fmt(1, 1, 16000, 16))
                               .Chunk("fmt ", tooShort)
                               .Chunk("data", Samples({16384}))
                               .Chunk("data", Samples({-16384, 0}))),
                      true);
  EXPECT_EQ(audio.sampleRate, 16000u);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.5f}));  // only the first data chunk
}

TEST(Wav, AnythingButSixteenBitPcmBeforeItsDataIsRefused) {
  // Each of these ends refused: a bad format at the data chunk; "data before fmt" meets format 0;
  // a cut or missing header leaves fewer than 8 bytes; the huge JUNK chunk runs past the end of
  // the file; the header-only file has no chunk at 12; and 8 bytes fail in the constructor.
  Bytes eightBit;
  eightBit.Raw({0x80, 0xFF});
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"8-bit PCM", Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 8000, 8)).Chunk("data", eightBit))},
      {"32-bit float", Wave(Bytes().Chunk("fmt ", Fmt(3, 1, 16000, 32)).Chunk("data", Bytes().U32(0x3F000000)))},
      {"no channels", Wave(Bytes().Chunk("fmt ", Fmt(1, 0, 16000, 16)).Chunk("data", Samples({1})))},
      {"no rate", Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 0, 16)).Chunk("data", Samples({1})))},
      {"data before fmt", Wave(Bytes().Chunk("data", Samples({1})).Chunk("fmt ", Fmt(1, 1, 16000, 16)))},
      {"no data chunk", Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 16000, 16)).Chunk("LIST", Samples({1})))},
      {"chunk header cut short", Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 16000, 16)).Id("data").Raw({2, 0}))},
      {"huge skipped chunk", Wave(Bytes().Chunk("JUNK", Samples({1}), 0xFFFFFFFF).Chunk("fmt ", Fmt(1, 1, 16000, 16)).Chunk("data", Samples({1})))},
      {"not RIFF", [] { auto b = Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 16000, 16)).Chunk("data", Samples({1}))); b.data[0] = 'X'; return b; }()},
      {"not WAVE", [] { auto b = Wave(Bytes().Chunk("fmt ", Fmt(1, 1, 16000, 16)).Chunk("data", Samples({1}))); b.data[8] = 'X'; return b; }()},
      {"header only", Wave(Bytes())},
      {"shorter than a header", [] { Bytes b; b.Id("RIFF").U32(4); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed(c.file, false);
  }
}

TEST(Wav, NoBytesAreRefused) {
  SpeechAudio audio;
  audio.samples = {1.0f};
  // Null bytes fail before any reader is made, and the old samples are still cleared.
  EXPECT_FALSE(ParseWav(nullptr, 100, audio));
  EXPECT_TRUE(audio.samples.empty());
  uint8_t one = 'R';
  // A count of 0 makes WavReader(0) refuse in its constructor.
  EXPECT_FALSE(ParseWav(&one, 0, audio));
}
