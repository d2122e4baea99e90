#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/language.h"
#include "platform/speech.h"
#include "platform/storagefiles.h"
#include "platform/testing/async.h"
#include "platform/testing/errors.h"
#include "platform/testing/speech.h"

extern char** environ;

using namespace plat;
namespace pt = plat::testing;
using pt::CodeOf;

namespace {

template <typename Async>
HRESULT ResultOf(const Async& async) {
  pt::RunUntilIdle();
  return CodeOf([&] { async.GetResults(); });
}

constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);
constexpr HRESULT kUnanswered = static_cast<HRESULT>(0x8000000A);  // E_PENDING: no answer in time

// Everything a recognizer raised, in order.
struct Raised {
  std::vector<std::wstring> events;

  void Subscribe(const SpeechRecognizer& recognizer) {
    auto session = recognizer.ContinuousRecognitionSession();
    recognizer.HypothesisGenerated([this](const SpeechRecognizer&, const SpeechRecognitionHypothesisGeneratedEventArgs& a) {
      events.push_back(L"hypothesis " + a.Hypothesis().Text());
    });
    session.ResultGenerated([this](const SpeechContinuousRecognitionSession&,
                                   const SpeechContinuousRecognitionResultGeneratedEventArgs& a) {
      events.push_back(L"result " + a.Result().Text());
    });
    session.Completed([this](const SpeechContinuousRecognitionSession&, const SpeechContinuousRecognitionCompletedEventArgs& a) {
      events.push_back(L"completed " + std::to_wstring(static_cast<int>(a.Status())));
    });
  }
};

class Speech : public ::testing::Test {
 protected:
  pt::SpeechRecorder speechRecorder;
  void SetUp() override { pt::SetRecognitionLanguages({L"es-MX", L"en-US"}); }
  void TearDown() override { pt::RunUntilIdle(); }
};

}  // namespace

TEST(Language, RefusesTagsThatAreNotWellFormed) {
  EXPECT_EQ(Language(L"es-MX").LanguageTag(), L"es-MX");
  EXPECT_EQ(Language(L"zh-Hant-TW").LanguageTag(), L"zh-Hant-TW");
  for (const wchar_t* tag : {L"", L"es_MX", L"-es", L"es-", L"es--MX", L"abcdefghi", L"es MX"}) {
    EXPECT_EQ(CodeOf([&] { (void)Language{tag}; }), E_INVALIDARG);
  }
}

TEST_F(Speech, RecognizersExistOnlyForInstalledLanguages) {
  EXPECT_EQ(SpeechRecognizer(Language(L"ES-mx")).State(), SpeechRecognizerState::Idle);
  EXPECT_EQ(CodeOf([] { (void)SpeechRecognizer(Language(L"fr-FR")); }), HRESULT_SPEECH_NO_RECOGNIZER);
  auto tags = SpeechRecognizer::SupportedTopicLanguages();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].LanguageTag(), L"en-US");
  pt::FailRecognitionLanguageList(true);
  EXPECT_NE(CodeOf([] { SpeechRecognizer::SupportedTopicLanguages(); }), S_OK);
}

TEST_F(Speech, ASessionDeliversOnlyWhileItRunsAndAStopOrCancelEndsIt) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    SpeechRecognizer recognizer(Language(L"es-MX"));
    Raised raised;
    raised.Subscribe(recognizer);
    auto control = pt::SpeechRecognizers().back();
    auto session = recognizer.ContinuousRecognitionSession();
    EXPECT_FALSE(control.Hypothesis(L"antes"));
    EXPECT_EQ(CodeOf([&] { session.StopAsync(); }), E_ILLEGAL_METHOD_CALL);

    EXPECT_EQ(ResultOf(session.StartAsync()), S_OK);
    EXPECT_EQ(recognizer.State(), SpeechRecognizerState::Capturing);
    EXPECT_EQ(CodeOf([&] { session.StartAsync(); }), E_ILLEGAL_METHOD_CALL);
    EXPECT_TRUE(control.Hypothesis(L"ho"));
    EXPECT_TRUE(control.Result(L"hola"));

    EXPECT_EQ(ResultOf(cancel ? session.CancelAsync() : session.StopAsync()), S_OK);
    EXPECT_EQ(recognizer.State(), SpeechRecognizerState::Idle);
    EXPECT_FALSE(control.Complete(SpeechRecognitionResultStatus::NetworkFailure));
    EXPECT_EQ(raised.events, (std::vector<std::wstring>{L"hypothesis ho", L"result hola",
                                                        cancel ? L"completed 5" : L"completed 0"}));
    recognizer.Close();
  }
}

TEST_F(Speech, HeldOperationsWaitForTheTestAndClosingFailsThem) {
  pt::HoldCompilations(true);
  pt::HoldSessionStarts(true);
  pt::SetCompilationStatus(SpeechRecognitionResultStatus::TopicLanguageNotSupported);
  SpeechRecognizer recognizer(Language(L"es-MX"));
  auto control = pt::SpeechRecognizers().back();

  auto compilation = recognizer.CompileConstraintsAsync();
  pt::RunUntilIdle();
  EXPECT_EQ(compilation.Status(), AsyncStatus::Started);
  EXPECT_TRUE(control.ReleaseCompilation());
  EXPECT_EQ(compilation.GetResults().Status(), SpeechRecognitionResultStatus::TopicLanguageNotSupported);
  EXPECT_FALSE(control.ReleaseCompilation());

  auto session = recognizer.ContinuousRecognitionSession();
  auto failed = session.StartAsync();
  EXPECT_TRUE(control.ReleaseStart(E_ACCESSDENIED));
  EXPECT_EQ(ResultOf(failed), E_ACCESSDENIED);
  EXPECT_FALSE(control.IsRunning());

  auto pending = session.StartAsync();
  recognizer.Close();
  EXPECT_EQ(ResultOf(pending), kClosed);
  EXPECT_TRUE(control.IsClosed());
  EXPECT_EQ(CodeOf([&] { recognizer.State(); }), kClosed);
}

TEST_F(Speech, AHeldStopEndsTheSessionWhenReleased) {
  SpeechRecognizer recognizer(Language(L"es-MX"));
  Raised raised;
  raised.Subscribe(recognizer);
  auto control = pt::SpeechRecognizers().back();
  auto session = recognizer.ContinuousRecognitionSession();
  ASSERT_EQ(ResultOf(session.StartAsync()), S_OK);
  pt::HoldSessionStops(true);
  auto stop = session.CancelAsync();
  pt::RunUntilIdle();
  EXPECT_TRUE(control.IsRunning());
  EXPECT_TRUE(control.ReleaseStop());
  EXPECT_EQ(ResultOf(stop), S_OK);
  EXPECT_EQ(raised.events, (std::vector<std::wstring>{L"completed 5"}));
  EXPECT_EQ(control.CancelCalls(), 1);
}

TEST_F(Speech, ReleasingEveryReferenceClosesTheRecognizer) {
  {
    SpeechRecognizer recognizer(Language(L"en-US"));
    ASSERT_EQ(ResultOf(recognizer.ContinuousRecognitionSession().StartAsync()), S_OK);
  }
  auto control = pt::SpeechRecognizers().back();
  EXPECT_TRUE(control.IsClosed());
  EXPECT_FALSE(control.Hypothesis(L"nadie"));
}

TEST(Synthesis, VoicesDefaultVoiceAndRateLimits) {
  pt::SetVoices({{L"a", L"Ana", L"es-MX", VoiceGender::Female}, {L"b", L"Beto", L"es-ES", VoiceGender::Male}});
  pt::SetDefaultVoice(L"b");
  auto voices = SpeechSynthesizer::AllVoices();
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[1].DisplayName(), L"Beto");
  EXPECT_EQ(SpeechSynthesizer::DefaultVoice(), voices[1]);

  SpeechSynthesizer synthesizer;
  EXPECT_EQ(synthesizer.Voice(), voices[1]);
  EXPECT_EQ(synthesizer.Options().SpeakingRate(), 1.0);
  EXPECT_EQ(synthesizer.Options().AppendedSilence(), SpeechAppendedSilence::Default);
  for (double rate : {0.49, 6.01, -1.0}) EXPECT_EQ(CodeOf([&] { synthesizer.Options().SpeakingRate(rate); }), E_INVALIDARG);
  synthesizer.Options().SpeakingRate(6.0);
  EXPECT_EQ(synthesizer.Options().SpeakingRate(), 6.0);

  pt::SetDefaultVoice(L"missing");
  EXPECT_FALSE(SpeechSynthesizer::DefaultVoice());
  synthesizer.Close();
  EXPECT_EQ(CodeOf([&] { synthesizer.Voice(); }), kClosed);
}

// ---- synthesized speech ----

namespace {

std::vector<uint8_t> ReadWhole(const SpeechSynthesisStream& stream) {
  auto size = static_cast<uint32_t>(stream.Size());
  Buffer buffer(size);
  auto read = stream.ReadAsync(buffer, size, InputStreamOptions::None).GetResults();
  return std::vector<uint8_t>(read.data(), read.data() + read.Length());
}


// The format and samples of a WAV file of 16-bit PCM with its "fmt " chunk first, as the
// synthesizer writes it.
struct Wav {
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;

  explicit Wav(const std::vector<uint8_t>& bytes) {
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (uint32_t{u16(at + 2)} << 16)); };
    if (bytes.size() < 44 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
        std::string(bytes.begin() + 8, bytes.begin() + 16) != "WAVEfmt " ||
        std::string(bytes.begin() + 36, bytes.begin() + 40) != "data" || u32(4) != bytes.size() - 8 ||
        u32(40) != bytes.size() - 44)
      return;
    format = u16(20), channels = u16(22), rate = u32(24), bits = u16(34);
    for (size_t at = 44; at + 1 < bytes.size(); at += 2) samples.push_back(static_cast<int16_t>(u16(at)));
  }

  double Seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0; }
  double Rms() const {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size())) / 32768;
  }
};

std::vector<uint8_t> Speak(const std::wstring& text, const VoiceInformation& voice, double rate) {
  SpeechSynthesizer synthesizer;
  if (voice) synthesizer.Voice(voice);
  synthesizer.Options().SpeakingRate(rate);
  auto pending = synthesizer.SynthesizeTextToStreamAsync(text);
  EXPECT_EQ(ResultOf(pending), S_OK);
  return ReadWhole(pending.GetResults());
}

VoiceInformation VoiceOfLanguage(const std::wstring& language) {
  for (auto& voice : SpeechSynthesizer::AllVoices())
    if (voice.Language() == language) return voice;
  return nullptr;
}

}  // namespace

// espeak-ng-data installs, among others, "Spanish (Spain)" (es), "Spanish (Latin America)"
// (es-419, also es-MX), "English (Great Britain)" (en-GB, espeak-ng's default) and
// "English (America)" (en-US).
TEST(Synthesis, TheInstalledVoicesAreEspeakNgsWithTheDefaultForTheUsersLanguage) {
  pt::UseEngineVoices();  // another case of this program may have installed others
  auto voices = SpeechSynthesizer::AllVoices();
  ASSERT_GT(voices.size(), 4u);
  std::set<std::wstring> ids;
  for (auto& voice : voices) {
    SCOPED_TRACE(to_string(voice.Id()));
    EXPECT_TRUE(ids.insert(voice.Id()).second);
    EXPECT_FALSE(voice.DisplayName().empty());
    EXPECT_FALSE(voice.Language().empty());
  }
  for (const wchar_t* language : {L"es", L"es-419", L"en-GB", L"en-US"}) {
    SCOPED_TRACE(to_string(language));
    EXPECT_TRUE(VoiceOfLanguage(language));
  }
  // One list hands out the same voices as the next.
  EXPECT_EQ(SpeechSynthesizer::AllVoices()[0], voices[0]);

  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  struct Case {
    const char* lang;
    const wchar_t* defaultLanguage;
  } cases[] = {{"es_MX.UTF-8", L"es-419"}, {"es_ES.UTF-8", L"es"}, {"en_US.UTF-8", L"en-US"}, {"C.UTF-8", L"en-GB"},
               {"", L"en-GB"}, {"xx_YY", L"en-GB"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    setenv("LANG", c.lang, 1);
    ASSERT_TRUE(SpeechSynthesizer::DefaultVoice());
    EXPECT_EQ(SpeechSynthesizer::DefaultVoice().Language(), c.defaultLanguage);
    EXPECT_EQ(SpeechSynthesizer().Voice(), SpeechSynthesizer::DefaultVoice());
  }
  unsetenv("LANG");
}

TEST(Synthesis, TextBecomesRealSpeechInAWavStreamWithTheSynthesizersSettings) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();  // another case of this program may have installed others
  auto spanish = VoiceOfLanguage(L"es");
  ASSERT_TRUE(spanish);
  const size_t before = pt::SynthesisRequests().size();
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(spanish);
  synthesizer.Options().SpeakingRate(2.0);
  synthesizer.Options().AppendedSilence(SpeechAppendedSilence::Min);

  auto pending = synthesizer.SynthesizeTextToStreamAsync(L"su pedido está listo");
  ASSERT_EQ(ResultOf(pending), S_OK);
  auto stream = pending.GetResults();
  EXPECT_EQ(stream.ContentType(), L"audio/wav");
  auto bytes = ReadWhole(stream);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(stream.ReadAsync(Buffer(16), 16, InputStreamOptions::None).GetResults().Length(), 0u);
  EXPECT_EQ(CodeOf([&] { stream.ReadAsync(Buffer(4), 8, InputStreamOptions::None); }), E_INVALIDARG);

  Wav fast(bytes);
  EXPECT_EQ(fast.format, 1);
  EXPECT_EQ(fast.channels, 1);
  EXPECT_EQ(fast.bits, 16);
  EXPECT_EQ(fast.rate, 22050u);
  EXPECT_GT(fast.Rms(), 0.02);  // speech, not silence

  // The rate divides the length of the speech; another voice speaks it otherwise.
  Wav normal(Speak(L"su pedido está listo", spanish, 1.0));
  Wav slowest(Speak(L"su pedido está listo", spanish, 0.5));
  Wav fastest(Speak(L"su pedido está listo", spanish, 6.0));
  EXPECT_GT(normal.Seconds(), 0.8);
  EXPECT_LT(normal.Seconds(), 3.0);
  EXPECT_NEAR(fast.Seconds() / normal.Seconds(), 0.5, 0.12);
  EXPECT_NEAR(slowest.Seconds() / normal.Seconds(), 2.0, 0.4);
  EXPECT_LT(fastest.Seconds(), fast.Seconds() * 0.6);
  EXPECT_NE(Speak(L"su pedido está listo", VoiceOfLanguage(L"en-US"), 1.0), Speak(L"su pedido está listo", spanish, 1.0));

  auto requests = pt::SynthesisRequests();
  ASSERT_EQ(requests.size(), before + 6);
  EXPECT_EQ(requests[before].text, L"su pedido está listo");
  EXPECT_EQ(requests[before].voiceId, spanish.Id());
  EXPECT_EQ(requests[before].rate, 2.0);
  EXPECT_EQ(requests[before].silence, SpeechAppendedSilence::Min);
  EXPECT_EQ(requests[before].engineVoice, spanish.Id());

  EXPECT_EQ(pt::OpenSynthesisStreams(), 1);
  stream.Close();
  EXPECT_EQ(pt::OpenSynthesisStreams(), 0);
  EXPECT_EQ(CodeOf([&] { stream.Size(); }), kClosed);
}

TEST(Synthesis, AVoiceATestInstalledSpeaksWithEspeakNgsVoiceForItsLanguage) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();  // another case of this program may have installed others
  auto latinAmerican = VoiceOfLanguage(L"es-419"), spanish = VoiceOfLanguage(L"es"), english = VoiceOfLanguage(L"en-GB");
  ASSERT_TRUE(latinAmerican && spanish && english);
  const size_t before = pt::SynthesisRequests().size();
  Speak(L"mesa cuatro", latinAmerican, 1.0);
  Speak(L"mesa cuatro", english, 1.0);

  pt::SetVoices({{L"v-mx", L"Sabina", L"es-MX", VoiceGender::Female},
                 {L"v-es", L"Helena", L"es-ES", VoiceGender::Female},
                 {L"v-xx", L"Nadie", L"xx-YY", VoiceGender::Male}});
  auto installed = SpeechSynthesizer::AllVoices();
  setenv("LANG", "C", 1);
  Speak(L"mesa cuatro", installed[0], 1.0);
  Speak(L"mesa cuatro", installed[1], 1.0);
  // A language espeak-ng does not speak, or no voice at all: espeak-ng's default voice.
  Speak(L"mesa cuatro", installed[2], 1.0);
  Speak(L"mesa cuatro", nullptr, 1.0);
  unsetenv("LANG");
  // Bytes a test set still win over the engine.
  pt::SetSynthesizedBytes(L"mesa cuatro", {1, 2});
  EXPECT_EQ(Speak(L"mesa cuatro", installed[0], 1.0), (std::vector<uint8_t>{1, 2}));

  std::vector<std::wstring> spokenBy;
  auto requests = pt::SynthesisRequests();
  for (size_t i = before; i < requests.size(); ++i) spokenBy.push_back(requests[i].engineVoice);
  EXPECT_EQ(spokenBy, (std::vector<std::wstring>{latinAmerican.Id(), english.Id(), latinAmerican.Id(), spanish.Id(),
                                                 english.Id(), english.Id(), L""}));
}

TEST(Synthesis, ScriptedBytesFailuresHeldSynthesesAndAClosedSynthesizer) {
  SpeechSynthesizer synthesizer;
  pt::SetSynthesizedBytes(L"x", {1, 2, 3});
  auto scripted = synthesizer.SynthesizeTextToStreamAsync(L"x");
  ASSERT_EQ(ResultOf(scripted), S_OK);
  EXPECT_EQ(ReadWhole(scripted.GetResults()), (std::vector<uint8_t>{1, 2, 3}));

  pt::FailSynthesis(E_FAIL);
  EXPECT_EQ(ResultOf(synthesizer.SynthesizeTextToStreamAsync(L"y")), E_FAIL);
  pt::FailSynthesis(S_OK);

  pt::HoldSyntheses(true);
  auto held = synthesizer.SynthesizeTextToStreamAsync(L"z");
  pt::RunUntilIdle();
  EXPECT_EQ(held.Status(), AsyncStatus::Started);
  EXPECT_EQ(pt::ReleaseSyntheses(), 1);
  EXPECT_EQ(ResultOf(held), S_OK);
  EXPECT_EQ(pt::ReleaseSyntheses(), 0);

  synthesizer.Close();
  EXPECT_EQ(CodeOf([&] { synthesizer.SynthesizeTextToStreamAsync(L"w"); }), kClosed);
  // Dropping a stream without closing it releases it too.
  scripted = {};
  held = {};
  EXPECT_EQ(pt::OpenSynthesisStreams(), 0);
}

namespace {

// `words` words of an order read out, about 175 a minute at rate 1.
std::wstring Words(size_t words) {
  static const wchar_t* const kWords[] = {L"mesa", L"cuatro", L"pedido", L"listo", L"dos", L"cafés", L"y", L"tostadas."};
  std::wstring text;
  for (size_t i = 0; i < words; ++i) text.append(kWords[i % 8]).append(L" ");
  return text;
}

// True when `work` returns within 30 s on a thread of its own: far beyond what a lookup or a
// queued request needs on a loaded machine, and short of the test's time limit when it would
// wait for a long synthesis instead.
bool ReturnsSoon(std::function<void()> work) {
  auto returned = std::make_shared<std::promise<void>>();
  auto future = returned->get_future();
  std::thread([work = std::move(work), returned] {
    work();
    returned->set_value();
  }).detach();
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

}  // namespace

// A long text, as a till's announcement cut short: while espeak-ng speaks it, nothing else waits
// for it, and a cancel stops espeak-ng itself, so the next text is spoken at once.
TEST(Synthesis, ACancelStopsEspeakNgMidTextAndNothingWaitsForTheTextMeanwhile) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  auto spanish = VoiceOfLanguage(L"es");
  ASSERT_TRUE(spanish);
  struct Case {
    const char* name;
    std::wstring text;
  } cases[] = {{"10 000 words", Words(10'000)}, {"1 MiB of text", Words(200'000).substr(0, 1 << 20)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechSynthesizer synthesizer;
    synthesizer.Voice(spanish);
    const size_t first = pt::SynthesisRequests().size();
    pt::HoldNextEngineSpeech();
    auto longSpeech = synthesizer.SynthesizeTextToStreamAsync(c.text);
    ASSERT_TRUE(pt::AwaitEngineSpeechHeld());

    // While espeak-ng speaks it: voices are looked up, synthesizers made, and more syntheses than
    // there are pool threads asked for, without a pool thread waiting for any of them.
    std::vector<IAsyncOperation<SpeechSynthesisStream>> next;
    EXPECT_TRUE(ReturnsSoon([spanish] {
      SpeechSynthesizer::AllVoices();
      SpeechSynthesizer::DefaultVoice();
      SpeechSynthesizer other;
      other.Voice(spanish);
    }));
    ASSERT_TRUE(ReturnsSoon([&next, synthesizer] {
      for (int i = 0; i < 8; ++i) next.push_back(synthesizer.SynthesizeTextToStreamAsync(L"fin"));
    }));
    auto poolRan = std::make_shared<std::promise<void>>();
    ThreadPool::RunAsync([poolRan] { poolRan->set_value(); });
    EXPECT_EQ(poolRan->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    pt::RunUntilIdle();  // what waits for the held text waits for the test
    EXPECT_EQ(longSpeech.Status(), AsyncStatus::Started);
    for (auto& n : next) EXPECT_EQ(n.Status(), AsyncStatus::Started);

    longSpeech.Cancel();
    EXPECT_EQ(ResultOf(longSpeech), HRESULT_ERROR_CANCELLED);
    auto stopped = pt::SynthesisRequests()[first];
    EXPECT_TRUE(stopped.stopped);
    // espeak-ng had begun the text (about an hour of speech) and made less than a second of it.
    EXPECT_GT(stopped.engineSamples, 0u);
    EXPECT_LT(stopped.engineSamples, 22'050u);
    for (auto& n : next) {
      ASSERT_EQ(ResultOf(n), S_OK);
      EXPECT_GT(Wav(ReadWhole(n.GetResults())).Rms(), 0.02);
    }
    auto spoken = pt::SynthesisRequests().back();
    EXPECT_FALSE(spoken.stopped);
    EXPECT_GT(spoken.engineSamples, 2'000u);
  }
}

// A synthesis held by the test that is cancelled ends at once; the engine never speaks it.
TEST(Synthesis, AHeldSynthesisThatIsCancelledEndsCanceledAndIsNoLongerPending) {
  pt::SpeechRecorder speechRecorder;
  SpeechSynthesizer synthesizer;
  pt::HoldSyntheses(true);
  auto cancelled = synthesizer.SynthesizeTextToStreamAsync(L"uno");
  auto kept = synthesizer.SynthesizeTextToStreamAsync(L"dos");
  cancelled.Cancel();
  EXPECT_EQ(ResultOf(cancelled), HRESULT_ERROR_CANCELLED);
  EXPECT_EQ(kept.Status(), AsyncStatus::Started);
  EXPECT_EQ(pt::ReleaseSyntheses(), 1);
  EXPECT_EQ(ResultOf(kept), S_OK);
  auto requests = pt::SynthesisRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].stopped);
  EXPECT_EQ(requests[0].engineSamples, 0u);
  EXPECT_FALSE(requests[1].stopped);
  EXPECT_GT(requests[1].engineSamples, 0u);
}

// A till speaks every announcement of the day: only a recorder keeps what was asked for, and what
// a synthesis did reaches its own record however many came before the recorder.
TEST(Synthesis, RequestsAreKeptOnlyWhileARecorderLivesEachWithItsOwnOutcome) {
  SpeechSynthesizer synthesizer;
  pt::HoldSyntheses(true);
  auto before = synthesizer.SynthesizeTextToStreamAsync(L"antes");
  std::optional<pt::SpeechRecorder> recorder(std::in_place);
  auto cancelled = synthesizer.SynthesizeTextToStreamAsync(L"uno");
  auto spoken = synthesizer.SynthesizeTextToStreamAsync(L"dos");
  before.Cancel();
  cancelled.Cancel();
  EXPECT_EQ(pt::ReleaseSyntheses(), 1);
  EXPECT_EQ(ResultOf(spoken), S_OK);
  auto requests = pt::SynthesisRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].text, L"uno");
  EXPECT_TRUE(requests[0].stopped);
  EXPECT_EQ(requests[1].text, L"dos");
  EXPECT_FALSE(requests[1].stopped);
  EXPECT_GT(requests[1].engineSamples, 0u);

  recorder.reset();
  EXPECT_TRUE(pt::SynthesisRequests().empty());
}

// The bridge holds no recorder: it reaches the recognizer that listens all the same.
TEST(SpeechWithoutRecorder, TheListeningRecognizerIsTheNewestWhoseSessionRuns) {
  pt::SetRecognitionLanguages({L"es-MX"});
  SpeechRecognizer older(Language(L"es-MX")), newer(Language(L"es-MX")), idle(Language(L"es-MX"));
  EXPECT_FALSE(pt::ListeningRecognizer());
  Raised heardOlder, heardNewer;
  heardOlder.Subscribe(older);
  heardNewer.Subscribe(newer);
  ASSERT_EQ(ResultOf(older.ContinuousRecognitionSession().StartAsync()), S_OK);
  ASSERT_EQ(ResultOf(newer.ContinuousRecognitionSession().StartAsync()), S_OK);

  ASSERT_TRUE(pt::ListeningRecognizer());
  EXPECT_TRUE(pt::ListeningRecognizer()->Result(L"uno"));
  newer.Close();
  ASSERT_TRUE(pt::ListeningRecognizer());
  EXPECT_TRUE(pt::ListeningRecognizer()->Result(L"dos"));
  EXPECT_EQ(ResultOf(older.ContinuousRecognitionSession().StopAsync()), S_OK);
  EXPECT_FALSE(pt::ListeningRecognizer());
  EXPECT_EQ(heardNewer.events, (std::vector<std::wstring>{L"result uno"}));
  EXPECT_EQ(heardOlder.events, (std::vector<std::wstring>{L"result dos", L"completed 0"}));
  EXPECT_TRUE(pt::SpeechRecognizers().empty());
}

// ---- espeak-ng's worker process ----

namespace {

// About `bytes` bytes of Spanish words with ". " between sentences, as a till's screen sends them.
std::wstring SpanishSentences(size_t bytes) {
  std::wstring text;
  for (int i = 0; text.size() < bytes; ++i) text += i % 9 == 8 ? L"tostadas. " : L"mesa cuatro pedido ";
  return text;
}

// The synthesis's result code, waiting at most 30 s in real time (far past what espeak-ng needs
// on a loaded machine): a text nothing answers fails the case instead of hanging it.
HRESULT SpokenSoon(const SpeechSynthesizer& synthesizer, const std::wstring& text, std::vector<uint8_t>* wav = nullptr) {
  auto result = std::make_shared<std::promise<std::pair<HRESULT, std::vector<uint8_t>>>>();
  auto future = result->get_future();
  std::thread([synthesizer, text, result] {
    auto pending = synthesizer.SynthesizeTextToStreamAsync(text);
    HRESULT code = ResultOf(pending);
    result->set_value({code, code == S_OK ? ReadWhole(pending.GetResults()) : std::vector<uint8_t>()});
  }).detach();
  // The engine ends a worker that goes silent long before this; the bound only keeps a test of
  // a fault from waiting for ever. It is wide, as a text of many KB takes tens of seconds on a
  // loaded machine under a sanitizer.
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return kUnanswered;
  auto [code, bytes] = future.get();
  if (wav) *wav = std::move(bytes);
  return code;
}

// True once no process has the id (killed and reaped; not a zombie left behind).
bool ProcessGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// Texts that ended the program when espeak-ng ran inside it: each is spoken whole (its sound
// is speech), and so is the text after it.
TEST(SynthesisEngine, TextsThatCrashedEspeakNgAreSpokenAndSoIsTheNextText) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  auto spanish = VoiceOfLanguage(L"es");
  ASSERT_TRUE(spanish);
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(spanish);
  synthesizer.Options().SpeakingRate(6.0);
  struct Case {
    const char* name;
    std::wstring text;
    int rounds;  // a text that crashed only now and then is tried three times; 20 KB crashed every time
  } cases[] = {
      {"20 KB of sentences", SpanishSentences(20'000), 1},
      {"4 KB of sentences", SpanishSentences(4'000), 3},
      {"ending in U+007F", L"hola\u007f", 3},
      {"ending in U+009F", L"hola\u009f", 3},
      {"C0 and C1 controls inside", L"hola\u0001\u001b\u0085 adios\u007f adios", 3},
  };
  for (int round = 0; round < 3; ++round) {
    for (auto& c : cases) {
      if (round >= c.rounds) continue;
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::vector<uint8_t> wav;
      ASSERT_EQ(SpokenSoon(synthesizer, c.text, &wav), S_OK);
      EXPECT_GT(Wav(wav).Rms(), 0.02);
      ASSERT_EQ(SpokenSoon(synthesizer, L"hola adios adios adios", &wav), S_OK);
      EXPECT_GT(Wav(wav).Seconds(), 0.2);
    }
  }
  // 20 KB is a whole speech: minutes of it even at the fastest rate.
  EXPECT_GT(pt::SynthesisRequests()[0].engineSamples, 22'050u * 60);
}

// A NUL does not end the text: everything after it is spoken, as if it were a space.
TEST(SynthesisEngine, ANulInsideOrFirstIsSpokenAsASpace) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  auto spanish = VoiceOfLanguage(L"es");
  ASSERT_TRUE(spanish);
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(spanish);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::wstring withNul, withSpace;
  } cases[] = {{"inside", L"hola\0 adios adios adios"s, L"hola  adios adios adios"},
               {"first", L"\0 hola adios"s, L"  hola adios"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> withNul, withSpace;
    ASSERT_EQ(SpokenSoon(synthesizer, c.withNul, &withNul), S_OK);
    ASSERT_EQ(SpokenSoon(synthesizer, c.withSpace, &withSpace), S_OK);
    // espeak-ng's lengths vary a little from one synthesis to the next.
    EXPECT_NEAR(Wav(withNul).Seconds(), Wav(withSpace).Seconds(), 0.15 * Wav(withSpace).Seconds());
    EXPECT_GT(Wav(withNul).Seconds(), 0.4);  // "hola adios", not a NUL's silence
  }
}

// espeak-ng's own account of its voice, read back by the worker for every text: each text is
// spoken in the voice asked for, not in the voice of the text before it.
TEST(SynthesisEngine, EspeakNgSpeaksEveryTextInItsOwnVoice) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  auto spanish = VoiceOfLanguage(L"es"), english = VoiceOfLanguage(L"en-GB"), latin = VoiceOfLanguage(L"es-419");
  ASSERT_TRUE(spanish && english && latin);
  const std::pair<VoiceInformation, std::wstring> spoken[] = {
      {spanish, L"es"}, {english, L"en-gb"}, {english, L"en-gb"}, {spanish, L"es"}, {latin, L"es-419"}, {spanish, L"es"}};
  for (auto& [voice, language] : spoken) Speak(L"mesa cuatro", voice, 1.0);
  auto requests = pt::SynthesisRequests();
  ASSERT_EQ(requests.size(), std::size(spoken));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].engineVoiceLanguages.substr(0, spoken[i].second.size()), spoken[i].second);
  }
}

// A worker that crashes, is killed or stops answering while it speaks fails that text alone: it
// is ended and reaped, and the next text starts another worker and is spoken.
TEST(SynthesisEngine, AWorkerThatDiesOrHangsFailsItsTextAndTheNextTextStartsAnother) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  auto spanish = VoiceOfLanguage(L"es");
  ASSERT_TRUE(spanish);
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(spanish);
  ASSERT_EQ(SpokenSoon(synthesizer, L"hola"), S_OK);
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"crashed", SIGSEGV}, {"killed", SIGKILL}, {"stopped, past the silence limit", SIGSTOP}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int worker = pt::EngineWorkerProcess();
    ASSERT_GT(worker, 0);
    pt::HoldNextEngineSpeech();
    auto speech = synthesizer.SynthesizeTextToStreamAsync(SpanishSentences(2'000));
    ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
    ASSERT_EQ(kill(worker, c.signal), 0);
    pt::SetEngineSilenceLimit(std::chrono::milliseconds(300));  // a real wait: kept short
    pt::ReleaseEngineSpeech();
    EXPECT_EQ(ResultOf(speech), E_FAIL);
    pt::SetEngineSilenceLimit(std::chrono::milliseconds(0));  // a new worker's start may take longer
    EXPECT_EQ(pt::EngineWorkerProcess(), 0);
    EXPECT_TRUE(ProcessGone(worker));

    std::vector<uint8_t> wav;
    ASSERT_EQ(SpokenSoon(synthesizer, L"hola adios", &wav), S_OK);
    EXPECT_GT(Wav(wav).Rms(), 0.02);
    EXPECT_NE(pt::EngineWorkerProcess(), worker);
  }
}

// A worker that dies while no text is queued is reaped then, not left a zombie until the next
// text, and only it: another child of the process that has ended is still there for its own
// waiter. The next text starts a new worker.
TEST(SynthesisEngine, AnIdleWorkerThatDiesIsReapedAtOnceAndNoOtherChildIs) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(VoiceOfLanguage(L"es"));
  for (int signal : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal));
    // A child of the process that has ended and is not the worker: a reaper of any child takes it.
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    pid_t other = 0;
    ASSERT_EQ(posix_spawn(&other, program, nullptr, nullptr, argv, environ), 0);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &ended, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
    ASSERT_EQ(SpokenSoon(synthesizer, L"hola"), S_OK);
    const int worker = pt::EngineWorkerProcess();
    ASSERT_GT(worker, 0);

    ASSERT_EQ(kill(worker, signal), 0);
    EXPECT_TRUE(pt::AwaitNoEngineWorker(std::chrono::seconds(10)));
    EXPECT_TRUE(ProcessGone(worker)) << "the worker is reaped, not a zombie";
    int status = -1;
    EXPECT_EQ(waitpid(other, &status, 0), other) << "the other child is left to its own waiter";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<uint8_t> wav;
  ASSERT_EQ(SpokenSoon(synthesizer, L"hola adios", &wav), S_OK);
  EXPECT_GT(Wav(wav).Rms(), 0.02);
}

// The worker makes sound only for its parent: its espeak-ng reaches no sound server, so nothing
// of one is left behind (libpulse, without XDG_RUNTIME_DIR, makes a runtime folder in $TMPDIR that
// outlives the worker, and a link to it in the home folder).
TEST(SynthesisEngine, TheWorkerLeavesNothingOfASoundServerBehind) {
  namespace fs = std::filesystem;
  std::string made = (fs::temp_directory_path() / "quorvel-speech-user-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const fs::path root = made, home = root / "home", temporary = root / "tmp";
  fs::create_directory(home);
  fs::create_directory(temporary);
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", temporary.c_str(), 1);
  for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER"}) unsetenv(name);

  pt::UseEngineVoices();
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(VoiceOfLanguage(L"es"));
  EXPECT_EQ(SpokenSoon(synthesizer, L"hola"), S_OK);
  EXPECT_GT(pt::EngineWorkerProcess(), 0);
  EXPECT_TRUE(fs::is_empty(temporary)) << fs::directory_iterator(temporary)->path();
  EXPECT_TRUE(fs::is_empty(home)) << fs::directory_iterator(home)->path();
  fs::remove_all(root);
}

// The answer limit is for a worker without a text: one that has taken its text may pause longer
// than that (a loaded machine, a debugger) and still speaks it to the end, within the silence
// limit.
TEST(SynthesisEngine, AWorkerThatPausesLongerThanItsAnswerLimitOnItsTextStillSpeaksIt) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(VoiceOfLanguage(L"es"));
  ASSERT_EQ(SpokenSoon(synthesizer, L"hola"), S_OK);
  const int worker = pt::EngineWorkerProcess();
  ASSERT_GT(worker, 0);
  constexpr auto kAnswerLimit = std::chrono::milliseconds(100);
  pt::SetEngineAnswerLimit(kAnswerLimit);
  pt::HoldNextEngineSpeech();
  auto speech = synthesizer.SynthesizeTextToStreamAsync(L"hola adios adios adios");
  ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  pt::ReleaseEngineSpeech();
  std::this_thread::sleep_for(4 * kAnswerLimit);  // a pause the answer limit would not allow
  ASSERT_EQ(kill(worker, SIGCONT), 0);
  ASSERT_EQ(ResultOf(speech), S_OK);
  EXPECT_GT(Wav(ReadWhole(speech.GetResults())).Seconds(), 0.8);
  EXPECT_EQ(pt::EngineWorkerProcess(), worker);
}

// Under a capped thread count neither espeak-ng's thread here nor its worker can start: that
// text fails, the voices are still listed, and once the cap lifts the next text is spoken.
TEST(SynthesisEngine, ARefusedStartFailsThatTextAndTheNextTextAfterTheRefusalIsSpoken) {
  pt::SpeechRecorder speechRecorder;
  pt::UseEngineVoices();
  struct Case {
    const char* name;
    int error;
    bool workerRunning;  // else nothing of the engine runs yet
  } cases[] = {{"the first text, EAGAIN", EAGAIN, false}, {"a later text, EAGAIN", EAGAIN, true},
               {"a later text, ENOMEM", ENOMEM, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pt::EngineWorkerProcess() > 0, c.workerRunning);
    if (c.workerRunning) {
      // The worker is gone while no text was asked for: the next text must start one.
      const int worker = pt::EngineWorkerProcess();
      kill(worker, SIGKILL);
    }
    pt::FailEngineStarts(c.error);
    SpeechSynthesizer synthesizer;
    synthesizer.Voice(VoiceOfLanguage(L"es"));
    EXPECT_EQ(SpokenSoon(synthesizer, L"hola"), c.error == ENOMEM ? static_cast<HRESULT>(0x8007000E) : E_FAIL);
    EXPECT_EQ(SpokenSoon(synthesizer, L"hola"), c.error == ENOMEM ? static_cast<HRESULT>(0x8007000E) : E_FAIL);
    EXPECT_GT(SpeechSynthesizer::AllVoices().size(), 4u);
    EXPECT_TRUE(SpeechSynthesizer::DefaultVoice());
    pt::FailEngineStarts(0);
    std::vector<uint8_t> wav;
    EXPECT_EQ(SpokenSoon(synthesizer, L"hola", &wav), S_OK);
    EXPECT_GT(Wav(wav).Rms(), 0.02);
    EXPECT_GT(pt::EngineWorkerProcess(), 0);
  }
}

// A real refusal: with the address space a few MB above what the process uses, espeak-ng's
// thread here cannot be made (its stack does not fit). The text fails; once the limit lifts,
// the next text is spoken.
TEST(SynthesisEngine, UnderACappedAddressSpaceTheFirstTextFailsAndTheNextIsSpokenOnceTheCapLifts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than they use";
#else
  pt::UseEngineVoices();
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(VoiceOfLanguage(L"es"));
  // The pool's threads exist before the cap: only the engine's start comes under it. (No thread
  // may end before it either: glibc would keep its stack for the next thread to reuse.)
  pt::SetSynthesizedBytes(L"ya", {1, 2});
  EXPECT_EQ(ResultOf(synthesizer.SynthesizeTextToStreamAsync(L"ya")), S_OK);
  std::ifstream status("/proc/self/status");
  uint64_t kilobytes = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stoull(line.substr(7));
  ASSERT_GT(kilobytes, 0u);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  rlimit capped = before;
  capped.rlim_cur = (kilobytes + 4 * 1024) * 1024;  // 4 MB more: less than a thread's stack
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  std::optional<IAsyncOperation<SpeechSynthesisStream>> refused;
  const HRESULT asked = CodeOf([&] { refused = synthesizer.SynthesizeTextToStreamAsync(L"hola"); });
  ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
  ASSERT_EQ(asked, S_OK);
  EXPECT_EQ(ResultOf(*refused), E_FAIL);
  std::vector<uint8_t> wav;
  EXPECT_EQ(SpokenSoon(synthesizer, L"hola", &wav), S_OK);
  EXPECT_GT(Wav(wav).Rms(), 0.02);
#endif
}
