#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/language.h"
#include "platform/speech.h"
#include "platform/storagefiles.h"
#include "platform/testing/async.h"
#include "platform/testing/errors.h"
#include "platform/testing/speech.h"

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

}  // namespace

TEST(Synthesis, TextBecomesAWavStreamWithTheSynthesizersSettings) {
  pt::SetVoices({{L"v-es", L"Helena", L"es-ES", VoiceGender::Female}});
  SpeechSynthesizer synthesizer;
  synthesizer.Voice(SpeechSynthesizer::AllVoices()[0]);
  synthesizer.Options().SpeakingRate(2.0);
  synthesizer.Options().AppendedSilence(SpeechAppendedSilence::Min);

  auto pending = synthesizer.SynthesizeTextToStreamAsync(L"hola mundo");
  ASSERT_EQ(ResultOf(pending), S_OK);
  auto stream = pending.GetResults();
  EXPECT_EQ(stream.ContentType(), L"audio/wav");
  // 10 characters at 80 ms each, halved by the rate: 0.4 s of 16-bit samples at 22050 Hz.
  auto expected = pt::GeneratedSpeechWav(L"hola mundo", 2.0);
  EXPECT_EQ(expected.size(), 44u + 2u * 8820u);
  EXPECT_EQ(ReadWhole(stream), expected);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(stream.ReadAsync(Buffer(16), 16, InputStreamOptions::None).GetResults().Length(), 0u);
  EXPECT_EQ(CodeOf([&] { stream.ReadAsync(Buffer(4), 8, InputStreamOptions::None); }), E_INVALIDARG);

  auto requests = pt::SynthesisRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, L"hola mundo");
  EXPECT_EQ(requests[0].voiceId, L"v-es");
  EXPECT_EQ(requests[0].rate, 2.0);
  EXPECT_EQ(requests[0].silence, SpeechAppendedSilence::Min);

  EXPECT_EQ(pt::OpenSynthesisStreams(), 1);
  stream.Close();
  EXPECT_EQ(pt::OpenSynthesisStreams(), 0);
  EXPECT_EQ(CodeOf([&] { stream.Size(); }), kClosed);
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
