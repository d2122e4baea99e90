#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/voice/LiveAudioTestFixture.h"
#include "app/voice/Resampler.h"
#include "platform/testing/process.h"
#include "platform/testing/speech.h"

using namespace plat;
using namespace quorvel::Voice;
using namespace quorvel::Voice::testing;

namespace {

// A WAV file of 16-bit mono PCM.
std::vector<uint8_t> Wav(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<uint8_t> bytes;
  auto text = [&](const char* id) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(id[i]));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  text("RIFF");
  u32(36 + dataBytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  text("data");
  u32(dataBytes);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return bytes;
}

constexpr int16_t kQuarter = 8192;  // 0.25 of full scale
constexpr float kQuarterFloat = 0.25f;

// A duplex session as its start leaves the state: a graph with capture and a fresh detector. The
// graph runs at 24 kHz in 10 ms quanta, so speech at 24 kHz reaches it unchanged.
struct LiveAudioSpeech : LiveAudioFixture {
  pt::ManualClock clock;

  void SetUp() override {
    pt::SetAudioGraphFormat(24000, 1, 240);
    pt::SetVoices({{L"voice-es", L"Voz", L"es-ES", VoiceGender::Female}});
    pt::SetDefaultVoice(L"voice-es");
  }
  void TearDown() override {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    state.duplexActive = false;
    state.detector.reset();
  }

  void StartSession(bool interruptOnSpeech = false) {
    Load();
    auto error = std::make_shared<std::string>("unset");
    EnqueueAudioJob([error] { return EnsureGraphAsync(true, error); });
    pt::RunUntilIdle();
    ASSERT_EQ(*error, "");
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    state.duplexActive = true;
    state.interruptOnSpeech = interruptOnSpeech;
    state.detector.emplace(0);
    state.detectorBuffer.clear();
  }

  // Without "locales" no voice is picked, so every call names the installed voice's language.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Speak(const std::string& text, JSValueObject options = {}) {
    if (!options.count("locales")) options["locales"] = JSValue(JSValueArray{JSValue("es-ES")});
    auto call = Start("speak", {JSValue(text), JSValue(std::move(options))});
    pt::RunUntilIdle();
    return call;
  }

  // "LiveAudioSpeak" payloads as "id state result started" lines.
  std::vector<std::string> SpeakEvents() const {
    std::vector<std::string> lines;
    for (auto& e : Events("LiveAudioSpeak")) {
      std::string line = e["id"].AsString() + " " + e["state"].AsString();
      if (e["state"].AsString() == "end") line.append(" ").append(e["result"].AsString());
      line += e["started"].AsBoolean() ? " started" : " silent";
      lines.push_back(line);
    }
    return lines;
  }

  static std::string Result(const std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>& call) {
    EXPECT_TRUE(call->done);
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved);
    return ToJson(call->outcome.value);
  }
};

TEST_F(LiveAudioSpeech, WithoutASessionSpeechIsUnavailableAtOnceWithoutEventsAndIdsAreGeneratedWhenMissing) {
  Load();
  struct Case {
    JSValueObject options;
    const char* result;
  } cases[] = {
      {{}, R"({"id":"speech-1","result":"unavailable","started":false})"},
      {{{"id", JSValue(5)}}, R"({"id":"speech-2","result":"unavailable","started":false})"},
      {{{"id", JSValue("")}}, R"({"id":"speech-3","result":"unavailable","started":false})"},
      {{{"id", JSValue("pedido 12")}}, R"({"id":"pedido 12","result":"unavailable","started":false})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(Result(Speak("hola", c.options)), c.result);
  }
  EXPECT_TRUE(SpeakEvents().empty());
  EXPECT_TRUE(pt::SynthesisRequests().empty());
}

TEST_F(LiveAudioSpeech, SpeechIsMixedIntoTheGraphAndEndsDoneWithAStrictTail) {
  StartSession();
  std::vector<int16_t> speech(500, kQuarter);
  pt::SetSynthesizedBytes(L"hola", Wav(speech, 24000));
  auto call = Speak("hola", {{"id", JSValue("saludo")}});
  EXPECT_FALSE(call->done);
  pt::TakePlayedSamples();

  Quanta(1);
  EXPECT_EQ(SpeakEvents(), std::vector<std::string>{"saludo start started"});
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.detector->whileSpeaking);
  }
  Quanta(1);
  EXPECT_FALSE(call->done);
  Quanta(1);  // takes the last 20 samples
  EXPECT_EQ(Result(call), R"({"id":"saludo","result":"done","started":true})");
  EXPECT_EQ(SpeakEvents(), (std::vector<std::string>{"saludo start started", "saludo end done started"}));

  std::vector<float> played = pt::TakePlayedSamples();
  ASSERT_EQ(played.size(), 720u);
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 500), std::vector<float>(500, kQuarterFloat));
  EXPECT_EQ(std::vector<float>(played.begin() + 500, played.end()), std::vector<float>(220, 0.0f));

  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.currentSpeech);
  EXPECT_FALSE(state.detector->whileSpeaking);
  EXPECT_EQ(state.detector->holdOverMs, 300);
  EXPECT_EQ(state.echoGuardMs, MonotonicMs() + 300);
  // Speech does not count as playback.
  EXPECT_TRUE(PlaybackReports().empty());
}

TEST_F(LiveAudioSpeech, ANewerSpeakStopsThePreviousItemWhichTellsWhetherItWasHeard) {
  StartSession();
  pt::SetSynthesizedBytes(L"uno", Wav(std::vector<int16_t>(2400, kQuarter), 24000));
  pt::SetSynthesizedBytes(L"dos", Wav(std::vector<int16_t>(2400, kQuarter), 24000));
  pt::SetSynthesizedBytes(L"tres", Wav(std::vector<int16_t>(300, kQuarter), 24000));
  auto first = Speak("uno", {{"id", JSValue("1")}});
  Quanta(1);
  auto second = Speak("dos", {{"id", JSValue("2")}});
  auto third = Speak("tres", {{"id", JSValue("3")}});
  EXPECT_EQ(Result(first), R"({"id":"1","result":"stopped","started":true})");
  EXPECT_EQ(Result(second), R"({"id":"2","result":"stopped","started":false})");
  EXPECT_FALSE(third->done);
  Quanta(1);
  Quanta(1);
  EXPECT_EQ(Result(third), R"({"id":"3","result":"done","started":true})");
  EXPECT_EQ(SpeakEvents(), (std::vector<std::string>{"1 start started", "1 end stopped started", "2 end stopped silent",
                                                     "3 start started", "3 end done started"}));
}

TEST_F(LiveAudioSpeech, EmptyTextStopsThePreviousItemAndIsDoneAtOnce) {
  StartSession();
  pt::HoldSyntheses(true);
  auto first = Speak("uno", {{"id", JSValue("1")}});
  auto empty = Speak("", {{"id", JSValue("2")}});
  EXPECT_EQ(Result(first), R"({"id":"1","result":"stopped","started":false})");
  EXPECT_EQ(Result(empty), R"({"id":"2","result":"done","started":false})");
  // The stopped item's synthesis was cancelled: nothing of it is left to play.
  EXPECT_EQ(pt::ReleaseSyntheses(), 0);
  pt::RunUntilIdle();
  pt::TakePlayedSamples();
  Quanta(3);
  EXPECT_EQ(pt::TakePlayedSamples(), std::vector<float>(720, 0.0f));
  EXPECT_EQ(SpeakEvents(), (std::vector<std::string>{"1 end stopped silent", "2 end done silent"}));
}

// Texts that ended the till when espeak-ng ran inside it are synthesized and played to their
// end; an engine that dies while it speaks ends that item "error", and the next item plays.
TEST_F(LiveAudioSpeech, TextsThatCrashedTheEngineArePlayedToTheirEndAndADeadEngineCostsOneItem) {
  StartSession();
  std::string sentences;
  for (int i = 0; sentences.size() < 4'000; ++i) sentences += i % 9 == 8 ? "tostadas. " : "mesa cuatro pedido ";
  const char* texts[] = {"hola\x7f", "hola adios adios adios", "hola\xc2\x9f", "hola adios adios adios", sentences.c_str()};
  int id = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(std::string(text).substr(0, 20));
    const std::string name = std::string("s").append(std::to_string(++id));
    auto speech = Speak(text, {{"id", JSValue(name)}, {"rate", JSValue(5.0)}});
    ASSERT_FALSE(speech->done);
    EXPECT_GT(pt::SynthesisRequests().back().engineSamples, 500u);
    // Played until it ends, at most 80 s of it: longer than any of them at the fastest rate.
    for (int played = 0; played < 8'000 && !speech->done; played += 100) Quanta(100);
    EXPECT_EQ(Result(speech), R"({"id":")" + name + R"(","result":"done","started":true})");
  }

  pt::HoldNextEngineSpeech();
  auto dying = Start("speak", {JSValue("hola adios adios adios"),
                               JSValue(JSValueObject{{"id", JSValue("muere")}, {"locales", JSValue(JSValueArray{JSValue("es-ES")})}})});
  ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
  ASSERT_GT(pt::EngineWorkerProcess(), 0);
  kill(pt::EngineWorkerProcess(), SIGSEGV);
  pt::ReleaseEngineSpeech();
  pt::RunUntilIdle();
  EXPECT_EQ(Result(dying), R"({"id":"muere","result":"error","started":false})");
  auto next = Speak("hola adios", {{"id", JSValue("sigue")}});
  Quanta(300);
  EXPECT_EQ(Result(next), R"({"id":"sigue","result":"done","started":true})");
}

// An engine stopped (SIGSTOP) while it waits for a text, or while it speaks one that is then
// stopped, costs no item and no wait for its silence limit: the next item goes to a new engine
// at once and plays, and the stopped one is ended and reaped.
TEST_F(LiveAudioSpeech, AStoppedEngineIsReplacedAndTheNextItemPlaysWithoutWaitingForItsSilence) {
  StartSession();
  // Far longer than a well engine takes to answer, or a new one to start and speak a short
  // text, even on a loaded machine: an item that waited for the silence limit shows.
  constexpr auto kSilenceLimit = std::chrono::seconds(12);
  pt::SetEngineSilenceLimit(kSilenceLimit);
  struct Case {
    const char* name;
    bool speaking;  // else the engine has no text when it is stopped
  } cases[] = {{"stopped while idle", false}, {"stopped while it speaks, then stopSpeaking", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Speak("hola", {{"id", JSValue("primero")}});  // an engine that has spoken runs
    Quanta(300);
    ASSERT_EQ(Result(first), R"({"id":"primero","result":"done","started":true})");
    const int engine = pt::EngineWorkerProcess();
    ASSERT_GT(engine, 0);
    std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> longSpeech;
    if (c.speaking) {
      pt::HoldNextEngineSpeech();
      longSpeech = Speak(pt::LongAnnouncement(), {{"id", JSValue("largo")}});
      ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
    }
    ASSERT_EQ(kill(engine, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    if (c.speaking) {
      Resolve("stopSpeaking");
      EXPECT_EQ(Result(longSpeech), R"({"id":"largo","result":"stopped","started":false})");
    }
    auto next = Speak("hola adios", {{"id", JSValue("siguiente")}});  // waits for the engine
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, kSilenceLimit);
    Quanta(300);
    EXPECT_EQ(Result(next), R"({"id":"siguiente","result":"done","started":true})");
    EXPECT_NE(pt::EngineWorkerProcess(), engine);
    EXPECT_TRUE(kill(engine, 0) != 0 && errno == ESRCH) << "the stopped engine is reaped";
    if (c.speaking) {
      auto requests = pt::SynthesisRequests();
      ASSERT_GE(requests.size(), 2u);
      EXPECT_TRUE(requests[requests.size() - 2].stopped) << "the cancel ended it, not the engine's fault";
    }
  }
}

// A long announcement cut short: espeak-ng stops speaking it and the next item is synthesized
// and played at once.
TEST_F(LiveAudioSpeech, AStopOrANewSpeakCancelsTheLongTextBeingSynthesizedAndTheNextPlaysAtOnce) {
  StartSession();
  const std::string longText = pt::LongAnnouncement();
  struct Case {
    const char* name;
    bool stopSpeaking;  // else the newer "speak" ends it
  } cases[] = {{"a newer speak", false}, {"stopSpeaking", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t first = pt::SynthesisRequests().size();
    pt::HoldNextEngineSpeech();
    auto longSpeech = Speak(longText, {{"id", JSValue("largo")}});
    ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
    if (c.stopSpeaking) Resolve("stopSpeaking");
    auto fin = Speak("fin", {{"id", JSValue("fin")}});
    EXPECT_EQ(Result(longSpeech), R"({"id":"largo","result":"stopped","started":false})");
    auto requests = pt::SynthesisRequests();
    ASSERT_EQ(requests.size(), first + 2);
    EXPECT_TRUE(requests[first].stopped);
    EXPECT_LT(requests[first].engineSamples, 22'050u);  // less than a second of it was made
    EXPECT_FALSE(requests[first + 1].stopped);

    Quanta(300);  // 3 s: longer than "fin" takes
    EXPECT_EQ(Result(fin), R"({"id":"fin","result":"done","started":true})");
  }
}

TEST_F(LiveAudioSpeech, TheJavaScriptRateIsHalfTheSpeakingRate) {
  StartSession();
  struct Case {
    const char* name;
    std::optional<JSValue> rate;
    double speakingRate;
  } cases[] = {
      {"absent", std::nullopt, 1.0}, {"0.5", JSValue(0.5), 1.0}, {"1", JSValue(1), 2.0},
      {"0.1", JSValue(0.1), 0.5},    {"5", JSValue(5), 6.0},     {"0", JSValue(0), 1.0},
      {"-1", JSValue(-1), 1.0},      {"text", JSValue("2"), 1.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSValueObject options;
    if (c.rate) options["rate"] = *c.rate;
    Speak("hola", options);
    ASSERT_FALSE(pt::SynthesisRequests().empty());
    EXPECT_DOUBLE_EQ(pt::SynthesisRequests().back().rate, c.speakingRate);
    EXPECT_EQ(pt::SynthesisRequests().back().text, L"hola");
  }
}

TEST_F(LiveAudioSpeech, SpeechMadeAtAnotherRateIsResampledToTheGraphsRate) {
  StartSession();  // the graph runs at 24 kHz
  std::vector<int16_t> speech;
  for (int i = 0; i < 600; ++i) speech.push_back(static_cast<int16_t>(kQuarter * std::sin(i * 0.05)));
  pt::SetSynthesizedBytes(L"hola", Wav(speech, 12000));
  // What the graph must play: the 12 kHz samples converted on their own.
  std::vector<float> input;
  for (int16_t sample : speech) input.push_back(static_cast<float>(sample) / 32768.0f);
  std::vector<float> expected;
  Resampler(12000, 24000).Process(input.data(), input.size(), expected);
  ASSERT_GT(expected.size(), 1000u);

  auto call = Speak("hola");
  pt::TakePlayedSamples();
  Quanta(static_cast<int>(expected.size() / 240 + 2));
  EXPECT_EQ(Result(call), R"({"id":"speech-1","result":"done","started":true})");
  std::vector<float> played = pt::TakePlayedSamples();
  ASSERT_GE(played.size(), expected.size());
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(std::count(played.begin() + static_cast<std::ptrdiff_t>(expected.size()), played.end(), 0.0f),
            static_cast<std::ptrdiff_t>(played.size() - expected.size()));
}

TEST_F(LiveAudioSpeech, TheVoiceOptionNamesTheVoiceBeforeTheLocales) {
  pt::SetVoices({{L"voice-es", L"Voz", L"es-ES", VoiceGender::Female},
                 {L"voice-mx", L"Voz de México", L"es-MX", VoiceGender::Male}});
  StartSession();
  struct Case {
    const char* name;
    JSValueObject options;
    const wchar_t* voice;
  } cases[] = {
      {"an installed voice", {{"voice", JSValue("voice-mx")}}, L"voice-mx"},
      {"an installed voice without locales", {{"voice", JSValue("voice-mx")}, {"locales", JSValue(JSValueArray{})}},
       L"voice-mx"},
      {"a voice that is not installed", {{"voice", JSValue("voice-fr")}}, L"voice-es"},
      {"not a text", {{"voice", JSValue(7)}}, L"voice-es"},
      {"the other module's key", {{"voice_id", JSValue("voice-mx")}}, L"voice-es"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t requests = pt::SynthesisRequests().size();
    Speak("hola", c.options);
    ASSERT_EQ(pt::SynthesisRequests().size(), requests + 1);
    EXPECT_EQ(pt::SynthesisRequests().back().voiceId, c.voice);
  }
}

TEST_F(LiveAudioSpeech, SpeechThatCannotBeMadeEndsUnavailableOrError) {
  struct Case {
    const char* name;
    bool voices;
    HRESULT synthesis;
    bool garbage;
    const char* result;
  } cases[] = {
      {"no voice", false, S_OK, false, "unavailable"},
      {"synthesis fails", true, E_FAIL, false, "error"},
      {"not a WAV file", true, S_OK, true, "error"},
  };
  StartSession();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.voices) {
      pt::SetVoices({});
      pt::SetDefaultVoice(L"");
    } else {
      pt::SetVoices({{L"voice-es", L"Voz", L"es-ES", VoiceGender::Female}});
      pt::SetDefaultVoice(L"voice-es");
    }
    pt::FailSynthesis(c.synthesis);
    pt::SetSynthesizedBytes(L"hola", c.garbage ? std::vector<uint8_t>{1, 2, 3} : Wav({kQuarter}, 24000));
    auto call = Speak("hola", {{"id", JSValue(c.name)}});
    EXPECT_EQ(call->outcome.value["result"].AsString(), c.result);
    EXPECT_FALSE(call->outcome.value["started"].AsBoolean());
    EXPECT_EQ(SpeakEvents().back(), std::string(c.name) + " end " + c.result + " silent");
    EXPECT_EQ(pt::OpenSynthesisStreams(), 0);
  }
}

TEST_F(LiveAudioSpeech, StopSpeakingEndsTheCurrentItemAndDoesNothingWithoutOne) {
  StartSession();
  EXPECT_EQ(ToJson(Resolve("stopSpeaking")), "null");
  EXPECT_TRUE(SpeakEvents().empty());

  pt::SetSynthesizedBytes(L"hola", Wav(std::vector<int16_t>(2400, kQuarter), 24000));
  auto call = Speak("hola", {{"id", JSValue("a")}});
  Quanta(1);
  EXPECT_EQ(ToJson(Resolve("stopSpeaking")), "null");
  EXPECT_EQ(Result(call), R"({"id":"a","result":"stopped","started":true})");
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.detector->holdOverMs, 300);
  }
  pt::TakePlayedSamples();
  Quanta(2);
  EXPECT_EQ(pt::TakePlayedSamples(), std::vector<float>(480, 0.0f));
  EXPECT_EQ(ToJson(Resolve("stopSpeaking")), "null");
  EXPECT_EQ(SpeakEvents(), (std::vector<std::string>{"a start started", "a end stopped started"}));
  // The two 10 ms quanta since gave the detector one 20 ms frame of the tail.
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.detector->holdOverMs, 280);
}

TEST_F(LiveAudioSpeech, ExternalSpeechHoldsTheDetectorStrictAndMovesTheEchoGuard) {
  StartSession();
  auto& state = LiveAudioState::Get();
  EXPECT_EQ(ToJson(Resolve("setExternalSpeech", {JSValue(true)})), "null");
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.externalSpeech);
    EXPECT_TRUE(state.detector->whileSpeaking);
    EXPECT_EQ(state.detector->holdOverMs, 0);
  }
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(ToJson(Resolve("setExternalSpeech", {JSValue(false)})), "null");
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.externalSpeech);
  EXPECT_FALSE(state.detector->whileSpeaking);
  EXPECT_EQ(state.detector->holdOverMs, 300);
  EXPECT_EQ(state.echoGuardMs, MonotonicMs() + 300);
}

TEST_F(LiveAudioSpeech, TheUsersVoiceInterruptsSpeechOnlyWhenTheSessionAsksForIt) {
  for (bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "interrupt on speech" : "plays on");
    instance.reset();
    StartSession(interrupt);
    const std::string id = interrupt ? "barge" : "calm";
    pt::SetSynthesizedBytes(L"larga", Wav(std::vector<int16_t>(48000, kQuarter), 24000));  // 2 s
    auto call = Speak("larga", {{"id", JSValue(id)}});
    Quanta(1);
    std::vector<float> voice(24000);
    for (size_t i = 0; i < voice.size(); ++i)
      voice[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 300.0 * static_cast<double>(i) / 24000.0));
    pt::InjectMicrophoneSamples(voice);
    Quanta(100);

    auto speech = Events("LiveAudioSpeech");
    ASSERT_FALSE(speech.empty());
    EXPECT_EQ(speech[0]["type"].AsString(), "start");
    EXPECT_TRUE(speech[0]["while_speaking"].AsBoolean());
    if (interrupt) {
      EXPECT_EQ(Result(call), R"({"id":"barge","result":"interrupted","started":true})");
    } else {
      EXPECT_FALSE(call->done);
      EXPECT_EQ(SpeakEvents(), std::vector<std::string>{"calm start started"});
    }
    TearDown();
    pt::RunUntilIdle();
  }
}

TEST_F(LiveAudioSpeech, AnItemShorterThanAQuantumStartsAndEndsInOneQuantum) {
  StartSession();
  pt::ThreadPoolNewestFirst newestFirst;  // the start and the end are posted in one quantum
  pt::SetSynthesizedBytes(L"si", Wav(std::vector<int16_t>(100, kQuarter), 24000));
  auto call = Speak("si", {{"id", JSValue("s")}});
  Quanta(1);
  EXPECT_EQ(Result(call), R"({"id":"s","result":"done","started":true})");
  EXPECT_EQ(SpeakEvents(), (std::vector<std::string>{"s start started", "s end done started"}));
}

TEST_F(LiveAudioSpeech, AnItemIsSettledOnceWhateverEndsItAtTheSameTime) {
  StartSession();
  ObservedPromise<JSValue> promise;
  auto item = std::make_shared<SpeechItem>("race", promise.Make());
  {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    state.currentSpeech = item;
  }
  std::vector<std::thread> threads;
  for (const char* result : {"done", "stopped", "interrupted", "error"})
    threads.emplace_back([item, result] { SettleSpeech(item, result); });
  for (auto& t : threads) t.join();
  SettleSpeech(item, "stopped");
  pt::RunUntilIdle();
  EXPECT_EQ(promise.Settled(), 1);
  EXPECT_EQ(Events("LiveAudioSpeak").size(), 1u);
  EXPECT_EQ(Events("LiveAudioSpeak")[0]["result"], promise.Value()["result"]);
}

TEST_F(LiveAudioSpeech, AnEndedItemHoldsNoSamplesWhileAnythingStillHoldsIt) {
  StartSession();
  pt::SetSynthesizedBytes(L"uno", Wav(std::vector<int16_t>(24000, kQuarter), 24000));  // 1 s
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"stopSpeaking", [this] { Resolve("stopSpeaking"); }},
      {"a newer speak", [this] { Speak(""); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Speak("uno");
    std::shared_ptr<SpeechItem> held;
    {
      auto& state = LiveAudioState::Get();
      std::lock_guard lock(state.mutex);
      held = state.currentSpeech;
    }
    ASSERT_TRUE(held);
    Quanta(1);
    {
      auto& state = LiveAudioState::Get();
      std::lock_guard lock(state.mutex);
      ASSERT_TRUE(held->started);
      ASSERT_EQ(held->samples.size(), 24000u - 240u);
    }
    c.end();
    pt::RunUntilIdle();
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(held->settled);
    EXPECT_TRUE(held->samples.empty()) << "the unplayed second stays as long as the item";
  }
}

// ---- the program ----

// The capture hears the tone the bridge plays into the microphone, at its level: chunks of
// 16 kHz samples whose peak is the tone's quarter of full scale.
TEST(LiveAudioSpeechProcess, TheCaptureHearsTheToneTheMicrophoneIsGiven) {
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"LiveAudio","method":"startCapture","args":[]})");
  EXPECT_EQ(quorvel.ReadLineContaining(R"({"id":1,)"), R"({"id":1,"resolve":true})");
  quorvel.WriteLine(R"({"id":2,"sim":"microphone-tone","hz":440,"ms":300,"level":0.25})");
  quorvel.WriteLine(R"({"id":3,"sim":"audio-quanta","count":30})");
  quorvel.WriteLine(R"({"id":4,"module":"LiveAudio","method":"stopCapture","args":[]})");
  std::vector<std::string> answers;
  size_t samples = 0;
  int peak = 0;
  auto take = [&](const std::string& line) {
    JSValue parsed = ParseJson(line);
    if (parsed["event"] != JSValue("LiveAudioChunk")) {
      answers.push_back(line);
      return;
    }
    for (int16_t sample : ChunkSamples(parsed["payload"])) peak = std::max(peak, std::abs(int{sample}));
    samples += ChunkSamples(parsed["payload"]).size();
  };
  // Chunks leave on the thread pool, in no order with the answers, and the end of the session
  // drops what has not left yet: the input stays open until the answers and the chunks are in.
  while (answers.size() < 3 || samples < 4800) {
    auto line = quorvel.ReadLine(std::chrono::seconds(20));
    if (!line) break;
    take(*line);
  }
  quorvel.CloseInput();
  while (auto line = quorvel.ReadLine()) take(*line);
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":2,"sim":"ok"})", R"({"id":3,"sim":"ok"})",
                                               R"({"id":4,"resolve":null})"}));
  EXPECT_EQ(samples, 4800u) << "300 ms at 16 kHz";
  EXPECT_NEAR(peak, 0.25 * 32767, 0.03 * 32767);
  EXPECT_EQ(quorvel.Wait(), 0);
}

// "speak" answers once its audio has been mixed, which only "audio-quanta" drives on Linux: the
// audio actions must act while the speech is pending, not wait for its answer (an action that
// waits for earlier answers gives up only after 30 s). Each action's answer comes at once; the
// bounds below are only there so a stalled bridge fails the case instead of hanging it.
TEST(LiveAudioSpeechProcess, AudioQuantaThroughTheBridgeActWhileSpeakIsPendingAndPlayItsAudio) {
  using namespace std::chrono;
  constexpr auto kActionAnswer = seconds(10);    // far past a loaded machine, far short of 30 s
  constexpr auto kSpeechPlayed = seconds(25);    // synthesis of one word, on a loaded machine
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"LiveAudio","method":"startDuplex","args":[{"locales":["es-ES"]}]})");
  auto started = quorvel.ReadLineContaining(R"({"id":1,)");
  ASSERT_TRUE(started);
  ASSERT_NE(started->find(R"("started":true)"), std::string::npos) << *started;

  const auto begin = steady_clock::now();
  quorvel.WriteLine(R"({"id":2,"module":"LiveAudio","method":"speak","args":["hola",{"id":"s1","locales":["es-ES"]}]})");
  std::optional<std::string> answer;
  // The speech is synthesized meanwhile: 500 ms of audio at a time until it has played.
  for (int id = 3; !answer && steady_clock::now() - begin < kSpeechPlayed; ++id) {
    quorvel.WriteLine(R"({"id":)" + std::to_string(id) + R"(,"sim":"audio-quanta","count":50})");
    const std::string simAnswer = R"({"id":)" + std::to_string(id) + R"(,"sim":"ok"})";
    const auto sent = steady_clock::now();
    bool simAnswered = false;
    while (auto line = quorvel.ReadLine(kActionAnswer)) {
      if (line->rfind(R"({"id":2,)", 0) == 0) answer = line;
      if (*line == simAnswer) {
        simAnswered = true;
        break;
      }
    }
    ASSERT_TRUE(simAnswered) << "\"audio-quanta\" " << id << " unanswered after "
                             << duration_cast<milliseconds>(steady_clock::now() - sent).count() << " ms";
  }
  ASSERT_TRUE(answer) << "no answer to \"speak\"";
  EXPECT_EQ(*answer, R"({"id":2,"resolve":{"id":"s1","result":"done","started":true}})");
}

// At the end of the input no action will drive the audio any more: a "speak" still pending does
// not hold the session's end for the 30 s bound of calls that wait on a person.
TEST(LiveAudioSpeechProcess, TheEndOfInputDoesNotWaitForASpeechNothingWillPlay) {
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"LiveAudio","method":"startDuplex","args":[{"locales":["es-ES"]}]})");
  auto started = quorvel.ReadLineContaining(R"({"id":1,)");
  ASSERT_TRUE(started);
  ASSERT_NE(started->find(R"("started":true)"), std::string::npos) << *started;
  quorvel.WriteLine(R"({"id":2,"module":"LiveAudio","method":"speak","args":["hola",{"id":"s1","locales":["es-ES"]}]})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(std::chrono::seconds(10)), 0);
}

// The teardown settles that speech as stopped: its answer and its end event are written before
// the process ends. The two leave on different threads from the teardown while the process is
// ending, so the rounds run three copies at a time, a machine under load being where a lost line
// shows.
TEST(LiveAudioSpeechProcess, ASpeechTheEndOfInputStopsIsAnsweredWithItsEndEventBeforeTheProcessEnds) {
  constexpr int kRounds = 4, kCopiesAtOnce = 3;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<pt::ChildProcess>> copies;
    for (int i = 0; i < kCopiesAtOnce; ++i) {
      auto& quorvel = *copies.emplace_back(std::make_unique<pt::ChildProcess>());
      quorvel.WriteLine(R"({"id":1,"module":"LiveAudio","method":"startDuplex","args":[{"locales":["es-ES"]}]})");
    }
    for (auto& quorvel : copies) {
      auto started = quorvel->ReadLineContaining(R"({"id":1,)");
      ASSERT_TRUE(started);
      ASSERT_NE(started->find(R"("started":true)"), std::string::npos) << *started;
      quorvel->WriteLine(R"({"id":2,"module":"LiveAudio","method":"speak","args":["hola",{"id":"s1","locales":["es-ES"]}]})");
      quorvel->CloseInput();
    }
    for (auto& quorvel : copies) {
      std::vector<std::string> answers, speechEvents;
      while (auto line = quorvel->ReadLine()) {
        if (line->rfind(R"({"id":2,)", 0) == 0) answers.push_back(*line);
        if (line->find(R"("event":"LiveAudioSpeak")") != std::string::npos) speechEvents.push_back(*line);
      }
      EXPECT_EQ(answers, std::vector<std::string>{R"({"id":2,"resolve":{"id":"s1","result":"stopped","started":false}})"});
      EXPECT_EQ(speechEvents, std::vector<std::string>{R"({"event":"LiveAudioSpeak","payload":{"id":"s1","result":"stopped",)"
                                                       R"("started":false,"state":"end"}})"});
      EXPECT_EQ(quorvel->Wait(std::chrono::seconds(10)), 0);
    }
  }
}

}  // namespace
