/*
 * Covers reading of the duplex options, availability, start, stop and the recognizer that runs
 * beneath a session. The option readers are called directly. The module methods are called through
 * a test React instance as "LiveAudio" methods, and pending work is drained until idle after each
 * call. Fakes stand in for the speech recognizers, the capture device and its effects, microphone
 * access and the audio graph. Restarts are timed by a manual clock. Expectations compare the
 * resolved values and the posted "LiveAudioDuplex", "LiveAudioTranscript" and "LiveAudioError"
 * payloads with JSON built by the helpers, and the session fields are read under the state's
 * mutex.
 */
#include "app/voice/LiveAudioDuplex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/voice/Dictation.h"
#include "app/voice/LiveAudioState.h"
#include "platform/testing/async.h"
#include "platform/testing/audio.h"
#include "platform/testing/capability.h"
#include "platform/testing/capture.h"
#include "platform/testing/json.h"
#include "platform/testing/mediadevices.h"
#include "platform/testing/react.h"
#include "platform/testing/speech.h"

using namespace plat;
using namespace quorvel::Voice;
namespace pt = plat::testing;
using std::chrono::milliseconds;


namespace {

// Builds a JSON array of the given strings, in order.
JSValue Strings(std::vector<const char*> texts) {
  JSValueArray array;
  for (const char* text : texts) array.emplace_back(text);
  return JSValue(std::move(array));
}

// Builds an options object that holds only "locales".
JSValueObject Locales(std::vector<const char*> tags) { return {{"locales", Strings(std::move(tags))}}; }

// The successful start result as StartDuplexAsync builds it: the reason is null with duplex and
// "no_echo_cancellation" without it, and the message is always null.
JSValue Started(bool duplex, const char* locale) {
  return JSValue(JSValueObject{{"started", JSValue(true)},
                               {"duplex", JSValue(duplex)},
                               {"reason", duplex ? JSValue() : JSValue("no_echo_cancellation")},
                               {"recognizer", JSValue("server")},
                               {"locale", JSValue(locale)},
                               {"message", JSValue()}});
}

// Mirrors MakeDuplexResult; a null message pointer stands for the empty message that is sent as
// JSON null.
JSValue Failed(const char* reason, const char* message = nullptr) {
  return JSValue(JSValueObject{{"started", JSValue(false)},
                               {"duplex", JSValue(false)},
                               {"reason", JSValue(reason)},
                               {"recognizer", JSValue()},
                               {"locale", JSValue()},
                               {"message", message ? JSValue(message) : JSValue()}});
}

// The "LiveAudioDuplex" payload of EmitDuplexState; a null reason pointer expects JSON null.
JSValue DuplexEvent(bool active, bool duplex, const char* reason, const char* locale) {
  return JSValue(JSValueObject{{"active", JSValue(active)},
                               {"duplex", JSValue(duplex)},
                               {"reason", reason ? JSValue(reason) : JSValue()},
                               {"recognizer", JSValue("server")},
                               {"locale", JSValue(locale)}});
}

// A transcript payload; the "reason" key is added only when one is given, as with final text.
JSValue Transcript(int utterance, const char* text, bool final, const char* reason = nullptr) {
  JSValueObject payload{{"utterance", JSValue(utterance)}, {"text", JSValue(text)}, {"final", JSValue(final)}};
  if (reason) payload["reason"] = JSValue(reason);
  return JSValue(std::move(payload));
}

// Each call first sets both categories to effects without echo cancellation, then adds it for the
// listed ones. An empty list therefore means no echo cancellation at all, whatever an earlier call
// set.
void SetEchoCancellation(std::vector<MediaCategory> categories) {
  pt::SetCaptureEffects(MediaCategory::Speech, {AudioEffectType::NoiseSuppression});
  pt::SetCaptureEffects(MediaCategory::Communications, {AudioEffectType::AutomaticGainControl});
  for (MediaCategory category : categories)
    pt::SetCaptureEffects(category, {AudioEffectType::NoiseSuppression, AudioEffectType::AcousticEchoCancellation});
}

LiveAudioState& State() { return LiveAudioState::Get(); }

// Starts, restarts and late callbacks of one recognizer wait on this clock.
class LiveAudioDuplexTest : public ::testing::Test {
 protected:
  pt::SpeechRecorder speechRecorder;
  pt::AudioRecorder audioRecorder;
  // Every test starts from a world where full duplex works: es-MX and en-US are recognizable,
  // there is one es-MX voice, and echo cancellation is applied for both categories.
  void SetUp() override {
    pt::SetRecognitionLanguages({L"es-MX", L"en-US"});
    pt::SetVoices({{L"voice-es", L"Voz", L"es-MX"}});
    SetEchoCancellation({MediaCategory::Speech, MediaCategory::Communications});
  }
  // Drains queued work and timers, so nothing a test left behind runs into the next one.
  void TearDown() override { pt::RunUntilIdle(); }

  // The instance is created once, on first use. Tests that call the module functions directly
  // never need one.
  void Load() {
    if (!instance)
      instance.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{
          std::make_shared<quorvel::CompReactPackageProvider>()});
  }

  // Drains all work before checking, so a job queued by the method has finished. A call left
  // pending or rejected fails the expectations, but its outcome value is still returned.
  JSValue Call(const char* method, JSValueArray args = {}) {
    Load();
    auto call = instance->Js().Call("LiveAudio", method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done) << method;
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << ToJson(call->outcome.value);
    return call->outcome.value;
  }
  JSValue StartDuplex(JSValueObject options = Locales({"es-MX"})) { return Call("startDuplex", {JSValue(options)}); }
  JSValue StopDuplex() { return Call("stopDuplex"); }

  // Returns every event of that name since the instance started; an event without a payload counts
  // as JSON null.
  std::vector<JSValue> Payloads(const std::string& name) {
    pt::RunUntilIdle();
    std::vector<JSValue> payloads;
    for (auto& e : instance->Js().Events())
      if (e.name == name) payloads.push_back(e.payload.value_or(JSValue()));
    return payloads;
  }
  // Keeps a cursor per event name. For example, with three events and a cursor at 1, it returns
  // the last two and moves the cursor to 3. Calling it only to discard earlier events is how tests
  // isolate what one step posts.
  std::vector<JSValue> NewPayloads(const std::string& name) {
    auto all = Payloads(name);
    size_t& seen = seenEvents[name];
    std::vector<JSValue> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  // The newest fake recognizer. RecognizerCount counts every recognizer created so far, including
  // restarts, so it grows by one per start.
  pt::RecognizerControl Recognizer() { return pt::SpeechRecognizers().back(); }
  size_t RecognizerCount() { return pt::SpeechRecognizers().size(); }

  // What the session's recognizer state is now, read under the state's mutex.
  struct Snapshot {
    bool active;
    uint64_t generation;
    uint64_t sessionId;  // 0 without a current recognizer
    int32_t utterance;
    bool pendingPartial;
    std::wstring pendingText;
    int32_t failures;
    bool detector;
  };
  // All fields are read under one lock, so they describe a single moment of the session.
  Snapshot Session() {
    std::lock_guard lock(State().mutex);
    return {State().duplexActive,    State().recognizerGeneration,
            State().dictation ? State().dictation->SessionId() : 0,
            State().utterance,       State().pendingPartial,
            State().pendingPartialText, State().failureCount,
            State().detector.has_value()};
  }

  // Moving the manual clock alone fires nothing; running until idle afterwards lets timers that
  // are now due, and the jobs they queue, complete.
  void Advance(milliseconds delta) {
    clock.Advance(delta);
    pt::RunUntilIdle();
  }

  pt::ManualClock clock;
  std::optional<pt::TestReactInstance> instance;
  std::map<std::string, size_t> seenEvents;
};

}  // namespace

// ---- options ----

TEST(DuplexOptionsTest, ReadsEachKeyByItsType) {
  // 1e12 is far above INT32_MAX, so it checks saturation rather than overflow.
  const auto kHuge = JSValue(1e12);
  struct Case {
    const char* name;
    JSValueObject options;
    int32_t endSilence;
    bool interrupt;
  } cases[] = {
      {"absent", {}, 700, false},
      {"integer", {{"end_silence_ms", JSValue(1200)}}, 1200, false},
      {"double truncated", {{"end_silence_ms", JSValue(1234.9)}}, 1234, false},
      {"negative double toward zero", {{"end_silence_ms", JSValue(-5.7)}}, -5, false},
      {"zero kept for the detector", {{"end_silence_ms", JSValue(0)}}, 0, false},
      {"numeric string", {{"end_silence_ms", JSValue("900")}}, 700, false},
      {"boolean", {{"end_silence_ms", JSValue(true)}}, 700, false},
      {"null", {{"end_silence_ms", JSValue()}}, 700, false},
      {"beyond int32 saturates", {{"end_silence_ms", kHuge}}, std::numeric_limits<int32_t>::max(), false},
      {"true", {{"interrupt_on_speech", JSValue(true)}}, 700, true},
      {"false", {{"interrupt_on_speech", JSValue(false)}}, 700, false},
      {"number 1 is not true", {{"interrupt_on_speech", JSValue(1)}}, 700, false},
      {"string is not true", {{"interrupt_on_speech", JSValue("true")}}, 700, false},
  };
  // These call ReadDuplexOptions directly. Zero and negative values stay as given here; the
  // detector's own handling is checked in the session test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DuplexOptions options = ReadDuplexOptions(c.options);
    EXPECT_EQ(options.end_silence_ms, c.endSilence);
    EXPECT_EQ(options.interrupt_on_speech, c.interrupt);
    // No case has a "locales" key, so the list must stay empty.
    EXPECT_TRUE(options.locales.empty());
  }
}

TEST(DuplexOptionsTest, StringListsKeepNonEmptyStringsInOrder) {
  // Only the three non-empty strings survive, in order: the empty string, the number, the null and
  // the nested array are all dropped.
  JSValueArray mixed{JSValue("es-MX"), JSValue(""), JSValue(5), JSValue(), JSValue("en-US"),
                     JSValue(JSValueArray{JSValue("fr-FR")}), JSValue("pt-BR")};
  struct Case {
    const char* name;
    JSValueObject options;
    std::vector<std::wstring> expected;
  } cases[] = {
      {"mixed array", {{"locales", JSValue(mixed)}}, {L"es-MX", L"en-US", L"pt-BR"}},
      {"UTF-8 becomes UTF-16", {{"locales", Strings({"es-\xc3\x91U"})}}, {L"es-\u00d1U"}},
      {"missing", {}, {}},
      {"a string, not an array", {{"locales", JSValue("es-MX")}}, {}},
      {"an object", {{"locales", JSValue(JSValueObject{{"0", JSValue("es-MX")}})}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadStringListOption(c.options, "locales"), c.expected);
    // Both readers must agree, since ReadDuplexOptions takes its locales from
    // ReadStringListOption.
    EXPECT_EQ(ReadDuplexOptions(c.options).locales, c.expected);
  }
}

// ---- availability ----

TEST_F(LiveAudioDuplexTest, AvailabilityNamesTheFirstMissingThing) {
  struct Case {
    const char* name;
    std::wstring device;
    std::vector<MediaCategory> echo;
    std::vector<const char*> locales;
    bool available, duplex;
    JSValue reason;
    JSValue locale;
  } cases[] = {
      {"everything there", L"capture-0", {MediaCategory::Speech, MediaCategory::Communications}, {"es-MX"}, true, true,
       JSValue(), JSValue("es-MX")},
      {"no microphone", L"", {MediaCategory::Speech, MediaCategory::Communications}, {"es-MX"}, false, false,
       JSValue("no_microphone"), JSValue("es-MX")},
      {"no microphone and no language", L"", {}, {"fr-FR"}, false, false, JSValue("no_microphone"), JSValue()},
      {"no language", L"capture-0", {MediaCategory::Speech, MediaCategory::Communications}, {"fr-FR"}, false, false,
       JSValue("unsupported_locale"), JSValue()},
      {"echo cancellation for speech only", L"capture-0", {MediaCategory::Speech}, {"es-MX"}, true, false,
       JSValue("no_echo_cancellation"), JSValue("es-MX")},
      {"echo cancellation for communications only", L"capture-0", {MediaCategory::Communications}, {"es-MX"}, true,
       false, JSValue("no_echo_cancellation"), JSValue("es-MX")},
  };
  // All cases share one instance, so each one sets the device and the effects again instead of
  // relying on SetUp.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::SetDefaultCaptureDevice(c.device);
    SetEchoCancellation(c.echo);
    // "synthesis" is expected only when es-MX is requested, because the only voice set up is
    // es-MX; a fr-FR request finds none.
    JSValue result = Call("isDuplexAvailable", {JSValue(Locales(c.locales))});
    EXPECT_EQ(result, JSValue(JSValueObject{{"available", JSValue(c.available)},
                                            {"duplex", JSValue(c.duplex)},
                                            {"reason", c.reason},
                                            {"on_device", JSValue(false)},
                                            {"synthesis", JSValue(c.locale == JSValue("es-MX"))},
                                            {"mic", JSValue("granted")},
                                            {"speech", JSValue()},
                                            {"locale", c.locale}}));
  }
}

// Each status maps through MicText; UserPromptRequired becomes "undetermined".
TEST_F(LiveAudioDuplexTest, AvailabilityReadsTheMicrophoneStatusWithoutAsking) {
  struct Case {
    AppCapabilityAccessStatus status;
    const char* mic;
  } cases[] = {
      {AppCapabilityAccessStatus::Allowed, "granted"},
      {AppCapabilityAccessStatus::DeniedByUser, "denied"},
      {AppCapabilityAccessStatus::DeniedBySystem, "denied"},
      {AppCapabilityAccessStatus::NotDeclaredByApp, "denied"},
      {AppCapabilityAccessStatus::UserPromptRequired, "undetermined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic);
    pt::SetCapabilityAccess(L"microphone", c.status);
    EXPECT_EQ(Call("isDuplexAvailable", {JSValue(Locales({"es-MX"}))})["mic"], JSValue(c.mic));
  }
  // Asking about availability must never prompt for the microphone or build an audio graph.
  EXPECT_EQ(pt::AccessPromptsShown(), 0);
  EXPECT_EQ(pt::AudioGraphCount(), 0);
}

TEST_F(LiveAudioDuplexTest, FailedDeviceQueriesMeanNoMicrophoneOrNoEchoCancellation) {
  // A throwing query for the communications category makes CancelsEcho false for it, which alone
  // gives "no_echo_cancellation".
  pt::FailCaptureEffects(MediaCategory::Communications, true);
  EXPECT_EQ(Call("isDuplexAvailable", {JSValue(Locales({"es-MX"}))})["reason"], JSValue("no_echo_cancellation"));
  // Once the default-device query itself throws, the reason becomes "no_microphone", which
  // outranks the echo reason.
  pt::FailDefaultCaptureDeviceQuery(true);
  EXPECT_EQ(Call("isDuplexAvailable", {JSValue(Locales({"es-MX"}))})["reason"], JSValue("no_microphone"));
}

// ---- start ----

TEST(StartDuplexWithoutContextTest, ResolvesAtOnceWithoutQueueingAnything) {
  std::optional<JSValue> resolved;
  // The resolve callback keeps the first argument, or null when none is passed. Rejection fails
  // the test.
  quorvel::ReactPromise<JSValue> promise(
      [&](const JSValue& args) { resolved = args.AsArray().empty() ? JSValue() : args.AsArray()[0]; },
      [](const JSValue&) { ADD_FAILURE() << "rejected"; });
  StartDuplex(Locales({"es-MX"}), promise);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, Failed("error", "sin contexto de React"));
  // The context check runs before EnqueueAudioJob, so nothing is queued and no graph appears even
  // after draining.
  EXPECT_EQ(AudioJobQueue.pending.load(), 0);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::AudioGraphCount(), 0);
}

TEST_F(LiveAudioDuplexTest, StartsWithEchoCancellation) {
  // "en-us" comes first in request order and resolves to the recognizer tag "en-US", ahead of
  // es-MX.
  EXPECT_EQ(StartDuplex(Locales({"en-us", "es-MX"})), Started(true, "en-US"));
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(true, true, nullptr, "en-US")});

  auto s = Session();
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.detector);
  // The first duplex recognizer takes the first id of its range.
  EXPECT_EQ(s.sessionId, kFirstRecognizerSessionId);
  EXPECT_TRUE(pt::AudioGraphRunning());
  // The graph's capture input uses the communications category only.
  EXPECT_EQ(pt::DeviceInputNodeCategories(), std::vector<MediaCategory>{MediaCategory::Communications});
  auto r = Recognizer();
  EXPECT_TRUE(r.IsRunning());
  EXPECT_EQ(r.LanguageTag(), L"en-US");
  // The recognizer's silence timeout equals kRecognizerAutoStopSeconds.
  EXPECT_EQ(r.AutoStopSilenceTimeout(), TimeSpan(std::chrono::seconds(60)));
}

TEST_F(LiveAudioDuplexTest, StartsWithoutEchoCancellationAndSaysSo) {
  // Echo cancellation for speech only is not enough, so the start succeeds with duplex false and
  // says why in both the result and the event.
  SetEchoCancellation({MediaCategory::Speech});
  EXPECT_EQ(StartDuplex(), Started(false, "es-MX"));
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"),
            std::vector<JSValue>{DuplexEvent(true, false, "no_echo_cancellation", "es-MX")});
}

TEST_F(LiveAudioDuplexTest, TheSessionTakesItsDetectorAndBargeInFromTheOptions) {
  struct Case {
    const char* name;
    JSValueObject options;
    int32_t endSilenceMs;
    bool interrupt;
  } cases[] = {
      {"absent", {}, 700, false},
      {"zero", {{"end_silence_ms", JSValue(0)}}, 700, false},
      {"negative", {{"end_silence_ms", JSValue(-5)}}, 700, false},
      {"below the range", {{"end_silence_ms", JSValue(100)}}, 300, false},
      {"double", {{"end_silence_ms", JSValue(1234.9)}}, 1234, true},
      {"above the range", {{"end_silence_ms", JSValue(5000)}}, 3000, true},
      {"numeric string", {{"end_silence_ms", JSValue("900")}}, 700, false},
  };
  // Each iteration's start ends the previous iteration's session with "restarted".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSValueObject options = c.options;
    options["locales"] = Strings({"es-MX"});
    if (c.interrupt) options["interrupt_on_speech"] = JSValue(true);
    ASSERT_EQ(StartDuplex(options), Started(true, "es-MX"));
    // The lock lives until the end of the iteration and is released before the next StartDuplex,
    // which itself needs the state's mutex.
    std::lock_guard lock(State().mutex);
    ASSERT_TRUE(State().detector);
    // The detector applies its own limits to the value ReadDuplexOptions kept. Zero and -5 become
    // 700, 100 is raised to 300, 5000 is lowered to 3000, and 1234.9 arrives as 1234.
    EXPECT_EQ(State().detector->endSilenceMs, c.endSilenceMs);
    EXPECT_EQ(State().interruptOnSpeech, c.interrupt);
  }
}

TEST_F(LiveAudioDuplexTest, EveryEarlyEndLeavesNoSessionAndNoEvent) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    JSValue result;
  } cases[] = {
      {"no recognition language", [] {}, Failed("unsupported_locale")},
      {"microphone refused",
       [] {
         pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::DeniedByUser);
         // The user's refusal comes back as "mic_denied" with the access status string as the
         // message.
         pt::FailCaptureInitialization(E_ACCESSDENIED);
       },
       Failed("mic_denied", "denied_by_user")},
      {"no capture device", [] { pt::FailCaptureInitialization(HRESULT_NO_CAPTURE_DEVICE); }, Failed("no_microphone")},
      {"graph refuses the microphone", [] { pt::SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus::AccessDenied); },
       Failed("mic_denied")},
      {"graph cannot capture", [] { pt::SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus::DeviceNotAvailable); },
       Failed("capture_failed")},
      {"speech privacy not accepted", [] { pt::FailSessionStarts(HRESULT_SPEECH_PRIVACY_DECLINED); },
       Failed("speech_denied", "privacy")},
      {"recognizer refuses the microphone", [] { pt::FailSessionStarts(E_ACCESSDENIED); },
       Failed("mic_denied", "denied")},
      {"recognizer lacks the language",
       [] { pt::SetCompilationStatus(SpeechRecognitionResultStatus::TopicLanguageNotSupported); },
       Failed("unsupported_locale", "language")},
      {"recognizer offline", [] { pt::SetCompilationStatus(SpeechRecognitionResultStatus::NetworkFailure); },
       Failed("recognizer_unavailable", "network")},
      {"recognizer fails otherwise", [] { pt::FailSessionStarts(E_FAIL); }, Failed("error", "error")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case adds its own fault. The settings are reset after the checks, so the next case
    // fails only for its own reason.
    c.arrange();
    // Only the first case asks for fr-FR, which no recognizer supports; the rest ask for es-MX.
    JSValueObject options = Locales({i == 0 ? "fr-FR" : "es-MX"});
    EXPECT_EQ(StartDuplex(options), c.result);
    // No early end may post a start or end event, because no session existed before any of them.
    EXPECT_TRUE(NewPayloads("LiveAudioDuplex").empty());
    auto s = Session();
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.detector);
    EXPECT_EQ(s.sessionId, 0u);
    // Either no graph was built or the failure stopped it.
    EXPECT_FALSE(pt::AudioGraphCount() > 0 && pt::AudioGraphRunning());
    {
      // A failed start leaves the dictation slot empty.
      std::lock_guard lock(ActiveDictation.mutex);
      EXPECT_EQ(ActiveDictation.holder, nullptr);
    }
    // Back to a world in which the start works.
    pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::Allowed);
    pt::FailCaptureInitialization(S_OK);
    pt::SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus::Success);
    pt::FailSessionStarts(S_OK);
    pt::SetCompilationStatus(SpeechRecognitionResultStatus::Success);
  }
  // A final start proves the failed cases left nothing behind that blocks the next start.
  EXPECT_EQ(StartDuplex(), Started(true, "es-MX"));
}

TEST_F(LiveAudioDuplexTest, TheUsersAnswerToThePermissionPromptDecidesTheStart) {
  struct Case {
    AppCapabilityAccessStatus answer;
    JSValue result;
  } cases[] = {
      {AppCapabilityAccessStatus::DeniedByUser, Failed("mic_denied", "denied_by_user")},
      {AppCapabilityAccessStatus::Allowed, Started(true, "es-MX")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToJson(c.result));
    // Access is reset to prompt-required in each iteration, so every start shows exactly one
    // prompt.
    pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
    pt::SetPromptAnswer(c.answer);
    const int prompts = pt::AccessPromptsShown();
    EXPECT_EQ(StartDuplex(), c.result);
    EXPECT_EQ(pt::AccessPromptsShown(), prompts + 1);
    EXPECT_EQ(pt::LastAccessPromptThread(), std::this_thread::get_id());  // the UI thread
    // The session exists only when the user allowed the microphone.
    EXPECT_EQ(Session().active, c.answer == AppCapabilityAccessStatus::Allowed);
  }
}

TEST_F(LiveAudioDuplexTest, AGraphErrorEndsTheSessionWithItsCode) {
  struct Case {
    const char* name;
    std::function<void()> error;
    const char* code;
  } cases[] = {
      {"the microphone is unplugged", [] { pt::SetDefaultCaptureDevice(L""); }, "route_change_failed"},
      {"the audio session is disconnected",
       [] { pt::RaiseAudioGraphError(AudioGraphUnrecoverableError::AudioSessionDisconnected); }, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is restored at the start of each case, because the first case unplugs it.
    pt::SetDefaultCaptureDevice(L"capture-0");
    ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
    auto recognizer = Recognizer();
    const size_t recognizers = RecognizerCount();
    // Events from the start are discarded, so only what the error posts is compared.
    NewPayloads("LiveAudioDuplex");
    NewPayloads("LiveAudioError");
    c.error();
    // A graph error ends the session with its code as the reason and also posts a "LiveAudioError"
    // with the same code.
    EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, c.code, "es-MX")});
    EXPECT_EQ(NewPayloads("LiveAudioError"),
              std::vector<JSValue>{JSValue(JSValueObject{{"code", JSValue(c.code)},
                                                         {"message", JSValue("El audio de Windows se corto.")}})});
    auto s = Session();
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.detector);
    EXPECT_EQ(s.sessionId, 0u);
    EXPECT_TRUE(pt::AudioGraphClosed());
    EXPECT_FALSE(recognizer.IsRunning());
    // Nothing of the ended session starts again.
    Advance(milliseconds(5000));
    // No restart timer of the ended session creates a recognizer, even well past the long backoff.
    EXPECT_EQ(RecognizerCount(), recognizers);
    EXPECT_TRUE(NewPayloads("LiveAudioDuplex").empty());
  }
}

TEST_F(LiveAudioDuplexTest, ASecondStartEndsTheFirstWithRestartedEvenWhenItFails) {
  pt::ThreadPoolNewestFirst newestFirst;  // events posted apart would arrive reversed
  ASSERT_EQ(StartDuplex(Locales({"en-US"})), Started(true, "en-US"));
  auto first = Session();
  auto firstRecognizer = Recognizer();
  NewPayloads("LiveAudioDuplex");

  // The first session's end comes before the second session's start, and each carries its own
  // locale.
  EXPECT_EQ(StartDuplex(Locales({"es-MX"})), Started(true, "es-MX"));
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"), (std::vector<JSValue>{DuplexEvent(false, false, "restarted", "en-US"),
                                                            DuplexEvent(true, true, nullptr, "es-MX")}));
  EXPECT_FALSE(firstRecognizer.IsRunning());
  auto second = Session();
  EXPECT_GT(second.generation, first.generation);
  // Recognizer ids keep counting across sessions, one per recognizer.
  EXPECT_EQ(second.sessionId, first.sessionId + 1);
  EXPECT_EQ(second.utterance, 1);

  // A failed third start still ends the running session with "restarted". No start event follows,
  // and the fail path stops the idle graph.
  EXPECT_EQ(StartDuplex(Locales({"fr-FR"})), Failed("unsupported_locale"));
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"),
            std::vector<JSValue>{DuplexEvent(false, false, "restarted", "es-MX")});
  EXPECT_FALSE(Session().active);
  EXPECT_FALSE(pt::AudioGraphRunning());
}

// A session starts its numbering afresh: nothing of the last session's utterances, pending partial text
// or failures reaches the transcripts of the next one, whose recognizer ids keep growing.
TEST_F(LiveAudioDuplexTest, ANewSessionNumbersFromOneAndForgetsTheLastSessionsTextAndFailures) {
  pt::ThreadPoolNewestFirst newestFirst;  // events posted apart would arrive reversed
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  auto r = Recognizer();
  // A final result closes utterance 1 and moves to 2; the hypothesis after it leaves a pending
  // partial.
  r.Result(L"una mesa");
  r.Hypothesis(L"para dos");
  {
    std::lock_guard lock(State().mutex);
    // The count is forced above zero so the next session can be seen resetting it.
    State().failureCount = 2;
  }
  const auto first = Session();
  ASSERT_EQ(first.utterance, 2);
  ASSERT_TRUE(first.pendingPartial);
  EXPECT_EQ(StopDuplex(), JSValue());
  NewPayloads("LiveAudioTranscript");

  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  const auto second = Session();
  EXPECT_EQ(second.utterance, 1);
  EXPECT_FALSE(second.pendingPartial);
  EXPECT_EQ(second.pendingText, L"");
  EXPECT_EQ(second.failures, 0);
  EXPECT_GT(second.sessionId, first.sessionId);
  // With the pending partial cleared at the new start, a completion has no partial text to close.
  Recognizer().Complete(SpeechRecognitionResultStatus::TimeoutExceeded);
  EXPECT_TRUE(NewPayloads("LiveAudioTranscript").empty()) << "the old partial text was closed again";
  Advance(milliseconds(250));
  ASSERT_TRUE(Recognizer().IsRunning()) << "a first failure restarts after the short delay";
  Recognizer().Hypothesis(L"la cuenta");
  // The first text of the new session is numbered as utterance 1.
  EXPECT_EQ(NewPayloads("LiveAudioTranscript"), std::vector<JSValue>{Transcript(1, "la cuenta", false)});
}

TEST_F(LiveAudioDuplexTest, TakingTheAudioFromCaptureOrPlaybackIsReported) {
  struct Case {
    const char* name;
    bool capturing, playing, queued;
    bool reported;
  } cases[] = {
      {"idle", false, false, false, false},
      {"capture streaming", true, false, false, true},
      {"playing", false, true, false, true},
      {"playback queued", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(State().mutex);
      State().capturing = c.capturing;
      State().playing = c.playing;
      // 480 queued samples are enough to count as queued playback; the capture buffer is filled
      // too, so the start has to clear it.
      if (c.queued) State().playbackQueue.assign(480, 0.25f);
      State().captureBuffer.assign(100, 7);
    }
    // Read before each start, so every start is expected to bump the playback generation exactly
    // once.
    const uint64_t generation = PlaybackGeneration.load();
    EXPECT_EQ(StartDuplex(), Started(true, "es-MX"));
    auto errors = NewPayloads("LiveAudioError");
    if (c.reported) {
      // Any one of streaming capture, playing, or a non-empty queue reports "taken"; an idle state
      // reports nothing.
      EXPECT_EQ(errors, std::vector<JSValue>{JSValue(JSValueObject{
                            {"code", JSValue("taken")}, {"message", JSValue("La conversación del equipo tomó el audio.")}})});
    } else {
      EXPECT_TRUE(errors.empty());
    }
    std::lock_guard lock(State().mutex);
    EXPECT_FALSE(State().capturing);
    EXPECT_TRUE(State().captureBuffer.empty());
    EXPECT_TRUE(State().playbackQueue.empty());
    EXPECT_EQ(PlaybackGeneration.load(), generation + 1);
  }
}

// ---- stop ----

TEST_F(LiveAudioDuplexTest, StopEndsTheSessionSettlesItsSpeechAndStopsAnIdleGraph) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  auto recognizer = Recognizer();
  std::optional<JSValue> spoken;
  // A speech item whose promise records what it was settled with.
  auto item = std::make_shared<SpeechItem>(
      "greeting", quorvel::ReactPromise<JSValue>([&](const JSValue& args) { spoken = args.AsArray()[0]; },
                                                 [](const JSValue&) { ADD_FAILURE() << "rejected"; }));
  {
    std::lock_guard lock(State().mutex);
    // Marked synthesized and started and made current, as if it were playing when the stop
    // arrives.
    item->synthesized = true;
    item->started = true;
    State().currentSpeech = item;
  }
  NewPayloads("LiveAudioDuplex");

  EXPECT_EQ(StopDuplex(), JSValue());
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, "stopped", "es-MX")});
  ASSERT_TRUE(spoken);
  // The stop settles the speech with "stopped" and keeps its "started" flag.
  EXPECT_EQ(*spoken, JSValue(JSValueObject{
                         {"id", JSValue("greeting")}, {"result", JSValue("stopped")}, {"started", JSValue(true)}}));
  auto s = Session();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.detector);
  EXPECT_EQ(s.sessionId, 0u);
  EXPECT_FALSE(recognizer.IsRunning());
  // The recognizer is cancelled exactly once, without waiting for it to finish.
  EXPECT_EQ(recognizer.CancelCalls(), 1);
  // With no capture or playback left, the stop also stops the graph.
  EXPECT_FALSE(pt::AudioGraphRunning());
  // The cancelled recognizer's completion belongs to the ended session: nothing restarts.
  Advance(milliseconds(5000));
  EXPECT_EQ(RecognizerCount(), 1u);
  EXPECT_TRUE(NewPayloads("LiveAudioTranscript").empty());

  // A second stop still resolves with null but posts nothing, because there is no session to end.
  EXPECT_EQ(StopDuplex(), JSValue());
  EXPECT_TRUE(NewPayloads("LiveAudioDuplex").empty());
}

// The end of a session settles its speech first: JavaScript has the "speak" answer and the speech's
// end event before the session's end event. The stop's own answer is not ordered with the events.
TEST_F(LiveAudioDuplexTest, TheSpeechOfAnEndingSessionIsAnsweredAndEndedBeforeTheSessionEnds) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  auto speak = instance->Js().Call(
      "LiveAudio", "speak", {JSValue("hola"), JSValue(JSValueObject{{"id", JSValue("greeting")}, {"locales", Strings({"es-MX"})}})});
  pt::RunUntilIdle();
  // The speech is still pending when the stop runs.
  ASSERT_FALSE(speak->done);  // plays only as quanta run

  EXPECT_EQ(StopDuplex(), JSValue());
  ASSERT_TRUE(speak->done);
  EXPECT_EQ(speak->outcome.value["result"], JSValue("stopped"));
  const auto arrivals = instance->Js().Arrivals();
  // Gives the position of an entry in the arrival log, or the log's size when the entry is absent.
  auto at = [&](const std::string& entry) {
    return std::find(arrivals.begin(), arrivals.end(), entry) - arrivals.begin();
  };
  std::ptrdiff_t sessionEnd = -1;  // the last "LiveAudioDuplex"; the first is the start's
  for (size_t i = 0; i < arrivals.size(); ++i)
    if (arrivals[i] == "event:LiveAudioDuplex") sessionEnd = static_cast<std::ptrdiff_t>(i);
  ASSERT_EQ(std::count(arrivals.begin(), arrivals.end(), "event:LiveAudioDuplex"), 2);
  ASSERT_EQ(std::count(arrivals.begin(), arrivals.end(), "event:LiveAudioSpeak"), 1);
  // The "speak" answer arrives before the session's end event.
  EXPECT_LT(at("resolve:" + std::to_string(speak->id)), sessionEnd);
  EXPECT_LT(at("event:LiveAudioSpeak"), sessionEnd);
  EXPECT_EQ(NewPayloads("LiveAudioDuplex").back(), DuplexEvent(false, false, "stopped", "es-MX"));
}

TEST_F(LiveAudioDuplexTest, TakingTheAudioForCaptureEndsTheSessionAsLive) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  NewPayloads("LiveAudioDuplex");
  // Ends the session with "live"; the second call finds no session and posts nothing.
  StopDuplexIfLive();
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, "live", "es-MX")});
  StopDuplexIfLive();
  EXPECT_TRUE(NewPayloads("LiveAudioDuplex").empty());
  // A session that ended for this reason leaves its graph to the capture that took the audio.
  EXPECT_TRUE(pt::AudioGraphRunning());
}

// ---- recognizer: transcripts ----

TEST_F(LiveAudioDuplexTest, TranscriptsAreNumberedByUtterance) {
  pt::ThreadPoolNewestFirst newestFirst;  // events posted apart would arrive reversed
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  auto r = Recognizer();
  // Each hypothesis is sent as non-final text of the current utterance. The final result carries
  // "ok", and the next hypothesis opens utterance 2.
  r.Hypothesis(L"una");
  r.Hypothesis(L"una mesa");
  r.Result(L"una mesa para dos");
  r.Hypothesis(L"con vista");
  EXPECT_EQ(NewPayloads("LiveAudioTranscript"),
            (std::vector<JSValue>{Transcript(1, "una", false), Transcript(1, "una mesa", false),
                    Transcript(1, "una mesa para dos", true, "ok"), Transcript(2, "con vista", false)}));
  auto s = Session();
  EXPECT_EQ(s.utterance, 2);
  EXPECT_TRUE(s.pendingPartial);
  EXPECT_EQ(s.pendingText, L"con vista");
}

TEST_F(LiveAudioDuplexTest, ACompletionClosesThePendingPartialByItsCode) {
  // Events posted separately must arrive in posting order for the vector comparisons.
  pt::ThreadPoolNewestFirst newestFirst;  // events posted apart would arrive reversed
  struct Case {
    SpeechRecognitionResultStatus status;
    const char* reason;
  } cases[] = {
      {SpeechRecognitionResultStatus::Success, "timeout"},
      {SpeechRecognitionResultStatus::TimeoutExceeded, "timeout"},
      {SpeechRecognitionResultStatus::NetworkFailure, "error"},
      {SpeechRecognitionResultStatus::AudioQualityFailure, "error"},
      {SpeechRecognitionResultStatus::UserCanceled, "error"},
  };
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  // Tracks the expected utterance; each completion that closes a partial moves it up by one.
  int utterance = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = Recognizer();
    r.Hypothesis(L"la cuenta");
    r.Complete(c.status);
    EXPECT_EQ(NewPayloads("LiveAudioTranscript"),
              (std::vector<JSValue>{Transcript(utterance, "la cuenta", false), Transcript(utterance, "la cuenta", true, c.reason)}));
    ++utterance;
    EXPECT_EQ(Session().utterance, utterance);
    EXPECT_FALSE(Session().pendingPartial);
    // A restart is due 250 ms after each completion.
    Advance(milliseconds(250));
    // Text resets the failure count, so every run here restarts after the short delay.
    ASSERT_TRUE(Recognizer().IsRunning());
  }
  // Without a pending partial a completion adds no transcript.
  Recognizer().Complete(SpeechRecognitionResultStatus::TimeoutExceeded);
  EXPECT_TRUE(NewPayloads("LiveAudioTranscript").empty());
}

// ---- recognizer: restarts ----

TEST_F(LiveAudioDuplexTest, FailuresRestartOnTheShortDelayThenBackOff) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  // Later ids are compared with this one to show each restart takes the next id.
  const uint64_t firstId = Session().sessionId;
  struct Step {
    SpeechRecognitionResultStatus status;
    int delayMs;
    bool errorEvent;
    int failures;
  } steps[] = {
      {SpeechRecognitionResultStatus::NetworkFailure, 250, false, 1},
      {SpeechRecognitionResultStatus::AudioQualityFailure, 250, false, 2},
      {SpeechRecognitionResultStatus::Unknown, 2000, true, 3},
      {SpeechRecognitionResultStatus::MicrophoneUnavailable, 2000, false, 4},
      {SpeechRecognitionResultStatus::TimeoutExceeded, 2000, false, 4},  // not a failure, but the count stays
  };
  size_t recognizers = RecognizerCount();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failures);
    ASSERT_TRUE(Recognizer().Complete(step.status));
    EXPECT_EQ(Session().failures, step.failures);
    // Between a completion and its restart the session has no current recognizer, so its id reads
    // 0.
    EXPECT_EQ(Session().sessionId, 0u);
    auto errors = NewPayloads("LiveAudioError");
    if (step.errorEvent) {
      EXPECT_EQ(errors, std::vector<JSValue>{JSValue(JSValueObject{
                            {"code", JSValue("recognition_failed")},
                            {"message", JSValue("El reconocimiento de voz de Windows falló tres veces seguidas.")}})});
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // One millisecond short of the delay nothing starts; the last millisecond brings exactly one
    // new recognizer.
    Advance(milliseconds(step.delayMs - 1));
    EXPECT_EQ(RecognizerCount(), recognizers);
    Advance(milliseconds(1));
    ASSERT_EQ(RecognizerCount(), ++recognizers);
    EXPECT_TRUE(Recognizer().IsRunning());
    // With one recognizer per step, the id of the newest is the first id plus the number started
    // after it.
    EXPECT_EQ(Session().sessionId, firstId + (recognizers - 1));
  }

  // Accepted text resets the count: the next failure waits the short delay again.
  Recognizer().Hypothesis(L"hola");
  // A hypothesis alone resets the count to zero.
  EXPECT_EQ(Session().failures, 0);
  Recognizer().Complete(SpeechRecognitionResultStatus::NetworkFailure);
  Advance(milliseconds(250));
  // After the reset the next failure restarts after 250 ms and posts no error event.
  EXPECT_EQ(RecognizerCount(), recognizers + 1);
  EXPECT_TRUE(NewPayloads("LiveAudioError").empty());
}

TEST_F(LiveAudioDuplexTest, AFailedRestartCountsAndIsRetried) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  // From here every restart fails to start.
  pt::FailSessionStarts(E_FAIL);
  Recognizer().Complete(SpeechRecognitionResultStatus::NetworkFailure);
  Advance(milliseconds(250));
  // The completion counts as failure 1 and the failed restart as failure 2.
  EXPECT_EQ(Session().failures, 2);
  Advance(milliseconds(250));
  // The retry after another 250 ms fails as well, which is failure 3. This reaches the threshold
  // and posts one error event.
  EXPECT_EQ(Session().failures, 3);
  EXPECT_EQ(NewPayloads("LiveAudioError").size(), 1u);
  pt::FailSessionStarts(S_OK);
  // Once starts work again, the retry after the long delay succeeds, and the session never ended.
  Advance(milliseconds(2000));
  EXPECT_TRUE(Recognizer().IsRunning());
  EXPECT_TRUE(Session().active);
  EXPECT_NE(Session().sessionId, 0u);
  // Failed restarts never end the session, so the only duplex event is the start's.
  EXPECT_TRUE(NewPayloads("LiveAudioDuplex").size() == 1);  // only the start
}

TEST_F(LiveAudioDuplexTest, CodesThatCannotPassEndTheSession) {
  pt::ThreadPoolNewestFirst newestFirst;  // events posted apart would arrive reversed
  struct Case {
    const char* name;
    std::function<void()> failRestarts;
    const char* reason;
  } cases[] = {
      {"privacy", [] { pt::FailSessionStarts(HRESULT_SPEECH_PRIVACY_DECLINED); }, "speech_denied"},
      {"denied", [] { pt::FailSessionStarts(E_ACCESSDENIED); }, "mic_denied"},
      {"language", [] { pt::SetCompilationStatus(SpeechRecognitionResultStatus::TopicLanguageNotSupported); },
       "unsupported_locale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
    NewPayloads("LiveAudioDuplex");
    Recognizer().Hypothesis(L"quiero");
    // The fault is set after the session is running, so only the restart meets it.
    c.failRestarts();
    Recognizer().Complete(SpeechRecognitionResultStatus::NetworkFailure);
    // The network completion closes the pending partial as "error" before the restart is tried.
    EXPECT_EQ(NewPayloads("LiveAudioTranscript"),
              (std::vector<JSValue>{Transcript(1, "quiero", false), Transcript(1, "quiero", true, "error")}));
    // The restart fails with the code, which counts as the recognizer's completion.
    Advance(milliseconds(250));
    // The restart's code maps to the same reasons as a failed first start, and the session ends
    // with that reason.
    EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, c.reason, "es-MX")});
    EXPECT_FALSE(Session().active);
    const size_t recognizers = RecognizerCount();
    Advance(milliseconds(2000));
    // An ended session schedules no further restarts, and its recognizer does not stay in the
    // dictation slot.
    EXPECT_EQ(RecognizerCount(), recognizers);
    {
      std::lock_guard lock(ActiveDictation.mutex);
      EXPECT_EQ(ActiveDictation.holder, nullptr);
    }
    // Starts and compilation are reset for the next case.
    pt::FailSessionStarts(S_OK);
    pt::SetCompilationStatus(SpeechRecognitionResultStatus::Success);
  }
}

TEST_F(LiveAudioDuplexTest, ARestartThatFindsTheSessionGoneDoesNothing) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  // This completion schedules a restart 250 ms later; the stop comes before it fires.
  Recognizer().Complete(SpeechRecognitionResultStatus::NetworkFailure);
  EXPECT_EQ(StopDuplex(), JSValue());
  const size_t recognizers = RecognizerCount();
  Advance(milliseconds(250));
  EXPECT_EQ(RecognizerCount(), recognizers);
  EXPECT_FALSE(Session().active);

  // Nor does a restart of the first session once a second one runs.
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  // The stop raised the generation once, from g to g+1, and the second start raised it once more
  // to g+2, since there was no session for it to end. Subtracting 2 therefore gives the first
  // session's generation.
  const uint64_t firstGeneration = Session().generation - 2;
  // A zero-delay restart for that old generation must not create a recognizer or disturb the
  // running one.
  RestartRecognizerLater(firstGeneration, 0);
  pt::RunUntilIdle();
  EXPECT_EQ(RecognizerCount(), recognizers + 1);
  EXPECT_TRUE(Recognizer().IsRunning());
}

// ---- recognizer: late callbacks ----

TEST_F(LiveAudioDuplexTest, LateCallbacksOfAnOldSessionChangeNothing) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  auto old = Session();
  // The second start raises the generation, so the first session's generation is now stale.
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  Recognizer().Hypothesis(L"nueva");
  NewPayloads("LiveAudioTranscript");
  NewPayloads("LiveAudioDuplex");
  auto before = Session();

  // Text tagged with the old generation changes neither the utterance nor the pending partial.
  OnRecognizerText(old.generation, L"vieja", false);
  OnRecognizerText(old.generation, L"vieja", true);
  OnRecognizerCompleted(old.generation, old.sessionId, "network");
  // The current generation, but a recognizer that is no longer current.
  OnRecognizerCompleted(before.generation, old.sessionId, "network");
  // This waits past even the long backoff, so any restart such a callback wrongly scheduled would
  // appear.
  Advance(milliseconds(3000));

  auto after = Session();
  EXPECT_EQ(after.utterance, before.utterance);
  EXPECT_EQ(after.pendingText, L"nueva");
  EXPECT_EQ(after.failures, 0);
  EXPECT_EQ(after.sessionId, before.sessionId);
  EXPECT_TRUE(NewPayloads("LiveAudioTranscript").empty());
  EXPECT_TRUE(NewPayloads("LiveAudioDuplex").empty());
  EXPECT_TRUE(NewPayloads("LiveAudioError").empty());
}

// ---- recognizer: echo ----

TEST_F(LiveAudioDuplexTest, WithoutEchoCancellationTextWhileTheDeviceSpeaksIsDropped) {
  struct Case {
    const char* name;
    bool echoCancellation;
    bool speechStarted;
    bool speechCurrentNotStarted;
    bool external;
    int64_t guardAheadMs;  // echo guard relative to now
    bool delivered;
  } cases[] = {
      {"quiet", false, false, false, false, 0, true},
      {"speech playing", false, true, false, false, 0, false},
      {"speech not yet playing", false, false, true, false, 0, true},
      {"external speech", false, false, false, true, 0, false},
      {"inside the echo guard", false, false, false, false, 300, false},
      {"at the echo guard", false, false, false, false, 0, true},
      {"with echo cancellation while playing", true, true, false, true, 300, true},
  };
  // One session serves every case; each case only rewrites the echo-related fields.
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Session();
    {
      std::lock_guard lock(State().mutex);
      State().echoCancellation = c.echoCancellation;
      // Starting each case at one failure shows the effect of text: delivered text resets the
      // count to 0, and dropped text leaves it at 1.
      State().failureCount = 1;
      State().externalSpeech = c.external;
      // The guard is set relative to the monotonic clock. At exactly now it has already expired,
      // so text is delivered; 300 ms ahead it drops the text.
      State().echoGuardMs = MonotonicMs() + c.guardAheadMs;
      State().currentSpeech.reset();
      if (c.speechStarted || c.speechCurrentNotStarted) {
        // A current speech that has not started playing does not block text; only a started one
        // does.
        State().currentSpeech = std::make_shared<SpeechItem>("s", quorvel::ReactPromise<JSValue>({}, {}));
        State().currentSpeech->started = c.speechStarted;
      }
    }
    // The same generation as the running session, so only the echo rules decide whether the text
    // passes.
    OnRecognizerText(before.generation, L"eco", false);
    OnRecognizerText(before.generation, L"eco final", true);
    auto transcripts = NewPayloads("LiveAudioTranscript");
    auto after = Session();
    if (c.delivered) {
      EXPECT_EQ(transcripts, (std::vector<JSValue>{Transcript(before.utterance, "eco", false),
                                             Transcript(before.utterance, "eco final", true, "ok")}));
      EXPECT_EQ(after.utterance, before.utterance + 1);
      EXPECT_EQ(after.failures, 0);
    } else {
      EXPECT_TRUE(transcripts.empty());
      EXPECT_EQ(after.utterance, before.utterance);
      EXPECT_EQ(after.pendingPartial, before.pendingPartial);
      EXPECT_EQ(after.failures, 1);
    }
  }
  // Clears the fake speech item so that it is not current when the fixture ends.
  std::lock_guard lock(State().mutex);
  State().currentSpeech.reset();
}

// ---- the dictation slot ----

TEST_F(LiveAudioDuplexTest, AListeningSessionTakingTheSlotEndsTheSessionWithError) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  NewPayloads("LiveAudioDuplex");
  auto duplexRecognizer = Recognizer();

  // The speech module's listening start: take the slot, cancel what held it.
  auto listening = MakeDictation(1, {});
  // Taking the slot returns the duplex recognizer that held it; stopping that recognizer is what
  // ends the duplex session.
  auto previous = TakeActiveDictation(listening);
  ASSERT_NE(previous, nullptr);
  auto stop = Dictation::StopAsync(previous, true);
  pt::RunUntilIdle();

  // Losing the recognizer this way ends the session with "error".
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, "error", "es-MX")});
  EXPECT_FALSE(Session().active);
  EXPECT_FALSE(duplexRecognizer.IsRunning());
  {
    std::lock_guard lock(ActiveDictation.mutex);
    EXPECT_EQ(ActiveDictation.holder, listening);
  }
  // Nothing of the ended session restarts afterwards.
  Advance(milliseconds(2000));
  EXPECT_EQ(RecognizerCount(), 1u);
  // Frees the slot, so the next test starts without a holder.
  ClearActiveDictation(listening);
}

TEST_F(LiveAudioDuplexTest, ADuplexStartCancelsAListeningSession) {
  std::mutex mutex;
  std::vector<std::string> completions;
  // Only the completion callback is given; it records each completion code under its own mutex.
  auto listening = MakeDictation(1, {nullptr, nullptr, [&](const std::string& code) {
                                       std::lock_guard lock(mutex);
                                       completions.push_back(code);
                                     }});
  TakeActiveDictation(listening);
  auto error = std::make_shared<std::string>();
  Dictation::StartAsync(listening, L"es-MX", 30, error);
  pt::RunUntilIdle();
  ASSERT_EQ(*error, "");

  // The duplex start takes the slot and cancels the listening session, which completes with
  // "cancelled".
  EXPECT_EQ(StartDuplex(), Started(true, "es-MX"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(completions, std::vector<std::string>{"cancelled"});
  }
  // The first fake recognizer belongs to the listening session; the newest belongs to the duplex
  // session.
  EXPECT_FALSE(pt::SpeechRecognizers().front().IsRunning());
  EXPECT_TRUE(Recognizer().IsRunning());
}

// A listening session takes the slot while the duplex recognizer's grammar still compiles: that
// recognizer never starts, and the session ends as when another dictation takes over a running
// one. A first start reports it in its result, a restart in the end event.
TEST_F(LiveAudioDuplexTest, ARecognizerTakenWhileItsGrammarCompilesNeverStarts) {
  for (bool initial : {true, false}) {
    SCOPED_TRACE(initial ? "the first start" : "a restart");
    std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> start;
    if (initial) {
      // Compilations are held, so the first start stops while its grammar compiles; the call is
      // not awaited.
      pt::HoldCompilations(true);
      Load();
      start = instance->Js().Call("LiveAudio", "startDuplex", {JSValue(Locales({"es-MX"}))});
    } else {
      ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
      ASSERT_TRUE(Recognizer().Complete(SpeechRecognitionResultStatus::NetworkFailure));
      // Compilations are held only after the first recognizer has started. The restart 250 ms
      // later then waits in its own compilation.
      pt::HoldCompilations(true);
      Advance(milliseconds(250));
    }
    pt::RunUntilIdle();
    auto taken = Recognizer();
    ASSERT_TRUE(taken.CompilationPending());
    NewPayloads("LiveAudioDuplex");

    auto listening = MakeDictation(1, {});
    auto previous = TakeActiveDictation(listening);
    ASSERT_NE(previous, nullptr);
    Dictation::StopAsync(previous, true);
    pt::RunUntilIdle();
    pt::HoldCompilations(false);
    // The compilation finishes only after the listening session has taken the slot.
    ASSERT_TRUE(taken.ReleaseCompilation());
    pt::RunUntilIdle();

    // The taken recognizer is closed without ever being started.
    EXPECT_EQ(taken.StartCalls(), 0);
    EXPECT_TRUE(taken.IsClosed());
    if (initial) {
      ASSERT_TRUE(start->done);
      // A first start reports the loss as reason "error" with message "cancelled" and posts no
      // event. Its fail path also stops the graph.
      EXPECT_EQ(start->outcome.value, Failed("error", "cancelled"));
      EXPECT_TRUE(NewPayloads("LiveAudioDuplex").empty());
      EXPECT_FALSE(pt::AudioGraphRunning());
    } else {
      // A restart has no pending result, so the loss is reported through the end event.
      EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, "error", "es-MX")});
    }
    EXPECT_FALSE(Session().active);
    EXPECT_EQ(Session().sessionId, 0u);
    {
      std::lock_guard lock(ActiveDictation.mutex);
      EXPECT_EQ(ActiveDictation.holder, listening);
    }
    const size_t recognizers = RecognizerCount();
    Advance(milliseconds(5000));
    EXPECT_EQ(RecognizerCount(), recognizers);
    ClearActiveDictation(listening);
  }
}

// The session ends from outside the job queue, as a recognizer's completion ends it, while a
// restart is setting its new recognizer up: that recognizer never opens the microphone, and
// nothing of it stays current, in the slot or restarting.
TEST_F(LiveAudioDuplexTest, ASessionEndingWhileARestartSetsItsRecognizerUpLeavesNoneRunning) {
  ASSERT_EQ(StartDuplex(), Started(true, "es-MX"));
  NewPayloads("LiveAudioDuplex");
  ASSERT_TRUE(Recognizer().Complete(SpeechRecognitionResultStatus::NetworkFailure));
  // The hook ends the session while the restart is subscribing to its recognizer's completion,
  // before that recognizer starts.
  pt::OnNextCompletedSubscription([] { StopDuplexWithReason("speech_denied", true); });
  Advance(milliseconds(250));

  auto restarted = Recognizer();
  EXPECT_EQ(restarted.StartCalls(), 0);
  EXPECT_TRUE(restarted.IsClosed());
  EXPECT_FALSE(Session().active);
  EXPECT_EQ(Session().sessionId, 0u);
  // The end event carries the reason given to StopDuplexWithReason.
  EXPECT_EQ(NewPayloads("LiveAudioDuplex"), std::vector<JSValue>{DuplexEvent(false, false, "speech_denied", "es-MX")});
  {
    std::lock_guard lock(ActiveDictation.mutex);
    EXPECT_EQ(ActiveDictation.holder, nullptr);
  }
  const size_t recognizers = RecognizerCount();
  Advance(milliseconds(5000));
  EXPECT_EQ(RecognizerCount(), recognizers);
}

TEST(RecognizerSessionIdTest, StartsAboveEveryListeningSessionId) {
  // The same 2^40 as the constant, written out in full.
  EXPECT_EQ(kFirstRecognizerSessionId, 1'099'511'627'776u);
  // Expects the shared counter still to hold the first id.
  EXPECT_EQ(NextRecognizerSessionId.load(), kFirstRecognizerSessionId);
}
