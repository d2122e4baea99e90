/*
 * Tests the WindowsSpeech module as JavaScript sees it. Most tests load it in a test React
 * instance whose UI thread is the test thread, call its methods through a recording JavaScript
 * side and move a manual clock. They then read what the platform test doubles recorded: synthesis
 * requests, media players, recognizers, capture probes, launched URIs and events. RunUntilIdle
 * drains the posted and asynchronous work, so a call is judged only after it runs. The last tests
 * start the program as a child process and exchange JSON lines with it, where "sim" lines drive
 * the simulated devices.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/Dictation.h"
#include "app/host/ModuleRegistryTesting.h"
#include "platform/capability.h"
#include "platform/speech.h"
#include "platform/testing/async.h"
#include "platform/testing/capability.h"
#include "platform/testing/capture.h"
#include "platform/testing/json.h"
#include "platform/testing/launcher.h"
#include "platform/testing/media.h"
#include "platform/testing/mediadevices.h"
#include "platform/testing/metadata.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/speech.h"

using namespace plat;
namespace pt = plat::testing;


namespace {

// The capture failure that the failing-start cases expect to be reported as "no_device".
constexpr HRESULT kNoCaptureDevice = static_cast<HRESULT>(0xC00DABE0);
// The exact rejection message StartListening sends when no React context or UI dispatcher is there
// yet.
constexpr const char* kNotReady = "La voz de Windows no esta lista (sin contexto de React).";
// Speech of "hola" as the fixture sets it: four characters of 80 ms.
constexpr TimeSpan kHolaDuration{3'200'000};

// Wraps an object literal as a JSValue so that options and expected answers read inline.
JSValue Object(JSValueObject members) { return JSValue(std::move(members)); }
// Builds a JSON array of strings, the shape ReadStringArrayOption accepts for "languages".
JSValue Strings(std::vector<std::string> texts) {
  JSValueArray array;
  for (auto& t : texts) array.emplace_back(std::move(t));
  return JSValue(std::move(array));
}

// The module loaded in an instance whose UI thread is the test thread, on a manual clock, with
// two recognition languages and two voices (the English one the default); "hola" is spoken in
// 320 ms whatever the voice and rate.
struct WindowsSpeechTest : ::testing::Test {
  // The recorders are members so that each test starts with empty records; they are declared
  // before `instance`, which uses them.
  pt::SpeechRecorder speechRecorder;
  pt::LaunchRecorder launchRecorder;
  pt::CaptureRecorder captureRecorder;
  pt::ManualClock clock;
  // Optional so that the teardown test can release the module with reset() while the recorders
  // still exist.
  std::optional<pt::TestReactInstance> instance;

  // The languages, voices and synthesized bytes are set before the instance is made, so the module
  // sees them from its first call. "hola" gets 3'200'000 ticks of 100 ns, which is 320 ms.
  WindowsSpeechTest() {
    pt::SetRecognitionLanguages({L"es-ES", L"en-US"});
    pt::SetVoices({{L"v-es", L"Helena", L"es-ES", VoiceGender::Female}, {L"v-en", L"David", L"en-US", VoiceGender::Male}});
    pt::SetDefaultVoice(L"v-en");
    pt::SetSynthesizedBytes(L"hola", pt::GeneratedSpeechWav(L"hola", 1.0));
    // Loading the package registers WindowsSpeech and runs its initializer, which stores the
    // context StartListening and OpenSettings need.
    instance.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<quorvel::CompReactPackageProvider>()});
    // Lets the initializer and any work it posted finish before a test calls anything.
    pt::RunUntilIdle();
  }

  // Starts a call without running it; the returned pending call shows whether it is done and how
  // it settled.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Begin(const char* method, JSValueArray args = {}) {
    return instance->Js().Call("WindowsSpeech", method, std::move(args));
  }
  // The value the call resolved with once everything has run.
  JSValue Call(const char* method, JSValueArray args = {}) { return Settled(Begin(method, std::move(args))); }
  // Drains all work first, so a call that is still waiting on playback or a held platform step
  // fails the `done` expectation here. The JSON of the outcome is printed when it did not resolve.
  static JSValue Settled(const std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>& call) {
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done);
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << ToJson(call->outcome.value);
    return call->outcome.value;
  }

  // "speak" always takes an options object; an empty one means no voice, languages or rate.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Speak(const char* text, JSValueObject options = {}) {
    return Begin("speak", {JSValue(text), Object(std::move(options))});
  }
  // Spanish is the default because the fixture's first recognition language is "es-ES".
  JSValue StartListening(JSValueObject options = {{"languages", Strings({"es-ES"})}}) {
    return Call("startListening", {Object(std::move(options))});
  }

  // Keeps only the payloads of "WindowsSpeechRecognition" in arrival order. A payload-less event
  // becomes an empty JSValue, so it still counts.
  std::vector<JSValue> RecognitionEvents() {
    std::vector<JSValue> payloads;
    for (auto& e : instance->Js().Events())
      if (e.name == "WindowsSpeechRecognition") payloads.push_back(e.payload.value_or(JSValue()));
    return payloads;
  }
};

// Matches the object StartListeningAsync resolves on success, with "code" empty.
JSValue Started(int64_t session, const char* language = "es-ES") {
  return Object({{"ok", JSValue(true)}, {"session", JSValue(session)}, {"language", JSValue(language)}, {"code", JSValue("")}});
}
// Matches the shape of Refusal: ok false, the code, the access status read before the check, and
// the chosen language.
JSValue Refused(const char* code, const char* access, const char* language = "es-ES") {
  return Object({{"ok", JSValue(false)}, {"code", JSValue(code)}, {"access", JSValue(access)}, {"language", JSValue(language)}});
}
// Matches the payload EmitRecognitionEvent builds; "end" events carry empty text and the
// completion code.
JSValue Recognition(int64_t session, const char* type, const char* text, const char* code) {
  return Object({{"session", JSValue(session)}, {"type", JSValue(type)}, {"text", JSValue(text)}, {"code", JSValue(code)}});
}

// ---- speech output ----

TEST_F(WindowsSpeechTest, SpeakPlaysTheSynthesizedSpeechThroughASpeechPlayerToItsEnd) {
  // Speak returns at once; synthesis and player set-up run during RunUntilIdle.
  auto speak = Speak("hola");
  pt::RunUntilIdle();
  // The promise waits for the player's end event, which the manual clock has not reached.
  EXPECT_FALSE(speak->done);
  auto players = pt::MediaPlayers();
  ASSERT_EQ(players.size(), 1u);
  // These fields mirror the player set-up in SpeakAsync: speech category, command manager off, no
  // autoplay, and explicit Play.
  EXPECT_TRUE(players[0].playing);
  EXPECT_EQ(players[0].contentType, L"audio/wav");
  EXPECT_EQ(players[0].audioCategory, MediaPlayerAudioCategory::Speech);
  EXPECT_FALSE(players[0].commandManagerEnabled);
  EXPECT_FALSE(players[0].autoPlay);
  // The fixture records the appended-silence setting each synthesizer was made with; Min is
  // expected.
  EXPECT_EQ(pt::SynthesisRequests().back().silence, SpeechAppendedSilence::Min);

  // Advancing exactly 320 ms reaches the end of "hola", which settles the utterance "done".
  clock.Advance(kHolaDuration);
  EXPECT_EQ(Settled(speak), JSValue("done"));
  // The player is closed on the thread pool after settling, so it may already be gone from the
  // list or only marked closed.
  EXPECT_TRUE(pt::MediaPlayers().empty() || pt::MediaPlayers()[0].closed);
  // SettleUtterance emptied the slot, so stopSpeaking finds nothing and resolves false.
  EXPECT_EQ(Call("stopSpeaking"), JSValue(false));
}

// The cases expect a rate of zero, a negative one or a non-number to speak at 1.0, and others to
// be held to 0.5 through 6. A JSON integer reaches ReadNumberOption as Int64, and both kinds give
// a double.
TEST_F(WindowsSpeechTest, TheRateOptionBecomesASpeakingRateBetweenHalfAndSix) {
  struct Case {
    const char* name;
    std::optional<JSValue> rate;  // none: the key is missing
    double speakingRate;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 1.0},   {"zero", JSValue(0), 1.0},         {"negative", JSValue(-2), 1.0},
      {"a text", JSValue("fast"), 1.0}, {"above the range", JSValue(10), 6.0}, {"below the range", JSValue(0.25), 0.5},
      {"an integer", JSValue(2), 2.0},  {"a double", JSValue(1.5), 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSValueObject options;
    // Leaving the key out exercises the fallback of 1.0 in ReadNumberOption.
    if (c.rate) options["rate"] = *c.rate;
    // Each speak replaces the one before; only the recorded synthesis rate matters here.
    Speak("hola", options);
    pt::RunUntilIdle();
    EXPECT_EQ(pt::SynthesisRequests().back().rate, c.speakingRate);
  }
}

// A null voiceId in a case means PickVoice found nothing for the languages, so SpeakAsync settles
// "unavailable" before any synthesis.
TEST_F(WindowsSpeechTest, VoicesAreChosenByIdOrLanguageAndMissingLanguagesAreUnavailable) {
  struct Case {
    const char* name;
    JSValueObject options;
    const wchar_t* voiceId;  // null: nothing is synthesized
    const char* result;      // once the speech has played
  };
  const Case cases[] = {
      {"by id", {{"voice_id", JSValue("v-es")}}, L"v-es", "done"},
      {"by language", {{"languages", Strings({"fr-FR", "es-ES"})}}, L"v-es", "done"},
      {"an unknown id alone: the default voice", {{"voice_id", JSValue("v-xx")}}, L"v-en", "done"},
      {"no voice for the languages", {{"languages", Strings({"fr-FR"})}}, nullptr, "unavailable"},
      {"an unknown id with uncovered languages", {{"voice_id", JSValue("v-xx")}, {"languages", Strings({"de"})}},
       nullptr, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting requests before the call tells whether this speak reached synthesis at all.
    size_t before = pt::SynthesisRequests().size();
    auto speak = Speak("hola", c.options);
    pt::RunUntilIdle();
    // The clock moves even in the "unavailable" cases; they have already settled, so the move
    // changes nothing for them.
    clock.Advance(kHolaDuration);
    EXPECT_EQ(Settled(speak), JSValue(c.result));
    auto requests = pt::SynthesisRequests();
    if (c.voiceId) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().voiceId, c.voiceId);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
  }
}

// Holding syntheses keeps both utterances inside Synthesize, so any ending has to come from the
// slot and Cancel, not from playback.
TEST_F(WindowsSpeechTest, ANewSpeakOrAStopDuringSynthesisWinsAndTheOldSpeechNeverPlays) {
  pt::HoldSyntheses(true);
  auto first = Speak("uno");
  pt::RunUntilIdle();
  // Speak swaps the new utterance into the slot and settles the old one synchronously, before the
  // new synthesis runs.
  auto second = Speak("dos");
  // The first ends as soon as the second is accepted, before either has played.
  EXPECT_EQ(Settled(first), JSValue("stopped"));
  EXPECT_FALSE(second->done);
  // An empty text does not touch the current utterance.
  EXPECT_EQ(Settled(Speak("")), JSValue("done"));
  EXPECT_FALSE(second->done);

  // true because an unsettled utterance was current when stopSpeaking looked.
  EXPECT_EQ(Call("stopSpeaking"), JSValue(true));
  EXPECT_EQ(Settled(second), JSValue("stopped"));
  // Each ending cancelled its synthesis: nothing is left to synthesize.
  EXPECT_EQ(pt::ReleaseSyntheses(), 0);
  auto requests = pt::SynthesisRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].stopped && requests[1].stopped);
  pt::RunUntilIdle();
  // After cancellation StillCurrent is false, so SpeakAsync closes any stream it got and never
  // makes a player.
  EXPECT_TRUE(pt::MediaPlayers().empty());  // neither synthesis reached a player
  // Every synthesis stream was closed, either by the cancel path or by SpeakAsync.
  EXPECT_EQ(pt::OpenSynthesisStreams(), 0);
  EXPECT_EQ(Call("stopSpeaking"), JSValue(false));
}

// A long announcement cut short: espeak-ng stops speaking it, the voices are listed meanwhile,
// and the next speech is synthesized and played at once.
TEST_F(WindowsSpeechTest, AStopOrANewSpeakCancelsTheLongTextBeingSynthesizedAndTheNextSpeaksAtOnce) {
  // The long text keeps the engine busy long enough to be interrupted mid-synthesis.
  const std::string longText = pt::LongAnnouncement();
  struct Case {
    const char* name;
    bool stopSpeaking;  // else the newer "speak" ends it
  } cases[] = {{"a newer speak", false}, {"stopSpeaking", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t first = pt::SynthesisRequests().size();
    // The next engine speech is held, so the long text is known to be in the engine when it is
    // interrupted.
    pt::HoldNextEngineSpeech();
    auto longSpeech = Speak(longText.c_str());
    ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
    // Listing voices while the engine is held checks that getVoices does not wait on a synthesis
    // in progress.
    EXPECT_EQ(Call("getVoices").AsArray().size(), 2u);

    std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> fin;
    // Both orders end the long speech "stopped"; only when stopSpeaking runs first does "fin"
    // begin after the ending.
    if (c.stopSpeaking) {
      EXPECT_EQ(Call("stopSpeaking"), JSValue(true));
      EXPECT_EQ(Settled(longSpeech), JSValue("stopped"));
      fin = Speak("fin");
    } else {
      fin = Speak("fin");
      EXPECT_EQ(Settled(longSpeech), JSValue("stopped"));
    }
    pt::RunUntilIdle();
    auto requests = pt::SynthesisRequests();
    ASSERT_EQ(requests.size(), first + 2);
    EXPECT_TRUE(requests[first].stopped);
    // 22'050 samples is one second at 22,050 Hz, so the cancel stopped the engine within its first
    // second of output.
    EXPECT_LT(requests[first].engineSamples, 22'050u);  // less than a second of it was made
    EXPECT_FALSE(requests[first + 1].stopped);
    EXPECT_GT(requests[first + 1].engineSamples, 0u);
    auto players = pt::MediaPlayers();
    // The cancelled long text never reached a player; only "fin" did.
    ASSERT_EQ(players.size(), 1u);  // only "fin" reached a player
    EXPECT_TRUE(players[0].playing);
    // 50'000'000 ticks of 100 ns is 5 s.
    clock.Advance(TimeSpan(50'000'000));  // 5 s: longer than "fin" takes
    EXPECT_EQ(Settled(fin), JSValue("done"));
  }
}

TEST_F(WindowsSpeechTest, AnEmptyTextLeavesThePlayingSpeechAlone) {
  // The first utterance is playing when the empty text arrives.
  auto playing = Speak("hola");
  pt::RunUntilIdle();
  // An empty text resolves "done" at once and leaves the current utterance and its player as they
  // were.
  EXPECT_EQ(Settled(Speak("")), JSValue("done"));
  ASSERT_EQ(pt::MediaPlayers().size(), 1u);
  EXPECT_TRUE(pt::MediaPlayers()[0].playing);
  clock.Advance(kHolaDuration);
  EXPECT_EQ(Settled(playing), JSValue("done"));
}

// Replacing a playing utterance goes through SettleUtterance, which pauses its player and closes
// it on the thread pool.
TEST_F(WindowsSpeechTest, StoppingOrReplacingPlayingSpeechPausesAndClosesItsPlayer) {
  auto first = Speak("hola");
  pt::RunUntilIdle();
  auto second = Speak("adios");
  EXPECT_EQ(Settled(first), JSValue("stopped"));
  auto players = pt::MediaPlayers();
  // Only the second player is listed: by the end of Settled the first was closed and let go.
  ASSERT_EQ(players.size(), 1u);  // the first player was closed and let go
  EXPECT_TRUE(players[0].playing);
  EXPECT_EQ(Call("stopSpeaking"), JSValue(true));
  EXPECT_EQ(Settled(second), JSValue("stopped"));
  EXPECT_TRUE(pt::MediaPlayers().empty());
  // 10 s later no end event can revive anything; the slot stays empty, so stopSpeaking is false.
  clock.Advance(TimeSpan(100'000'000));
  EXPECT_EQ(Call("stopSpeaking"), JSValue(false));
}

// Each case breaks a different step of SpeakAsync; its catch settles "error" and the slot is
// cleared.
TEST_F(WindowsSpeechTest, EveryFailureOfSynthesisOrPlaybackResolvesError) {
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
  };
  const Case cases[] = {
      {"the synthesizer cannot be made", [] { pt::FailSynthesizerCreation(E_FAIL); },
       [] { pt::FailSynthesizerCreation(S_OK); }},
      {"synthesis fails", [] { pt::FailSynthesis(E_FAIL); }, [] { pt::FailSynthesis(S_OK); }},
      {"the speech is no WAV file", [] { pt::SetSynthesizedBytes(L"hola", {1, 2, 3, 4}); },
       [] { pt::SetSynthesizedBytes(L"hola", pt::GeneratedSpeechWav(L"hola", 1.0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(Settled(Speak("hola")), JSValue("error"));
    EXPECT_EQ(Call("stopSpeaking"), JSValue(false));  // nothing is left current
    c.undo();
  }
}

TEST_F(WindowsSpeechTest, APlayerFailureDuringPlaybackResolvesErrorOnceAndTheLaterEndChangesNothing) {
  auto speak = Speak("hola");
  pt::RunUntilIdle();
  // One player was playing, so one failure event was raised; MediaFailed settles the utterance
  // "error".
  ASSERT_EQ(pt::FailPlayingAudio(E_FAIL), 1);
  EXPECT_EQ(Settled(speak), JSValue("error"));
  clock.Advance(kHolaDuration);
  // The failed player is already closed, so no player is left to receive an end.
  EXPECT_EQ(pt::EndPlayingAudio(), 0);
  // The next utterance is unaffected by the old player's fate.
  auto next = Speak("hola");
  pt::RunUntilIdle();
  clock.Advance(kHolaDuration);
  EXPECT_EQ(Settled(next), JSValue("done"));
}

// Texts that ended the till when espeak-ng ran inside it are spoken to their end; an engine
// that dies while it speaks resolves that "speak" "error", and the next one speaks.
TEST_F(WindowsSpeechTest, TextsThatCrashedTheEngineAreSpokenToTheirEndAndADeadEngineCostsOneSpeech) {
  // Spanish is requested so that a Spanish voice speaks each text.
  const JSValue spanish = Object({{"languages", Strings({"es-ES"})}});
  std::string sentences;
  // Repeats phrases until at least 20,000 bytes, with every ninth one ending a sentence.
  for (int i = 0; sentences.size() < 20'000; ++i) sentences += i % 9 == 8 ? "tostadas. " : "mesa cuatro pedido ";
  // Long input, texts ending in control bytes, and repeated words, each of which has to play to
  // its end.
  const char* texts[] = {sentences.c_str(), "hola\x7f", "hola adios adios adios", "hola\xc2\x9f", "hola adios adios adios"};
  for (const char* text : texts) {
    SCOPED_TRACE(std::string(text).substr(0, 20));
    auto speak = Begin("speak", {JSValue(text), spanish});
    pt::RunUntilIdle();
    ASSERT_FALSE(speak->done);
    // More than 2,000 engine samples shows that each text produced real speech rather than an
    // empty stream.
    EXPECT_GT(pt::SynthesisRequests().back().engineSamples, 2'000u);
    // 36'000'000'000 ticks of 100 ns is 3,600 s, longer than any of the texts takes to play.
    clock.Advance(TimeSpan{36'000'000'000});  // an hour: longer than any of them
    EXPECT_EQ(Settled(speak), JSValue("done"));
  }

  // The next synthesis is held inside the engine so that its worker process can be killed
  // mid-speech.
  pt::HoldNextEngineSpeech();
  auto dying = Begin("speak", {JSValue("hola adios adios adios"), spanish});
  ASSERT_TRUE(pt::AwaitEngineSpeechHeld());
  ASSERT_GT(pt::EngineWorkerProcess(), 0);
  // A worker dying this way surfaces as a failed synthesis, which SpeakAsync's catch settles
  // "error".
  kill(pt::EngineWorkerProcess(), SIGSEGV);
  pt::ReleaseEngineSpeech();
  EXPECT_EQ(Settled(dying), JSValue("error"));
  // The next speak needs a working engine again and plays to its end within 10 s.
  auto next = Begin("speak", {JSValue("hola adios"), spanish});
  pt::RunUntilIdle();
  clock.Advance(TimeSpan{100'000'000});
  EXPECT_EQ(Settled(next), JSValue("done"));
}

// "done" is the end of the whole text: a NUL in it is spoken as a space, not its end.
TEST_F(WindowsSpeechTest, ATextWithANulIsDoneOnlyOnceAllOfItHasPlayed) {
  // Spanish is requested so that the same voice speaks both forms of each text.
  const JSValue spanish = Object({{"languages", Strings({"es-ES"})}});
  using namespace std::string_literals;
  // Each pair has the same length with NULs in one and spaces in the other. std::string literals
  // ("s") keep the embedded NUL, which a plain char pointer would end at.
  const std::pair<std::string, std::string> texts[] = {{"hola\0 adios adios adios"s, "hola  adios adios adios"},
                                                       {"\0 hola adios"s, "  hola adios"}};
  for (auto& [withNul, withSpace] : texts) {
    SCOPED_TRACE(withSpace);
    auto spaced = Begin("speak", {JSValue(withSpace), spanish});
    pt::RunUntilIdle();
    // The length the spaced text synthesized to is the yardstick for the text with the NUL.
    const auto spacedSamples = static_cast<int64_t>(pt::SynthesisRequests().back().engineSamples);
    // Stops the yardstick speech so that the next speak starts with an empty slot.
    EXPECT_EQ(Call("stopSpeaking"), JSValue(true));

    auto speak = Begin("speak", {JSValue(withNul), spanish});
    pt::RunUntilIdle();
    // espeak-ng's lengths vary a little from one synthesis to the next: 85 % of the spaced
    // text's length has not played it all, 115 % has.
    clock.Advance(TimeSpan{spacedSamples * 10'000'000 * 85 / 100 / 22'050});
    pt::RunUntilIdle();
    EXPECT_FALSE(speak->done);
    // A further 30 % brings the clock to 115 % of the spaced length, past the end of the whole
    // text.
    clock.Advance(TimeSpan{spacedSamples * 10'000'000 * 30 / 100 / 22'050});
    EXPECT_EQ(Settled(speak), JSValue("done"));
  }
}

// Under a capped thread count espeak-ng cannot start: "speak" resolves "error", "getVoices"
// still lists the voices, and once the cap lifts "speak" speaks again.
TEST_F(WindowsSpeechTest, WhenTheEngineCannotStartSpeakResolvesErrorAndSpeaksOnceItCan) {
  // The engine's own voices are used here instead of the fixture's two.
  pt::UseEngineVoices();
  const JSValue spanish = Object({{"languages", Strings({"es-ES"})}});
  // Engine starts fail with EAGAIN until the cap is lifted.
  pt::FailEngineStarts(EAGAIN);
  // A second failure shows that the first one left nothing current and nothing that blocks.
  EXPECT_EQ(Settled(Begin("speak", {JSValue("hola adios"), spanish})), JSValue("error"));
  EXPECT_EQ(Settled(Begin("speak", {JSValue("hola adios"), spanish})), JSValue("error"));
  // More than the fixture's two voices: the engine's voice list is read even while the engine
  // cannot start.
  EXPECT_GT(Call("getVoices").AsArray().size(), 4u);
  // Zero lifts the cap, and the next speak plays to its end.
  pt::FailEngineStarts(0);
  auto speak = Begin("speak", {JSValue("hola adios"), spanish});
  pt::RunUntilIdle();
  clock.Advance(TimeSpan{100'000'000});
  EXPECT_EQ(Settled(speak), JSValue("done"));
}

TEST_F(WindowsSpeechTest, GetVoicesListsTheInstalledVoicesInOrder) {
  // Entries follow the system's voice order. Gender maps Female to "female" and every other value
  // to "male".
  EXPECT_EQ(Call("getVoices"),
            JSValue(JSValueArray{
                Object({{"id", JSValue("v-es")}, {"name", JSValue("Helena")}, {"language", JSValue("es-ES")},
                        {"gender", JSValue("female")}}),
                Object({{"id", JSValue("v-en")}, {"name", JSValue("David")}, {"language", JSValue("en-US")},
                        {"gender", JSValue("male")}}),
            }));
  // A failing voice list is swallowed by GetVoices' catch, which resolves an empty array.
  pt::FailVoiceList(true);
  EXPECT_EQ(Call("getVoices"), JSValue(JSValueArray{}));
}

// ---- recognition languages ----

TEST_F(WindowsSpeechTest, RecognitionSupportTellsWhetherALanguageFitsWithoutMakingARecognizer) {
  auto all = Strings({"es-ES", "en-US"});
  // The cases expect language matching that ignores case, so "en-us" picks "en-US" and the reply
  // gives the installed spelling.
  EXPECT_EQ(Call("getRecognitionSupport", {Object({{"languages", Strings({"en-us"})}})}),
            Object({{"available", JSValue(true)}, {"language", JSValue("en-US")}, {"languages", all},
                    {"reason", JSValue("")}}));
  // With no fit, "language" is empty and "reason" is "language"; the full list comes back either
  // way.
  EXPECT_EQ(Call("getRecognitionSupport", {Object({{"languages", Strings({"fr-FR"})}})}),
            Object({{"available", JSValue(false)}, {"language", JSValue("")}, {"languages", all},
                    {"reason", JSValue("language")}}));
  // Elements that are no text are skipped.
  EXPECT_EQ(Call("getRecognitionSupport", {Object({{"languages", JSValue(JSValueArray{JSValue(3), JSValue("es")})}})})
                ["language"],
            JSValue("es-ES"));
  // getRecognitionSupport only reads the language lists; it makes no recognizer and opens no
  // capture device.
  EXPECT_TRUE(pt::SpeechRecognizers().empty());
  EXPECT_TRUE(pt::CaptureObjects().empty());
}

// ---- listening sessions ----

TEST_F(WindowsSpeechTest, ASessionReportsPartialFinalAndEndUnderItsId) {
  // The first session id handed out is 1.
  EXPECT_EQ(StartListening(), Started(1));
  auto recognizer = pt::SpeechRecognizers().back();
  EXPECT_EQ(recognizer.LanguageTag(), L"es-ES");
  // Hypothesis and Result feed the session's callbacks, which emit "partial" and "final" under id
  // 1.
  ASSERT_TRUE(recognizer.Hypothesis(L"un caf"));
  ASSERT_TRUE(recognizer.Result(L"un café"));
  // StopListening finds id 1 as the active dictation, clears it, and awaits its stop, which emits
  // the "end".
  EXPECT_EQ(Call("stopListening", {JSValue(1)}), JSValue(true));
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(1, "partial", "un caf", ""),
                                                       Recognition(1, "final", "un café", ""),
                                                       Recognition(1, "end", "", "")}));
  EXPECT_TRUE(recognizer.IsClosed());
  // The active dictation was cleared, so the same id no longer matches and resolves false.
  EXPECT_EQ(Call("stopListening", {JSValue(1)}), JSValue(false));
}

TEST_F(WindowsSpeechTest, TheRecognizersOwnEndIsReportedWithItsCode) {
  EXPECT_EQ(StartListening(), Started(1));
  // The recognizer's own completion with a timeout reaches onCompleted with the code "timeout".
  ASSERT_TRUE(pt::SpeechRecognizers().back().Complete(SpeechRecognitionResultStatus::TimeoutExceeded));
  pt::RunUntilIdle();
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(1, "end", "", "timeout")}));
}

TEST_F(WindowsSpeechTest, UnpluggingTheMicrophoneEndsTheSessionAndLaterStartsFindNone) {
  EXPECT_EQ(StartListening(), Started(1));
  // An empty default capture device simulates the microphone being unplugged.
  pt::SetDefaultCaptureDevice(L"");
  pt::RunUntilIdle();
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(1, "end", "", "no_device")}));
  // Within a minute of the last good check the recognizer's own start finds no microphone (and
  // takes a session id); after it the capture probe does.
  EXPECT_EQ(StartListening(), Refused("no_device", "allowed"));
  // 61 s passes the 60,000 ms reuse window, so the next start runs the full capture probe.
  clock.Advance(std::chrono::seconds(61));
  size_t probes = pt::CaptureObjects().size();
  // This time the probe fails with "no_device" before any session id is taken.
  EXPECT_EQ(StartListening(), Refused("no_device", "allowed"));
  EXPECT_EQ(pt::CaptureObjects().size(), probes + 1);
  pt::SetDefaultCaptureDevice(L"capture-0");
  // Ids 1 and 2 were used, so the restored microphone gives session 3.
  EXPECT_EQ(StartListening(), Started(3));
  // Only session 1's "end" was sent; failed starts emit no events.
  EXPECT_EQ(RecognitionEvents().size(), 1u);
}

TEST_F(WindowsSpeechTest, AutoStopSecondsSetTheSilenceTimeout) {
  struct Case {
    const char* name;
    std::optional<JSValue> seconds;
    std::optional<TimeSpan> timeout;
  };
  // Seconds become 100 ns ticks: 2.5 s is 25'000'000, and the default of 30 s is 300'000'000. A
  // text counts as absent.
  const Case cases[] = {
      {"absent", std::nullopt, TimeSpan(300'000'000)},
      {"a text", JSValue("10"), TimeSpan(300'000'000)},
      {"zero: the recognizer's own", JSValue(0), std::nullopt},
      {"a fraction", JSValue(2.5), TimeSpan(25'000'000)},
      {"an integer", JSValue(60), TimeSpan(600'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSValueObject options{{"languages", Strings({"es-ES"})}};
    if (c.seconds) options["auto_stop_seconds"] = *c.seconds;
    // Each start replaces the session before it, so every case gets a fresh recognizer.
    EXPECT_EQ(StartListening(options)["ok"], JSValue(true));
    EXPECT_EQ(pt::SpeechRecognizers().back().AutoStopSilenceTimeout(), c.timeout);
  }
}

TEST_F(WindowsSpeechTest, ANewSessionCancelsTheRunningOneAndStopsOnlyGoToTheActiveId) {
  EXPECT_EQ(StartListening(), Started(1));
  auto first = pt::SpeechRecognizers().back();
  // The second start takes the first from ActiveDictation and awaits its cancel before starting.
  EXPECT_EQ(StartListening({{"languages", Strings({"en-US"})}}), Started(2, "en-US"));
  auto second = pt::SpeechRecognizers().back();
  // The replaced session's end, with "cancelled", is the only event so far.
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(1, "end", "", "cancelled")}));
  EXPECT_TRUE(first.IsClosed());

  // The replaced session's id no longer stops anything.
  EXPECT_EQ(Call("stopListening", {JSValue(1)}), JSValue(false));
  EXPECT_EQ(Call("cancelListening", {JSValue(1)}), JSValue(false));
  EXPECT_TRUE(second.IsRunning());
  // Values no session can have.
  for (auto id : {JSValue(-1), JSValue(-0.5), JSValue(1e30), JSValue("2"), JSValue()}) {
    SCOPED_TRACE(ToJson(id));
    EXPECT_EQ(Call("stopListening", {id}), JSValue(false));
  }
  EXPECT_TRUE(second.IsRunning());

  // Truncated toward zero: 2.9 is session 2.
  EXPECT_EQ(Call("cancelListening", {JSValue(2.9)}), JSValue(true));
  EXPECT_EQ(RecognitionEvents().back(), Recognition(2, "end", "", "cancelled"));
  // Two events in all: session 1's end and session 2's end.
  EXPECT_EQ(RecognitionEvents().size(), 2u);
}

// The start completes on another thread and waits for the UI thread to resume; the recognizer
// ends by itself (the microphone went away) first. The start still stands, and the end that
// follows it says why the session ended.
TEST_F(WindowsSpeechTest, ARecognizerEndingByItselfBeforeTheStartResumesLeavesAStartedSessionAndItsEnd) {
  // Held starts let the test decide when the recognizer's start completes.
  pt::HoldSessionStarts(true);
  auto call = Begin("startListening", {Object({{"languages", Strings({"es-ES"})}})});
  pt::RunUntilIdle();
  auto recognizer = pt::SpeechRecognizers().back();
  ASSERT_TRUE(recognizer.StartPending());
  // The start is released from another thread, so it completes off the UI thread and has to wait
  // for the UI thread to resume.
  std::thread([&] { recognizer.ReleaseStart(); }).join();
  // The recognizer ends itself before the start resumes; the test expects that end to be kept and
  // reported after the start.
  ASSERT_TRUE(recognizer.Complete(SpeechRecognitionResultStatus::MicrophoneUnavailable));
  EXPECT_EQ(Settled(call), Started(1));
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(1, "end", "", "no_device")}));
  pt::HoldSessionStarts(false);
}

// The second start stops the first while its grammar still compiles: the first start fails as
// "cancelled" and, being a failed start, sends no event; the second one runs.
TEST_F(WindowsSpeechTest, TwoStartsBackToBackCancelTheFirstStartWithoutAnEvent) {
  // Holding grammar compilation keeps the first start inside StartAsync while the second arrives.
  pt::HoldCompilations(true);
  auto first = Begin("startListening", {Object({{"languages", Strings({"es-ES"})}})});
  pt::RunUntilIdle();
  auto second = Begin("startListening", {Object({{"languages", Strings({"en-US"})}})});
  // The second start takes over ActiveDictation and stops the first, whose compilation is still
  // held.
  pt::RunUntilIdle();
  auto recognizers = pt::SpeechRecognizers();
  ASSERT_EQ(recognizers.size(), 2u);
  // Releasing both compilations lets the first start finish as cancelled and the second as
  // running.
  for (auto& recognizer : recognizers) ASSERT_TRUE(recognizer.ReleaseCompilation());
  pt::HoldCompilations(false);
  // The first start's error is "cancelled", so StartListeningAsync resolves a refusal for it and
  // sends no event.
  EXPECT_EQ(Settled(first)["code"], JSValue("cancelled"));
  EXPECT_EQ(Settled(first)["ok"], JSValue(false));
  EXPECT_EQ(Settled(second), Started(2, "en-US"));
  EXPECT_TRUE(recognizers[0].IsClosed());
  EXPECT_TRUE(recognizers[1].IsRunning());
  EXPECT_TRUE(RecognitionEvents().empty());
  EXPECT_EQ(Call("cancelListening", {JSValue(2)}), JSValue(true));
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(2, "end", "", "cancelled")}));
}

// Starts sent back to back while a session runs: each replaces the one before it, the second
// one before its own start began (it still waits for the running session's cancel) and the
// others while their grammars compile. They are answered "cancelled" and, as every start that
// failed, send no event: JavaScript hears only of the sessions whose ids it was given.
TEST_F(WindowsSpeechTest, StartsSentBackToBackSendEventsOnlyForTheSessionsTheyAnswered) {
  ASSERT_EQ(StartListening(), Started(1));
  auto first = pt::SpeechRecognizers().back();
  // Held, so that every start has reached its first wait before any of them goes on.
  pt::HoldSessionStops(true);
  pt::HoldCompilations(true);
  std::vector<std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>> starts;
  // Five starts posted together take session ids 2 through 6 in the order they reach fetch_add.
  for (int i = 0; i < 5; ++i) starts.push_back(Begin("startListening", {Object({{"languages", Strings({"es-ES"})}})}));
  pt::RunUntilIdle();
  pt::HoldSessionStops(false);
  pt::HoldCompilations(false);
  // Releasing session 1's stop lets the queued starts continue; each newer one replaces the older.
  ASSERT_TRUE(first.ReleaseStop());
  pt::RunUntilIdle();
  // Any compilations still held are released so that every start can finish.
  for (auto& recognizer : pt::SpeechRecognizers()) recognizer.ReleaseCompilation();

  std::set<int64_t> answered{1};
  for (auto& start : starts) {
    auto answer = Settled(start);
    if (answer["ok"].AsBoolean()) {
      answered.insert(answer["session"].AsInt64());
    } else {
      EXPECT_EQ(answer, Refused("cancelled", "allowed"));
    }
  }
  // Only session 1 and the last start, 6, were answered with an id; starts 2 through 5 were
  // refused "cancelled".
  EXPECT_EQ(answered, (std::set<int64_t>{1, 6}));
  EXPECT_EQ(Call("cancelListening", {JSValue(6)}), JSValue(true));

  // Events only for the two answered sessions: session 1 cancelled by the first replacement and
  // session 6 by the explicit cancel.
  EXPECT_EQ(RecognitionEvents(),
            (std::vector<JSValue>{Recognition(1, "end", "", "cancelled"), Recognition(6, "end", "", "cancelled")}));
  size_t running = 0;
  for (auto& recognizer : pt::SpeechRecognizers()) running += recognizer.IsRunning() ? 1 : 0;
  // No recognizer is left running after the cancel.
  EXPECT_EQ(running, 0u);
}

// The stopped session's end is reported during the stop, so JavaScript has it before the answer.
TEST_F(WindowsSpeechTest, TheEndOfAStoppedSessionArrivesBeforeTheStopIsAnswered) {
  // Both stop and cancel are checked; each awaits Dictation::StopAsync before resolving, so the
  // end event comes first.
  for (const char* method : {"stopListening", "cancelListening"}) {
    SCOPED_TRACE(method);
    auto started = StartListening();
    ASSERT_EQ(started["ok"], JSValue(true));
    // Arrivals counted before the stop, so that only what the stop produced is compared.
    const auto arrivals = instance->Js().Arrivals().size();
    auto stop = Begin(method, {started["session"]});
    EXPECT_EQ(Settled(stop), JSValue(true));
    auto now = instance->Js().Arrivals();
    // Exactly two arrivals, in order: the "end" event, then the stop's own resolve.
    EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(arrivals), now.end()),
              (std::vector<std::string>{"event:WindowsSpeechRecognition", "resolve:" + std::to_string(stop->id)}));
    EXPECT_EQ(RecognitionEvents().back()["type"], JSValue("end"));
  }
}

// A new start waits for the cancel of the session it replaces: the old session's end arrives
// before the new start is answered.
TEST_F(WindowsSpeechTest, ANewStartIsAnsweredAfterTheEndOfTheSessionItReplaces) {
  EXPECT_EQ(StartListening(), Started(1));
  auto first = pt::SpeechRecognizers().back();
  // The held stop keeps the new start waiting on the old session's cancel.
  pt::HoldSessionStops(true);
  const auto arrivals = instance->Js().Arrivals().size();
  auto second = Begin("startListening", {Object({{"languages", Strings({"es-ES"})}})});
  pt::RunUntilIdle();
  ASSERT_TRUE(first.StopPending());
  EXPECT_FALSE(second->done);
  // Nothing has reached JavaScript yet: neither the old session's end nor the new answer.
  EXPECT_EQ(instance->Js().Arrivals().size(), arrivals);

  ASSERT_TRUE(first.ReleaseStop());
  pt::HoldSessionStops(false);
  // Once the stop is released, the start continues and resolves with session 2.
  EXPECT_EQ(Settled(second), Started(2));
  auto now = instance->Js().Arrivals();
  EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(arrivals), now.end()),
            (std::vector<std::string>{"event:WindowsSpeechRecognition", "resolve:" + std::to_string(second->id)}));
  EXPECT_EQ(RecognitionEvents(), (std::vector<JSValue>{Recognition(1, "end", "", "cancelled")}));
}

TEST_F(WindowsSpeechTest, StartsThatFailTellWhyAndUseNoSessionUntilTheMicrophonePartPassed) {
  // With no fitting language the answer lists the installed ones and has no "access" or "language"
  // key; no capture probe runs.
  EXPECT_EQ(StartListening({{"languages", Strings({"fr-FR"})}}),
            Object({{"ok", JSValue(false)}, {"code", JSValue("language")}, {"languages", Strings({"es-ES", "en-US"})}}));
  EXPECT_TRUE(pt::CaptureObjects().empty());

  struct Case {
    const char* name;
    HRESULT captureFailure;
    AppCapabilityAccessStatus access;
    JSValue result;
  };
  // Each case probes the capture device, fails, and resolves Refusal with the probe's code and the
  // access status it saw.
  const Case cases[] = {
      {"microphone refused", E_ACCESSDENIED, AppCapabilityAccessStatus::Allowed, Refused("denied", "allowed")},
      {"no microphone", kNoCaptureDevice, AppCapabilityAccessStatus::Allowed, Refused("no_device", "allowed")},
      {"refused by the user", E_ACCESSDENIED, AppCapabilityAccessStatus::DeniedByUser,
       Refused("denied", "denied_by_user")},
      {"the device fails", E_FAIL, AppCapabilityAccessStatus::DeniedBySystem, Refused("error", "denied_by_system")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::FailCaptureInitialization(c.captureFailure);
    pt::SetCapabilityAccess(L"microphone", c.access);
    size_t checks = pt::CaptureObjects().size();
    EXPECT_EQ(StartListening(), c.result);
    // LastMicrophoneCheckTime is set to 0 before each full check and is stamped again only on
    // success, so every failing case probes again.
    EXPECT_EQ(pt::CaptureObjects().size(), checks + 1);  // a failed check opens no reuse window
  }
  // None of these refusals reached MakeDictation, so no recognizer exists.
  EXPECT_TRUE(pt::SpeechRecognizers().empty());

  pt::FailCaptureInitialization(S_OK);
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::Allowed);
  // A recognizer start that privacy blocks fails after the check passed, with the code "privacy".
  pt::FailSessionStarts(HRESULT_SPEECH_PRIVACY_DECLINED);
  EXPECT_EQ(StartListening(), Refused("privacy", "allowed"));
  {
    // A failed recognizer start is cleared from ActiveDictation, so no session stays active.
    std::lock_guard lock(quorvel::Voice::ActiveDictation.mutex);
    EXPECT_EQ(quorvel::Voice::ActiveDictation.holder, nullptr);
  }
  pt::FailSessionStarts(S_OK);
  // The failed recognizer start had taken session 1.
  EXPECT_EQ(StartListening(), Started(2));
  EXPECT_TRUE(RecognitionEvents().empty());
}

TEST_F(WindowsSpeechTest, ARecentSuccessfulCheckIsReusedForSixtySecondsOnlyWhileAccessIsAllowedOrUnknown) {
  const auto Allowed = AppCapabilityAccessStatus::Allowed;
  struct Step {
    const char* name;
    int64_t advanceMs;
    AppCapabilityAccessStatus access;
    bool capabilityApi;
    HRESULT startFailure;
    bool fullCheck;
    bool ok;
  };
  // Reuse needs a stamp that is not 0, an age of at most 60,000 ms, and access "allowed" or
  // "unknown". Trace: 10 s and 60 s reuse; at 60,001 ms a full check runs and restamps.
  const Step steps[] = {
      {"first start after program start", 0, Allowed, true, S_OK, true, true},
      {"10 s later", 10'000, Allowed, true, S_OK, false, true},
      {"60 s after the check", 50'000, Allowed, true, S_OK, false, true},
      {"just over 60 s after it", 1, Allowed, true, S_OK, true, true},
      {"access to be asked", 1'000, AppCapabilityAccessStatus::UserPromptRequired, true, S_OK, true, true},
      {"denied by the user", 1'000, AppCapabilityAccessStatus::DeniedByUser, true, S_OK, true, false},
      {"denied by the user again", 1'000, AppCapabilityAccessStatus::DeniedByUser, true, S_OK, true, false},
      {"allowed again after the refused checks", 1'000, Allowed, true, S_OK, true, true},
      {"access unknown", 1'000, Allowed, false, S_OK, false, true},
      {"recognizer start denied", 1'000, Allowed, true, E_ACCESSDENIED, false, false},
      {"after the denied start", 1'000, Allowed, true, S_OK, true, true},
  };
  // The prompt's answer stays "prompt required", as if the user left the prompt open.
  pt::SetPromptAnswer(AppCapabilityAccessStatus::UserPromptRequired);  // the user leaves it open
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(std::chrono::milliseconds(s.advanceMs));
    pt::SetCapabilityAccess(L"microphone", s.access);
    pt::SetTypePresent(L"Windows.Security.Authorization.AppCapabilityAccess.AppCapability", s.capabilityApi);
    pt::FailSessionStarts(s.startFailure);
    size_t checks = pt::CaptureObjects().size();
    int prompts = pt::AccessPromptsShown();
    EXPECT_EQ(StartListening()["ok"], JSValue(s.ok));
    EXPECT_EQ(pt::CaptureObjects().size(), checks + (s.fullCheck ? 1 : 0));
    if (s.access == AppCapabilityAccessStatus::UserPromptRequired) {
      EXPECT_EQ(pt::AccessPromptsShown(), prompts + 1);
      // StartListening posts to the UI dispatcher, which here is the test thread, so the prompt
      // shows on it.
      EXPECT_EQ(pt::LastAccessPromptThread(), std::this_thread::get_id());  // on the UI thread
    }
  }
}

// ---- settings pages ----

TEST_F(WindowsSpeechTest, OpenSettingsLaunchesTheThreePagesAndNothingElse) {
  struct Case {
    const char* page;
    const wchar_t* uri;  // null: nothing is launched
  };
  // Page names must match exactly: "Microphone" and empty text map to no URI, and openSettings
  // resolves false without launching.
  const Case cases[] = {
      {"microphone", L"ms-settings:privacy-microphone"},
      {"speech_privacy", L"ms-settings:privacy-speech"},
      {"language", L"ms-settings:speech"},
      {"Microphone", nullptr},
      {"display", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    size_t before = pt::LaunchedUris().size();
    // true only where a URI exists and the launch succeeded.
    EXPECT_EQ(Call("openSettings", {JSValue(c.page)}), JSValue(c.uri != nullptr));
    auto launched = pt::LaunchedUris();
    if (c.uri) {
      ASSERT_EQ(launched.size(), before + 1);
      EXPECT_EQ(launched.back(), c.uri);
    } else {
      EXPECT_EQ(launched.size(), before);
    }
  }
  // A launch the system refuses resolves false.
  pt::SetLaunchResult(false);
  EXPECT_EQ(Call("openSettings", {JSValue("microphone")}), JSValue(false));
  pt::SetLaunchResult(true);
  // A throwing launch is caught in OpenSettingsAsync and also resolves false.
  pt::FailLaunches(E_FAIL);
  EXPECT_EQ(Call("openSettings", {JSValue("microphone")}), JSValue(false));
}

// ---- teardown ----

TEST_F(WindowsSpeechTest, ReleasingTheModuleStopsSpeechAndEndsTheDictation) {
  Speak("hola");
  EXPECT_EQ(StartListening(), Started(1));
  auto recognizer = pt::SpeechRecognizers().back();
  ASSERT_EQ(pt::MediaPlayers().size(), 1u);
  // Releasing the instance runs the module's destructor: the current utterance settles "stopped"
  // and the process's dictation is taken and stopped with cancel.
  instance.reset();
  pt::RunUntilIdle();
  EXPECT_TRUE(pt::MediaPlayers().empty());
  // One cancel call shows the destructor's stop, not a recognizer ending on its own.
  EXPECT_EQ(recognizer.CancelCalls(), 1);
  EXPECT_TRUE(recognizer.IsClosed());
  std::lock_guard lock(quorvel::Voice::ActiveDictation.mutex);
  EXPECT_EQ(quorvel::Voice::ActiveDictation.holder, nullptr);
}

// ---- before the initializer ----

// {"resolve": value} or {"reject": error}, once settled.
JSValue Settle(quorvel::UninitializedModule& module, const std::string& method, JSValueArray args) {
  // Stays null if neither callback ran, so a call that never settled shows up as a mismatch.
  JSValue outcome;
  // Resolve receives an argument array, so the value is out[0]; reject receives an error object,
  // whose "message" is kept.
  module.methods.at(method)(
      args, [&](const JSValue& out) { outcome = Object({{"resolve", out[0]}}); },
      [&](const JSValue& out) { outcome = Object({{"reject", out[0]["message"]}}); });
  pt::RunUntilIdle();
  return outcome;
}

TEST(WindowsSpeechWithoutContext, ListeningIsRefusedAndNoPageOpens) {
  pt::SpeechRecorder speechRecorder;
  pt::LaunchRecorder launchRecorder;
  pt::SetRecognitionLanguages({L"es-ES"});
  quorvel::UninitializedModule module(L"WindowsSpeech");
  ASSERT_TRUE(module.object);
  // With no initializer run there is no context, so startListening rejects before making a
  // recognizer.
  EXPECT_EQ(Settle(module, "startListening", {Object({{"languages", Strings({"es-ES"})}})}),
            Object({{"reject", JSValue(kNotReady)}}));
  // openSettings resolves false without a dispatcher, and nothing is launched.
  EXPECT_EQ(Settle(module, "openSettings", {JSValue("microphone")}), Object({{"resolve", JSValue(false)}}));
  EXPECT_TRUE(pt::LaunchedUris().empty());
  EXPECT_TRUE(pt::SpeechRecognizers().empty());
}

TEST(WindowsSpeechRegistration, MembersAreRegisteredInTheirOrder) {
  quorvel::UninitializedModule module(L"WindowsSpeech");
  // The expected order is the methods as RegisterMembers adds them, with the initializer last.
  EXPECT_EQ(module.calls,
            (std::vector<std::string>{"addListener (void)", "removeListeners (void)",
                                      "getVoices (promise)", "speak (promise)", "stopSpeaking (promise)",
                                      "getRecognitionSupport (promise)", "startListening (promise)",
                                      "stopListening (promise)", "cancelListening (promise)",
                                      "openSettings (promise)", "initializer"}));
}

// ---- the program ----

TEST(WindowsSpeechProcess, ADictationAndASpokenAnswerEndToEnd) {
  // The child process reads one JSON request per line and writes answers, events and "sim"
  // acknowledgements as lines.
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"WindowsSpeech","method":"startListening","args":[{"languages":["es"]}]})");
  // "es" resolves to "es-ES"; the answer's keys come back in sorted order.
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":{"code":"","language":"es-ES","ok":true,"session":1}})");
  quorvel.WriteLine(R"({"id":2,"sim":"speech-hypothesis","text":"un ca"})");
  quorvel.WriteLine(R"({"id":3,"sim":"speech-result","text":"un cafe"})");
  quorvel.WriteLine(R"({"id":4,"sim":"speech-complete","status":"timeout"})");
  // The timeout at id 4 ended the session, so a further result has no recognizer to go to and is
  // answered with an error.
  quorvel.WriteLine(R"({"id":5,"sim":"speech-result","text":"nadie escucha"})");
  quorvel.WriteLine(R"({"id":6,"module":"WindowsSpeech","method":"speak","args":["hola",{}]})");
  // Events travel apart from answers, so they are checked in any order.
  std::multiset<std::string> lines;
  while (auto line = quorvel.ReadLine()) {
    lines.insert(*line);
    // Reading stops at speak's answer; closing the input then lets the process finish and flush
    // what remains.
    if (line->find(R"("id":6)") != std::string::npos) break;
  }
  quorvel.CloseInput();
  while (auto line = quorvel.ReadLine()) lines.insert(*line);
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       R"({"id":2,"sim":"ok"})",
                       R"({"id":3,"sim":"ok"})",
                       R"({"id":4,"sim":"ok"})",
                       R"({"error":"no recognizer is listening","id":5})",
                       R"({"id":6,"resolve":"done"})",
                       R"({"event":"WindowsSpeechRecognition","payload":{"code":"","session":1,"text":"un ca","type":"partial"}})",
                       R"({"event":"WindowsSpeechRecognition","payload":{"code":"","session":1,"text":"un cafe","type":"final"}})",
                       R"({"event":"WindowsSpeechRecognition","payload":{"code":"timeout","session":1,"text":"","type":"end"}})",
                   }));
  // Exit code 0 means closing input ends the process normally.
  EXPECT_EQ(quorvel.Wait(), 0);
}

// The bridge's machine speaks with espeak-ng's voices (espeak-ng-data installs "roa/es").
TEST(WindowsSpeechProcess, TheInstalledVoicesAreEspeakNgsAndOneOfThemSpeaks) {
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"WindowsSpeech","method":"getVoices","args":[]})");
  auto line = quorvel.ReadLine();
  ASSERT_TRUE(line);
  // The answer's "resolve" holds the voice list, which is checked to be an array first.
  JSValue voices = ParseJson(*line)["resolve"];
  ASSERT_TRUE(voices.TryGetArray()) << *line;
  EXPECT_GT(voices.AsArray().size(), 4u);
  const JSValue spanish(JSValueObject{{"id", JSValue("roa/es")},
                                      {"name", JSValue("Spanish (Spain)")},
                                      {"language", JSValue("es")},
                                      {"gender", JSValue("male")}});
  // The Spanish voice with these exact fields appears once.
  EXPECT_EQ(std::count(voices.AsArray().begin(), voices.AsArray().end(), spanish), 1) << *line;

  // The voice is picked by id, and playback runs to its end before "done".
  quorvel.WriteLine(R"({"id":2,"module":"WindowsSpeech","method":"speak","args":["Mesa cuatro",{"voice_id":"roa/es"}]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"resolve":"done"})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

namespace {

// The ids of the processes `parent` started that still run (the kernel's list of children of
// each of its threads).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  // The error_code form keeps a vanished /proc entry from throwing; the loop then reads nothing.
  std::error_code error;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// True once `pid` has ended and been reaped (or is left only as a zombie of no process of ours),
// waiting at most 10 s in real time: the kernel ends a worker whose parent died at once.
bool EndsSoon(pid_t pid) {
  // A real-time deadline, since the manual clock of the fixture does not apply to a child process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the process is gone and reaped.
    if (!std::getline(stat, line)) return true;
    // The state letter follows the last ')' and a space. rfind skips any ')' inside the command
    // name, so "42 (a)b) S ..." yields "S".
    if (line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Yields rather than sleeping, to check again as soon as possible until the deadline.
    std::this_thread::yield();
  }
}

}  // namespace

// espeak-ng's worker lives only as long as the till: it ends when the till ends, however it ends.
TEST(WindowsSpeechProcess, TheSpeechWorkerEndsWithTheTillHoweverTheTillEnds) {
  // The worker has to end both when the parent exits normally and when it is killed.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the till killed" : "the till's input closed");
    pt::ChildProcess quorvel;
    quorvel.WriteLine(R"({"id":1,"module":"WindowsSpeech","method":"speak","args":["Mesa cuatro",{"voice_id":"roa/es"}]})");
    EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":"done"})");
    // After one speak the parent has exactly one child, the speech worker.
    auto workers = ChildrenOf(quorvel.Pid());
    ASSERT_EQ(workers.size(), 1u);
    std::ifstream name("/proc/" + std::to_string(workers[0]) + "/comm");
    std::string comm;
    name >> comm;
    // The worker is identified by its command name in /proc.
    EXPECT_EQ(comm, "quorvel-speech");
    if (killed) {
      // SIGKILL gives the parent no chance to clean up, so the worker has to end on its own.
      kill(quorvel.Pid(), SIGKILL);
      quorvel.Wait();
    } else {
      quorvel.CloseInput();
      EXPECT_EQ(quorvel.Wait(), 0);
    }
    // Either way, the worker's stat disappears or shows a zombie within 10 s.
    EXPECT_TRUE(EndsSoon(workers[0]));
  }
}

TEST(WindowsSpeechProcess, TheMicrophoneAsTheUserAndTheTillLeaveIt) {
  pt::ChildProcess quorvel;
  // The simulated capability status is set to denied by the user before any start.
  quorvel.WriteLine(R"({"id":1,"sim":"microphone-access","status":"denied_by_user"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":2,"module":"WindowsSpeech","method":"startListening","args":[{"languages":["es"]}]})");
  // The refusal carries the access it saw, "denied_by_user", with the code "denied".
  EXPECT_EQ(quorvel.ReadLine(),
            R"({"id":2,"resolve":{"access":"denied_by_user","code":"denied","language":"es-ES","ok":false}})");
  // Asked again, the user allows it.
  quorvel.WriteLine(R"({"id":3,"sim":"microphone-access","status":"prompt","answer":"allowed"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":3,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":4,"module":"WindowsSpeech","method":"startListening","args":[{"languages":["es"]}]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":4,"resolve":{"code":"","language":"es-ES","ok":true,"session":1}})");
  // The microphone is pulled out while the till listens.
  quorvel.WriteLine(R"({"id":5,"sim":"capture-device","present":false})");
  std::multiset<std::string> lines{quorvel.ReadLine().value_or(""), quorvel.ReadLine().value_or("")};
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       R"({"id":5,"sim":"ok"})",
                       R"({"event":"WindowsSpeechRecognition","payload":{"code":"no_device","session":1,"text":"","type":"end"}})",
                   }));
  quorvel.WriteLine(R"({"id":6,"module":"WindowsSpeech","method":"startListening","args":[{"languages":["es"]}]})");
  // Within the reuse window the recognizer's own start finds no device, with access still
  // "allowed".
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":6,"resolve":{"access":"allowed","code":"no_device","language":"es-ES","ok":false}})");
  // "granted" is not a valid answer; the error lists the answers that are accepted.
  quorvel.WriteLine(R"({"id":7,"sim":"microphone-access","answer":"granted"})");
  EXPECT_EQ(quorvel.ReadLine(),
            R"({"error":"\"answer\" must be \"allowed\", \"prompt\", \"denied_by_user\", \"denied_by_system\" or \"not_declared\"","id":7})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

}  // namespace
