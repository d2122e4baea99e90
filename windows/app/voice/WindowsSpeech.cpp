// "WindowsSpeech": the system's speech for JavaScript. Speaks text through a media player that
// plays the synthesizer's stream itself (one utterance at a time; a new "speak" ends the one
// before), lists the installed voices and the recognition languages, runs listening sessions
// (one dictation in a chosen language, reported as "WindowsSpeechRecognition" events) and opens
// the speech pages of the system settings. Only one dictation runs in the process: a listening
// session ends whatever ran before it, a live audio duplex recognizer included.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/Dictation.h"
#include "app/voice/MicrophoneCheck.h"
#include "app/voice/VoiceHelpers.h"
#include "platform/async.h"
#include "platform/foundation.h"
#include "platform/json.h"
#include "platform/launcher.h"
#include "platform/media.h"
#include "platform/react.h"
#include "platform/speech.h"
#include "platform/text.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel::Voice {

namespace {

// ---- process-wide state ----

// The context given to the initializer; replaced by a later one, never cleared. Held only to
// copy the reference.
std::mutex WindowsSpeechContextMutex;
ReactContext WindowsSpeechContext;

// The id the next listening session gets; the first is 1.
std::atomic<uint64_t> NextListeningSessionId{1};
// Monotonic ms at the end of the last full microphone check of "startListening" that
// succeeded; 0: no check may be reused.
std::atomic<int64_t> LastMicrophoneCheckTime{0};
// How long a successful full check is reused, ms.
constexpr int64_t kMicrophoneCheckReuseMs = 60'000;
// "auto_stop_seconds" when JavaScript gives no number.
constexpr double kDefaultAutoStopSeconds = 30;

// One non-empty "speak". Shared by the current-utterance slot and the running synthesis; the
// player's handlers hold it weakly. `player` and `settled` only under CurrentUtteranceMutex.
struct Utterance {
  explicit Utterance(ReactPromise<std::string> p) : promise(std::move(p)) {}
  ReactPromise<std::string> promise;  // resolved once, by SettleUtterance
  MediaPlayer player{nullptr};        // from just before playback until settled
  uint64_t audioBytes = 0;            // of the WAV file the player holds; set with `player`
  bool settled = false;
  SpeechSynthesisSlot synthesis;      // cancelled when the utterance is settled
};

// A WAV file at least this large (about 24 s of speech at 22 kHz) is handed back to the system
// once its player is closed: freed into the heap, it would stay resident.
constexpr uint64_t kLargeSpeechBytes = uint64_t{1} << 20;

// Hands the memory of a freed WAV file back to the system when it was a large one.
void ReturnSpeechMemory(uint64_t bytes) {
  if (bytes >= kLargeSpeechBytes) HeapCompact(GetProcessHeap(), 0);
}

// Holds at most one unsettled utterance; empty while nothing speaks.
std::mutex CurrentUtteranceMutex;
std::shared_ptr<Utterance> CurrentUtterance;

ReactContext CopyContext() {
  std::lock_guard lock(WindowsSpeechContextMutex);
  return WindowsSpeechContext;
}

// The platform clock's time in whole ms (truncated).
int64_t MonotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(plat::clock::now().time_since_epoch()).count();
}

// ---- option readers ----

// The key's strings (UTF-8 to UTF-16), in array order; elements of other types and empty texts
// are skipped, and a key that is not an array reads as empty.
std::vector<std::wstring> ReadStringArrayOption(const JSValue& options, std::string_view key) {
  std::vector<std::wstring> texts;
  if (auto* array = options[key].TryGetArray())
    for (auto& element : *array)
      if (auto* text = element.TryGetString()) {
        std::wstring wide = to_hstring(*text);
        if (!wide.empty()) texts.push_back(std::move(wide));
      }
  return texts;
}

// The key's string, or empty.
std::wstring ReadStringOption(const JSValue& options, std::string_view key) {
  auto* text = options[key].TryGetString();
  return text ? to_hstring(*text) : std::wstring();
}

// The key's number (an integer or a double), or `fallback` for anything else.
double ReadNumberOption(const JSValue& options, std::string_view key, double fallback) {
  const JSValue& value = options[key];
  if (auto* integer = value.TryGetInt64()) return static_cast<double>(*integer);
  if (auto* real = value.TryGetDouble()) return *real;
  return fallback;
}

JSValue ToJsStringArray(const std::vector<std::wstring>& texts) {
  JSValueArray array;
  for (auto& text : texts) array.emplace_back(to_string(text));
  return JSValue(std::move(array));
}

// ---- speech output ----

// Ends the utterance once: out of the slot, its synthesis cancelled (a long text stops being
// synthesized, so the next one need not wait for it), its player paused and closed on the thread
// pool, its promise resolved with `result`. Harmless on none and on a settled one. Any thread.
void SettleUtterance(const std::shared_ptr<Utterance>& utterance, std::string_view result) {
  if (!utterance) return;
  MediaPlayer player{nullptr};
  uint64_t audioBytes;
  {
    std::lock_guard lock(CurrentUtteranceMutex);
    if (utterance->settled) return;
    utterance->settled = true;
    player = std::exchange(utterance->player, MediaPlayer(nullptr));
    audioBytes = utterance->audioBytes;
    if (CurrentUtterance == utterance) CurrentUtterance.reset();
  }
  utterance->synthesis.Cancel();
  if (player) {
    try {
      player.Pause();
    } catch (...) {
    }
    try {
      ThreadPool::RunAsync([player, audioBytes] {
        try {
          player.Close();
        } catch (...) {
        }
        ReturnSpeechMemory(audioBytes);
      });
    } catch (...) {
    }
  }
  utterance->promise.Resolve(std::string(result));
}

// True while the utterance is the current one and unsettled.
bool StillCurrent(const std::shared_ptr<Utterance>& utterance) {
  std::lock_guard lock(CurrentUtteranceMutex);
  return !utterance->settled && CurrentUtterance == utterance;
}

// Synthesizes on the thread pool and plays through a new media player; the player's events
// settle the utterance. A stop or a newer "speak" that comes during synthesis or set-up wins:
// it cancels the synthesis, and the old speech never starts playing.
fire_and_forget SpeakAsync(std::shared_ptr<Utterance> utterance, std::wstring text, std::wstring voiceId,
                           std::vector<std::wstring> languages, double rate) {
  co_await resume_background();
  try {
    VoiceInformation voice = PickVoice(voiceId, languages);
    if (!voice && !languages.empty()) {
      SettleUtterance(utterance, "unavailable");
      co_return;
    }
    SpeechSynthesizer synthesizer = CreateSynthesizer(voice, rate);
    SpeechSynthesisStream stream = co_await utterance->synthesis.Synthesize(synthesizer, text);
    synthesizer.Close();
    const uint64_t audioBytes = stream.Size();
    if (!StillCurrent(utterance)) {
      stream.Close();
      ReturnSpeechMemory(audioBytes);
      co_return;
    }

    MediaPlayer player;
    player.AudioCategory(MediaPlayerAudioCategory::Speech);
    player.CommandManager().IsEnabled(false);
    player.AutoPlay(false);
    std::weak_ptr<Utterance> weak = utterance;
    player.MediaEnded([weak](const MediaPlayer&) {
      if (auto u = weak.lock()) SettleUtterance(u, "done");
    });
    player.MediaFailed([weak](const MediaPlayer&, const MediaPlayerFailedEventArgs&) {
      if (auto u = weak.lock()) SettleUtterance(u, "error");
    });
    player.Source(MediaSource::CreateFromStream(stream, stream.ContentType()));

    bool settledMeanwhile;
    {
      std::lock_guard lock(CurrentUtteranceMutex);
      settledMeanwhile = utterance->settled;
      if (!settledMeanwhile) {
        utterance->player = player;
        utterance->audioBytes = audioBytes;
      }
    }
    if (settledMeanwhile) {
      player.Close();
      stream.Close();
      ReturnSpeechMemory(audioBytes);
      co_return;
    }
    player.Play();
  } catch (...) {
    SettleUtterance(utterance, "error");
  }
}

// ---- listening sessions ----

// On the thread that delivers the session's callback; dropped without a context or when the
// payload cannot be built or sent.
void EmitRecognitionEvent(uint64_t session, std::string_view type, const std::wstring& text, const std::string& code) {
  ReactContext context = CopyContext();
  if (!context) return;
  try {
    JSValueObject payload;
    payload["session"] = JSValue(session);
    payload["type"] = JSValue(std::string(type));
    payload["text"] = JSValue(to_string(text));
    payload["code"] = JSValue(code);
    EmitDeviceEvent(context, "WindowsSpeechRecognition", JSValue(std::move(payload)));
  } catch (...) {
  }
}

JSValue Refusal(std::string code, const std::string& access, const std::wstring& language) {
  JSValueObject result;
  result["ok"] = JSValue(false);
  result["code"] = JSValue(std::move(code));
  result["access"] = JSValue(access);
  result["language"] = JSValue(to_string(language));
  return JSValue(std::move(result));
}

// On the UI thread, where it resumes after each await; the permission prompt may show here.
fire_and_forget StartListeningAsync(std::vector<std::wstring> languages, double seconds,
                                    ReactPromise<JSValue> promise) {
  std::wstring language;
  std::string access = "unknown";
  std::shared_ptr<Dictation> dictation;
  bool failed = false;
  try {
    language = PickRecognitionLanguage(languages);
    if (language.empty()) {
      JSValueObject result;
      result["ok"] = JSValue(false);
      result["code"] = JSValue("language");
      result["languages"] = ToJsStringArray(SupportedRecognitionLanguages());
      promise.Resolve(JSValue(std::move(result)));
      co_return;
    }

    auto check = std::make_shared<MicrophoneCheck>();
    check->access = MicrophoneAccessStatus();
    access = check->access;
    int64_t last = LastMicrophoneCheckTime;
    bool reuse = last != 0 && MonotonicMilliseconds() - last <= kMicrophoneCheckReuseMs &&
                 (check->access == "allowed" || check->access == "unknown");
    if (!reuse) {
      LastMicrophoneCheckTime = 0;
      co_await CheckMicrophoneAsync(check);
      access = check->access;
      if (!check->error.empty()) {
        promise.Resolve(Refusal(check->error, check->access, language));
        co_return;
      }
      LastMicrophoneCheckTime = MonotonicMilliseconds();
    }

    auto error = std::make_shared<std::string>();
    uint64_t session = NextListeningSessionId.fetch_add(1);
    DictationCallbacks callbacks;
    callbacks.onHypothesis = [session](const std::wstring& text) {
      EmitRecognitionEvent(session, "partial", text, "");
    };
    callbacks.onResult = [session](const std::wstring& text) { EmitRecognitionEvent(session, "final", text, ""); };
    callbacks.onCompleted = [session](const std::string& code) { EmitRecognitionEvent(session, "end", L"", code); };
    dictation = MakeDictation(session, std::move(callbacks));

    if (auto previous = TakeActiveDictation(dictation)) co_await Dictation::StopAsync(previous, true);
    co_await Dictation::StartAsync(dictation, language, seconds, error);

    if (!error->empty()) {
      ClearActiveDictation(dictation);
      if (*error == "denied") LastMicrophoneCheckTime = 0;
      promise.Resolve(Refusal(*error, access, language));
      co_return;
    }
    JSValueObject result;
    result["ok"] = JSValue(true);
    result["session"] = JSValue(session);
    result["language"] = JSValue(to_string(language));
    result["code"] = JSValue("");
    promise.Resolve(JSValue(std::move(result)));
  } catch (...) {
    failed = true;
  }
  // A failure none of the paths above covers: the session, if made, does not stay the active
  // one, and JavaScript hears of it as a refusal.
  if (failed) {
    if (dictation) {
      ClearActiveDictation(dictation);
      co_await Dictation::StopAsync(dictation, true);
    }
    promise.Resolve(Refusal("error", access, language));
  }
}

fire_and_forget StopListeningAsync(uint64_t id, bool cancel, ReactPromise<bool> promise) {
  std::shared_ptr<Dictation> holder;
  {
    std::lock_guard lock(ActiveDictation.mutex);
    if (ActiveDictation.holder && ActiveDictation.holder->SessionId() == id) holder = ActiveDictation.holder;
  }
  if (!holder) {
    promise.Resolve(false);
    co_return;
  }
  ClearActiveDictation(holder);
  co_await Dictation::StopAsync(holder, cancel);
  promise.Resolve(true);
}

// The session id JavaScript sends, truncated toward zero; none for a value no session can have
// (negative, not a number, beyond 64 bits, or no number at all).
std::optional<uint64_t> SessionIdOf(const JSValue& value) {
  if (auto* integer = value.TryGetInt64()) {
    if (*integer < 0) return std::nullopt;
    return static_cast<uint64_t>(*integer);
  }
  if (auto* real = value.TryGetDouble()) {
    double whole = std::trunc(*real);
    if (!(whole >= 0 && whole < 18446744073709551616.0)) return std::nullopt;
    return static_cast<uint64_t>(whole);
  }
  return std::nullopt;
}

// ---- settings pages ----

// On the UI thread.
fire_and_forget OpenSettingsAsync(std::wstring uriText, ReactPromise<bool> promise) {
  bool launched = false;
  try {
    Uri uri(uriText);
    launched = co_await Launcher::LaunchUriAsync(uri);
  } catch (...) {
    launched = false;
  }
  promise.Resolve(launched);
}

const wchar_t* SettingsUriOf(std::string_view page) {
  if (page == "microphone") return L"ms-settings:privacy-microphone";
  if (page == "speech_privacy") return L"ms-settings:privacy-speech";
  if (page == "language") return L"ms-settings:speech";
  return nullptr;
}

}  // namespace

class WindowsSpeech {
 public:
  static void RegisterMembers(ModuleMembers<WindowsSpeech>& members) {
    members.Initializer(&WindowsSpeech::Initialize);
    members.VoidMethod(L"addListener", &WindowsSpeech::AddListener);
    members.VoidMethod(L"removeListeners", &WindowsSpeech::RemoveListeners);
    members.PromiseMethod(L"getVoices", &WindowsSpeech::GetVoices);
    members.PromiseMethod(L"speak", &WindowsSpeech::Speak);
    members.PromiseMethod(L"stopSpeaking", &WindowsSpeech::StopSpeaking);
    members.PromiseMethod(L"getRecognitionSupport", &WindowsSpeech::GetRecognitionSupport);
    members.PromiseMethod(L"startListening", &WindowsSpeech::StartListening);
    members.PromiseMethod(L"stopListening", &WindowsSpeech::StopListening);
    members.PromiseMethod(L"cancelListening", &WindowsSpeech::CancelListening);
    members.PromiseMethod(L"openSettings", &WindowsSpeech::OpenSettings);
  }

  WindowsSpeech() = default;
  WindowsSpeech(const WindowsSpeech&) = delete;
  WindowsSpeech& operator=(const WindowsSpeech&) = delete;

  // When React Native releases the module with its instance: speech stops and the process's
  // dictation ends, whichever module runs it.
  ~WindowsSpeech() {
    try {
      std::shared_ptr<Utterance> current;
      {
        std::lock_guard lock(CurrentUtteranceMutex);
        current = CurrentUtterance;
      }
      SettleUtterance(current, "stopped");
      if (auto holder = TakeActiveDictation(nullptr)) Dictation::StopAsync(holder, true);
    } catch (...) {
    }
  }

  void Initialize(const ReactContext& context) {
    std::lock_guard lock(WindowsSpeechContextMutex);
    if (!(WindowsSpeechContext == context)) WindowsSpeechContext = context;
  }

  void AddListener(std::string) {}
  void RemoveListeners(double) {}

  void GetVoices(ReactPromise<JSValue> promise) {
    JSValueArray voices;
    try {
      for (auto& voice : SpeechSynthesizer::AllVoices()) {
        JSValueObject entry;
        entry["id"] = JSValue(to_string(voice.Id()));
        entry["name"] = JSValue(to_string(voice.DisplayName()));
        entry["language"] = JSValue(to_string(voice.Language()));
        entry["gender"] = JSValue(voice.Gender() == VoiceGender::Female ? "female" : "male");
        voices.emplace_back(std::move(entry));
      }
    } catch (...) {
    }
    promise.Resolve(JSValue(std::move(voices)));
  }

  void Speak(std::string text, JSValue options, ReactPromise<std::string> promise) {
    if (text.empty()) {
      promise.Resolve(std::string("done"));
      return;
    }
    auto utterance = std::make_shared<Utterance>(std::move(promise));
    std::shared_ptr<Utterance> previous;
    {
      std::lock_guard lock(CurrentUtteranceMutex);
      previous = std::exchange(CurrentUtterance, utterance);
    }
    SettleUtterance(previous, "stopped");
    double rate = ReadNumberOption(options, "rate", 1.0);
    SpeakAsync(utterance, to_hstring(text), ReadStringOption(options, "voice_id"),
               ReadStringArrayOption(options, "languages"), rate);
  }

  void StopSpeaking(ReactPromise<bool> promise) {
    std::shared_ptr<Utterance> current;
    {
      std::lock_guard lock(CurrentUtteranceMutex);
      current = CurrentUtterance;
    }
    SettleUtterance(current, "stopped");
    promise.Resolve(current != nullptr);
  }

  void GetRecognitionSupport(JSValue options, ReactPromise<JSValue> promise) {
    std::vector<std::wstring> all = SupportedRecognitionLanguages();
    std::wstring language = PickRecognitionLanguage(ReadStringArrayOption(options, "languages"));
    JSValueObject result;
    result["available"] = JSValue(!language.empty());
    result["language"] = JSValue(to_string(language));
    result["languages"] = ToJsStringArray(all);
    result["reason"] = JSValue(language.empty() ? "language" : "");
    promise.Resolve(JSValue(std::move(result)));
  }

  void StartListening(JSValue options, ReactPromise<JSValue> promise) {
    ReactContext context = CopyContext();
    ReactDispatcher dispatcher = context ? context.UIDispatcher() : nullptr;
    if (!dispatcher) {
      promise.Reject("La voz de Windows no esta lista (sin contexto de React).");
      return;
    }
    std::vector<std::wstring> languages = ReadStringArrayOption(options, "languages");
    double seconds = ReadNumberOption(options, "auto_stop_seconds", kDefaultAutoStopSeconds);
    try {
      dispatcher->Post([languages = std::move(languages), seconds, promise]() mutable {
        StartListeningAsync(std::move(languages), seconds, std::move(promise));
      });
    } catch (...) {
      // The dropped callback's promise rejects as destroyed.
    }
  }

  void StopListening(JSValue session, ReactPromise<bool> promise) { Stop(session, false, std::move(promise)); }
  void CancelListening(JSValue session, ReactPromise<bool> promise) { Stop(session, true, std::move(promise)); }

  void OpenSettings(std::string page, ReactPromise<bool> promise) {
    const wchar_t* uri = SettingsUriOf(page);
    if (!uri) {
      promise.Resolve(false);
      return;
    }
    ReactContext context = CopyContext();
    ReactDispatcher dispatcher = context ? context.UIDispatcher() : nullptr;
    if (!dispatcher) {
      promise.Resolve(false);
      return;
    }
    try {
      dispatcher->Post([uri = std::wstring(uri), promise]() mutable { OpenSettingsAsync(std::move(uri), std::move(promise)); });
    } catch (...) {
      promise.Resolve(false);
    }
  }

 private:
  static void Stop(const JSValue& session, bool cancel, ReactPromise<bool> promise) {
    auto id = SessionIdOf(session);
    if (!id) {
      promise.Resolve(false);
      return;
    }
    StopListeningAsync(*id, cancel, std::move(promise));
  }
};

static ModuleRegistrationOf<WindowsSpeech> WindowsSpeech_ModuleRegistration(L"WindowsSpeech");

}  // namespace quorvel::Voice
