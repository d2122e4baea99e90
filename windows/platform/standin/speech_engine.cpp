// The speech engine's thread and its espeak-ng worker (speech_engine.h):
// - The engine's thread starts the worker with posix_spawn and speaks to it over a socket pair;
//   a synthesis waiting for it takes no pool thread.
// - A cancel reaches the worker, which stops espeak-ng at its next buffer of sound (its synth
//   callback aborts).
// - A worker that has just said it is ready has the silence limit to take a text; an idle one,
//   which may have been stopped or hung since its last speech, only the answer limit. A text it
//   did not take (it ended, or did not acknowledge the text in time) goes to a new worker, once.
// - One that has taken a text may keep silent up to the silence limit at a time; past that, or
//   when it ends or breaks the protocol, it is ended and reaped and that text fails.
// - Once a text is cancelled its worker has the answer limit to end the speech; past that it is
//   ended and reaped and the text ends stopped, so the next text waits no longer for it.
// - A refused start of the engine's thread or of the worker fails that text only.
// - While no text is queued the engine's thread watches the idle worker's socket: a worker that
//   ends then is reaped at once (by its own pid: no other child of the process is waited for).
// - The worker's SIGKILL on its parent's end (PR_SET_PDEATHSIG) follows the thread that started
//   it: the engine's thread lives as long as the process, so the worker ends with the process,
//   and also at the close of its socket.
#include "platform/standin/speech_engine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/speechworker/protocol.h"
#include "platform/standin/child_spawn.h"
#include "platform/standin/desktop.h"
#include "platform/standin/scheduler.h"
#include "platform/text.h"

extern char** environ;

namespace plat::standin {

namespace {

// espeak-ng's normal speaking rate, in words a minute: what rate 1 means.
constexpr double kNormalWordsPerMinute = 175.0;
constexpr size_t kWavHeaderBytes = 44;
// A WAV file's RIFF size is 32-bit and counts 36 bytes of header besides the samples.
constexpr uint64_t kMostWavDataBytes = 0xFFFFFFFFull - 36;
constexpr HRESULT HRESULT_ERROR_ARITHMETIC_OVERFLOW = static_cast<HRESULT>(0x80070216);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

// The worker's silence that ends it as hung: no byte for this long while it has a text or
// starts. A piece of text takes espeak-ng well under a second; 15 s is far past a loaded machine.
constexpr std::chrono::milliseconds kWorkerSilenceLimit{15'000};
// How long a worker may take to answer when answering costs it no work: to take a text handed to
// it while idle, or to end a speech once it is cancelled (its next buffer of sound). Past this it
// is taken for stopped or hung: ended, and a text it had not taken goes to a new worker.
constexpr std::chrono::milliseconds kWorkerAnswerLimit{1'000};

using Clock = std::chrono::steady_clock;

// What espeak-ng's data lists; read once, never changed after.
struct ListedVoices {
  std::vector<EngineVoice> voices;
  // Each voice's languages, lower case, with espeak-ng's priority (lower is preferred).
  std::vector<std::vector<std::pair<int, std::string>>> languages;
};

// One queued text. The text, settings and `done` are fixed when queued; the sound and counts
// belong to the engine's thread.
class QueuedSpeech final : public EngineSpeech {
 public:
  void Cancel() override;

  std::wstring text;
  std::string voice;
  double rate = 1.0;
  std::function<void(EngineSpeechOutcome)> done;
  std::atomic<bool> cancelled{false};
  std::vector<uint8_t> wav;  // the header's room, then the samples as they come
  uint64_t samples = 0;
  bool tooLong = false;
};

// The engine's thread and its queue. `mutex` guards the fields below it; it is held for queue,
// hold and setting changes only, never while the worker speaks.
struct EngineQueue {
  std::mutex mutex;
  std::condition_variable changed;  // the queue, the hold or a cancel changed
  std::deque<std::shared_ptr<QueuedSpeech>> queue;
  bool threadStarted = false;      // set once the thread exists
  bool speaking = false;           // the thread has a text from the queue
  bool holdNext = false;           // a test holds the next text at its first sound
  QueuedSpeech* held = nullptr;    // the text stopped there
  bool counted = false;            // counted as outstanding work for run-until-idle
  int failStarts = 0;              // a test's refusal of the next starts (an errno), 0 for none
  std::chrono::milliseconds silenceLimit = kWorkerSilenceLimit;
  std::chrono::milliseconds answerLimit = kWorkerAnswerLimit;
  pid_t workerPid = 0;             // the worker running now, 0 for none
  // Written by a cancel or a queued text to wake the engine's thread while it waits for the
  // worker; -1 when it could not be made (the thread then looks at the cancel flag every 10 ms,
  // and at an idle worker every 100 ms).
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

EngineQueue& TheQueue() {
  static auto* queue = new EngineQueue();  // never destroyed: its thread lives as long as the process
  return *queue;
}

// The worker process; engine thread only. Started for a text when none runs, ended (killed and
// reaped) when it died, hung or spoke out of turn; the next text starts another.
struct Worker {
  pid_t pid = 0;
  int socket = -1;
  uint32_t sampleRate = 0;
};
Worker TheWorker;

// Work waits on the engine while it has a text, unless a test holds that text.
void UpdateOutstandingLocked(EngineQueue& q) {
  const bool outstanding = (q.speaking || !q.queue.empty()) && !q.held;
  if (outstanding == q.counted) return;
  q.counted = outstanding;
  Scheduler::Get().QueueItemsChanged(outstanding ? +1 : -1);
}

void QueuedSpeech::Cancel() {
  cancelled = true;
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  // No longer held: it is outstanding work again before this returns.
  if (q.held == this) q.held = nullptr;
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
  if (q.wake >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(q.wake, &one, sizeof one);
  }
}

// A test's hold: the text waits at its first sound until it is cancelled or released.
void HoldAtFirstSound(QueuedSpeech& speech) {
  auto& q = TheQueue();
  std::unique_lock lock(q.mutex);
  if (!q.holdNext) return;
  q.holdNext = false;
  q.held = &speech;
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
  q.changed.wait(lock, [&] { return q.held != &speech; });
}

void PutU16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void PutU32(uint8_t* at, uint32_t v) {
  PutU16(at, v & 0xFFFF);
  PutU16(at + 2, v >> 16);
}

// The 44 bytes before `dataBytes` bytes of 16-bit mono PCM.
void WriteWavHeader(uint8_t* at, uint32_t dataBytes, uint32_t sampleRate) {
  std::memcpy(at, "RIFF", 4);
  PutU32(at + 4, 36 + dataBytes);
  std::memcpy(at + 8, "WAVEfmt ", 8);
  PutU32(at + 16, 16);
  PutU16(at + 20, 1);  // PCM
  PutU16(at + 22, 1);  // mono
  PutU32(at + 24, sampleRate);
  PutU32(at + 28, sampleRate * 2);
  PutU16(at + 32, 2);   // bytes a frame
  PutU16(at + 34, 16);  // bits a sample
  std::memcpy(at + 36, "data", 4);
  PutU32(at + 40, dataBytes);
}

// On the engine's thread: one buffer of the worker's sound (16-bit little-endian samples)
// added to the text's WAV file. False once the text is cancelled or would not fit a WAV file.
bool AddSound(QueuedSpeech& speech, std::string_view sound) {
  if (speech.cancelled || speech.tooLong) return false;
  const size_t bytes = sound.size() & ~size_t{1};
  if (bytes == 0) return true;
  if (speech.wav.size() - kWavHeaderBytes + bytes > kMostWavDataBytes) {
    speech.tooLong = true;
    return false;
  }
  speech.wav.insert(speech.wav.end(), sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(bytes));
  speech.samples += bytes / 2;
  HoldAtFirstSound(speech);
  return !speech.cancelled;
}

// "es-419", "en-GB", "vi-VN-x-central": region subtags upper case, scripts title case, the rest
// (and everything after a private-use "x") lower case.
std::wstring Bcp47(const std::string& language) {
  std::wstring tag;
  size_t start = 0;
  bool first = true, privateUse = false;
  while (start <= language.size()) {
    size_t end = language.find('-', start);
    if (end == std::string::npos) end = language.size();
    std::string part = language.substr(start, end - start);
    for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!first && !privateUse) {
      if (part.size() == 2) {
        for (auto& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (part.size() == 4) {
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      }
    }
    if (part == "x") privateUse = true;
    if (!first) tag += L'-';
    tag += to_hstring(part);
    first = false;
    start = end + 1;
  }
  return tag;
}

// Reads espeak-ng's voice list on the first call (callers meanwhile wait for it). Only the
// list is read here, from espeak-ng-data's files: nothing of espeak-ng starts in this process (its
// start-up makes a thread, and aborts the process when it cannot), and no text reaches it here.
const ListedVoices& Listed() {
  static const ListedVoices* listed = [] {
    auto* engine = new ListedVoices();  // never destroyed: read as long as the process lives
    espeak_ng_InitializePath(nullptr);  // espeak-ng-data where Debian installs it
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    for (size_t i = 0; voices && voices[i]; ++i) {
      const espeak_VOICE& voice = *voices[i];
      if (!voice.identifier || !voice.name || !voice.languages) continue;
      // `languages` is a list of (priority byte, text) ending with a priority of 0.
      std::vector<std::pair<int, std::string>> spoken;
      for (const char* entry = voice.languages; *entry; entry += 2 + std::strlen(entry + 1)) {
        std::string lower = entry + 1;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        spoken.emplace_back(static_cast<unsigned char>(*entry), lower);
      }
      if (spoken.empty()) continue;
      engine->voices.push_back({voice.identifier, to_hstring(std::string(voice.name)), Bcp47(spoken.front().second),
                                voice.gender == 2});
      engine->languages.push_back(std::move(spoken));
    }
    return static_cast<const ListedVoices*>(engine);
  }();
  return *listed;
}

std::string VoiceFor(const ListedVoices& engine, std::string tag) {
  for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string primary = tag.substr(0, tag.find('-'));
  int best = 1 << 30;
  std::string chosen;
  for (size_t v = 0; v < engine.voices.size(); ++v) {
    for (auto& [priority, language] : engine.languages[v]) {
      // The tag itself, then its primary language alone, then a sibling region of it.
      int score = language == tag ? 0 : language == primary ? 1000 : language.rfind(primary + "-", 0) == 0 ? 2000 : -1;
      if (score < 0) continue;
      if (score + priority < best) {
        best = score + priority;
        chosen = engine.voices[v].identifier;
      }
    }
  }
  return chosen;
}

// "es_MX.UTF-8" → "es-mx"; "" for the C and POSIX locales.
std::string EnvironmentLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string locale = value;
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") return "";
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
  }
  return "";
}

// ---- the worker, on the engine's thread ----

namespace sw = speechworker;

[[noreturn]] void ThrowStartFailure(int error) {
  const HRESULT code = error == ENOMEM ? kOutOfMemory : E_FAIL;
  throw hresult_error(code, L"The speech synthesizer could not be started: " + to_hstring(std::strerror(error)));
}

// The worker failed the engine: it ended, broke the protocol or went silent.
class WorkerFault : public hresult_error {
 public:
  using hresult_error::hresult_error;
};

// The worker ended (or broke the protocol) while it had a text.
class WorkerEnded : public WorkerFault {
 public:
  WorkerEnded() : WorkerFault(E_FAIL, L"The speech synthesizer ended while it was speaking.") {}
};

// The worker sent nothing within its bound: stopped or hung.
class WorkerUnanswered : public WorkerFault {
 public:
  WorkerUnanswered() : WorkerFault(E_FAIL, L"The speech synthesizer stopped answering.") {}
};

[[noreturn]] void ThrowEngineEnded() { throw WorkerEnded(); }

// Kills the worker (it may be dead already, hung or stopped) and reaps it.
void EndWorker() {
  if (TheWorker.pid > 0) {
    kill(TheWorker.pid, SIGKILL);
    while (waitpid(TheWorker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (TheWorker.socket >= 0) close(TheWorker.socket);
  TheWorker = {};
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.workerPid = 0;
  q.changed.notify_all();
}

std::chrono::milliseconds SilenceLimit() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  return q.silenceLimit;
}

Clock::time_point AnswerDeadline() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  return Clock::now() + q.answerLimit;
}

// Waits until the worker's socket is ready for `events`, or the text is cancelled (when
// `cancellable` is set). False once `deadline` passed with neither; without one, once the
// silence limit passed from now.
bool AwaitWorker(short events, const QueuedSpeech* cancellable, std::optional<Clock::time_point> deadline) {
  if (!deadline) deadline = Clock::now() + SilenceLimit();
  const int wake = TheQueue().wake;
  for (;;) {
    if (cancellable && cancellable->cancelled) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd fds[2] = {{TheWorker.socket, events, 0}, {wake, POLLIN, 0}};
    const bool woken = cancellable && wake >= 0;
    const int timeout = static_cast<int>(left.count()) + 1;  // rounded up: no spin before the deadline
    const int ready = poll(fds, woken ? 2 : 1, woken || !cancellable ? timeout : std::min(timeout, 10));
    if (ready < 0 && errno != EINTR) ThrowEngineEnded();
    if (woken && fds[1].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = read(wake, &count, sizeof count);
    }
    if (fds[0].revents) return true;
  }
}

// Sends all of `bytes` by `deadline` (without one, a worker that takes none of them within the
// silence limit is hung).
void SendToWorker(std::string_view bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    ssize_t sent = send(TheWorker.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!AwaitWorker(POLLOUT, nullptr, deadline)) throw WorkerUnanswered();
    } else {
      ThrowEngineEnded();
    }
  }
}

// The worker's frames as they arrive.
class WorkerReader {
 public:
  // The next whole frame: its kind and payload. The payload stays valid until the next call.
  // `cancellable`: returns 0 as soon as that text is cancelled, so the cancel can be sent.
  // `deadline`: the frame is due by then, else within the silence limit of each wait.
  char Next(std::string_view& payload, const QueuedSpeech* cancellable,
            std::optional<Clock::time_point> deadline = std::nullopt) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    for (;;) {
      if (buffer_.size() >= sw::kFrameHeaderBytes) {
        const uint32_t length = sw::ReadU32(buffer_.data() + 1);
        if (length > sw::kMostFrameBytes) ThrowEngineEnded();
        if (buffer_.size() - sw::kFrameHeaderBytes >= length) {
          payload = std::string_view(buffer_).substr(sw::kFrameHeaderBytes, length);
          consumed_ = sw::kFrameHeaderBytes + length;
          return buffer_[0];
        }
      }
      if (!AwaitWorker(POLLIN, cancelSeen_ ? nullptr : cancellable, deadline)) throw WorkerUnanswered();
      if (cancellable && cancellable->cancelled && !cancelSeen_) {
        cancelSeen_ = true;
        return 0;
      }
      char chunk[65536];
      const ssize_t got = recv(TheWorker.socket, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) ThrowEngineEnded();
      if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  std::string buffer_;
  size_t consumed_ = 0;
  bool cancelSeen_ = false;
};

// Starts the worker beside the running executable and waits for it to be ready.
void StartWorker() {
  {
    auto& q = TheQueue();
    std::lock_guard lock(q.mutex);
    if (q.failStarts) ThrowStartFailure(q.failStarts);
  }
  std::string program = ExecutablePath();
  program = program.substr(0, program.rfind('/') + 1) + sw::kWorkerFileName;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ThrowStartFailure(errno);
  // The worker may run ahead of this thread by its send buffer only (about 0.2 s of sound), so
  // a cancel that finds it blocked there stops it that close to where it was.
  const int sendBuffer = 8192;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  // The worker's end is moved above its place, so that placing it as fd 3 clears close-on-exec.
  const int childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  close(pair[1]);
  if (childEnd < 0) {
    const int error = errno;
    close(pair[0]);
    ThrowStartFailure(error);
  }
  posix_spawn_file_actions_t actions;
  InitChildFileActions(actions);  // its errors go where ours go
  posix_spawn_file_actions_adddup2(&actions, childEnd, sw::kWorkerSocket);
  posix_spawn_file_actions_addclosefrom_np(&actions, sw::kWorkerSocket + 1);
  posix_spawnattr_t attributes;
  InitChildAttributes(attributes);
  std::string parent = std::to_string(getpid());
  char* argv[] = {program.data(), parent.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(childEnd);
  if (spawned != 0) {
    close(pair[0]);
    ThrowStartFailure(spawned);
  }
  TheWorker.pid = pid;
  TheWorker.socket = pair[0];
  {
    auto& q = TheQueue();
    std::lock_guard lock(q.mutex);
    q.workerPid = pid;
  }
  try {
    WorkerReader reader;
    std::string_view payload;
    if (reader.Next(payload, nullptr) != 'R' || payload.size() != 4) ThrowEngineEnded();
    TheWorker.sampleRate = sw::ReadU32(payload.data());
    if (TheWorker.sampleRate == 0) throw hresult_error(E_FAIL, L"The speech synthesizer could not be started.");
  } catch (...) {
    EndWorker();  // it died at its start (espeak-ng could not make its thread, or no data)
    throw;
  }
}

// A worker that ended or wrote while it had no text is no longer one to hand a text to.
bool WorkerIdleAndWell() {
  if (TheWorker.pid <= 0) return false;
  pollfd fd{TheWorker.socket, POLLIN, 0};
  return poll(&fd, 1, 0) == 0;
}

// Hands the text to the worker and collects its sound until it ends the speech. The worker
// acknowledges the text by `takeBy` (else WorkerUnanswered, with `taken` still false); from then
// on it may keep silent up to the silence limit at a time; once the text is cancelled it has the
// answer limit to end the speech.
sw::SpeechEnd SpeakOnWorker(QueuedSpeech& speech, EngineSpeechOutcome& outcome, Clock::time_point takeBy,
                            bool& taken) {
  const double rate = speech.rate > 0 ? speech.rate : 1.0;
  std::string request;
  sw::AppendU32(request, static_cast<uint32_t>(std::lround(kNormalWordsPerMinute * std::min(rate, 100.0))));
  sw::AppendU32(request, static_cast<uint32_t>(speech.voice.size()));
  request += speech.voice;
  request += to_string(speech.text);
  speech.wav.assign(kWavHeaderBytes, 0);
  SendToWorker(sw::Frame('S', request), takeBy);
  WorkerReader reader;
  std::string_view payload;
  std::optional<Clock::time_point> dueBy = takeBy, endBy;  // the next frame's; the speech's end's
  sw::SpeechEnd end = sw::SpeechEnd::Failed;
  for (bool ended = false; !ended;) {
    const char kind = reader.Next(payload, &speech, dueBy);
    if (kind != 0 && (kind == 'K') == taken) ThrowEngineEnded();  // the acknowledgement comes first, once
    switch (kind) {
      case 0:  // cancelled: the worker stops at its next buffer of sound
        endBy = AnswerDeadline();
        dueBy = taken ? endBy : std::min(*dueBy, *endBy);
        SendToWorker(sw::Frame('C', {}), dueBy);
        break;
      case 'K':
        taken = true;
        dueBy = endBy;
        break;
      case 'V':
        outcome.voiceLanguages = std::string(payload);
        break;
      case 'A':
        // Sound made after a cancel is counted (what espeak-ng made of the text) and dropped.
        if (speech.cancelled) {
          speech.samples += payload.size() / 2;
        } else if (!AddSound(speech, payload) && speech.tooLong) {
          speech.cancelled = true;
        }
        break;
      case 'E':
        if (payload.size() != 1) ThrowEngineEnded();
        end = static_cast<sw::SpeechEnd>(payload[0]);
        ended = true;
        break;
      default:
        ThrowEngineEnded();
    }
  }
  return end;
}

// On the engine's thread: the worker speaks the text into its WAV file, unless a cancel ends it.
EngineSpeechOutcome SpeakQueued(QueuedSpeech& speech) {
  EngineSpeechOutcome outcome;
  if (speech.cancelled) {
    outcome.stopped = true;
    return outcome;
  }
  bool workerAnswered = false;
  try {
    sw::SpeechEnd end;
    for (int attempt = 0;; ++attempt) {
      // A worker that has just said it is ready has the silence limit to take the text; an idle
      // one, which may have been stopped or hung since, only the answer limit.
      const bool reused = WorkerIdleAndWell();
      if (!reused) {
        EndWorker();
        StartWorker();
      }
      const Clock::time_point takeBy = reused ? AnswerDeadline() : Clock::now() + SilenceLimit();
      bool taken = false;
      try {
        end = SpeakOnWorker(speech, outcome, takeBy, taken);
        break;
      } catch (const WorkerFault&) {
        // An idle worker found ended or not answering before it took the text costs no text: a
        // new one gets it, once. One that ended or went silent on the text fails it.
        if (taken || !reused || attempt > 0 || speech.cancelled) throw;
        EndWorker();
      }
    }
    workerAnswered = true;
    outcome.samples = speech.samples;
    if (speech.tooLong) {
      throw hresult_error(HRESULT_ERROR_ARITHMETIC_OVERFLOW, L"Arithmetic result exceeded 32 bits.");
    } else if (speech.cancelled) {
      outcome.stopped = true;
    } else if (end == sw::SpeechEnd::NoVoice) {
      throw hresult_error(E_FAIL, L"The voice is not installed.");
    } else if (end != sw::SpeechEnd::Done) {
      throw hresult_error(E_FAIL, L"The text could not be synthesized.");
    } else {
      if (speech.samples == 0) speech.wav.resize(kWavHeaderBytes + 2, 0);  // one sample of silence
      WriteWavHeader(speech.wav.data(), static_cast<uint32_t>(speech.wav.size() - kWavHeaderBytes), TheWorker.sampleRate);
      outcome.wav = std::move(speech.wav);
    }
  } catch (...) {
    // A worker that died, hung or broke the protocol is ended; the next text starts another.
    if (!workerAnswered) EndWorker();
    outcome.samples = speech.samples;
    if (speech.cancelled && !speech.tooLong && !workerAnswered) {
      outcome.stopped = true;  // a cancel ended it; the worker's fault on the way costs nothing more
    } else {
      outcome.error = std::current_exception();
    }
  }
  speech.wav = {};  // a stopped text's sound goes now, not when its last reference does
  return outcome;
}

// Waits until a text is queued. Meanwhile an idle worker's socket is watched: one that ends (or
// writes out of turn) is ended and reaped at once, not left a zombie until the next text.
void AwaitQueuedText(std::unique_lock<std::mutex>& lock) {
  auto& q = TheQueue();
  while (q.queue.empty()) {
    if (TheWorker.pid <= 0) {
      q.changed.wait(lock);
      continue;
    }
    pollfd fds[2] = {{TheWorker.socket, POLLIN, 0}, {q.wake, POLLIN, 0}};
    if (q.wake >= 0) {
      // A queued text writes `wake` after it is in the queue, so none is missed once unlocked.
      lock.unlock();
      const int ready = poll(fds, 2, -1);
      if (ready > 0 && fds[1].revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = read(q.wake, &count, sizeof count);
      }
      if (ready > 0 && fds[0].revents) EndWorker();
      lock.lock();
    } else {
      q.changed.wait_for(lock, std::chrono::milliseconds(100));
      if (poll(fds, 1, 0) > 0) {
        lock.unlock();
        EndWorker();
        lock.lock();
      }
    }
  }
}

void EngineLoop() {
  auto& q = TheQueue();
  for (;;) {
    std::shared_ptr<QueuedSpeech> speech;
    {
      std::unique_lock lock(q.mutex);
      AwaitQueuedText(lock);
      speech = std::move(q.queue.front());
      q.queue.pop_front();
      q.speaking = true;
    }
    EngineSpeechOutcome outcome = SpeakQueued(*speech);
    auto done = std::move(speech->done);
    try {
      done(std::move(outcome));
    } catch (...) {
    }
    done = nullptr;
    std::lock_guard lock(q.mutex);
    q.speaking = false;
    UpdateOutstandingLocked(q);
  }
}

// Starts the engine's thread unless it runs; the errno of a refused start, else 0. The thread
// counts as started only once it exists, so a refused start is tried again by the next text.
int StartEngineThreadLocked(EngineQueue& q) {
  if (q.threadStarted) return 0;
  if (q.failStarts) return q.failStarts;
  try {
    std::thread(EngineLoop).detach();
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  q.threadStarted = true;
  return 0;
}

}  // namespace

const std::vector<EngineVoice>& EngineVoices() { return Listed().voices; }

std::string EngineVoiceFor(std::wstring_view tag) {
  const ListedVoices& engine = Listed();
  if (tag.empty()) return "";
  return VoiceFor(engine, to_string(tag));
}

std::string EngineDefaultVoice() {
  const ListedVoices& engine = Listed();
  std::string chosen;
  if (std::string language = EnvironmentLanguage(); !language.empty()) chosen = VoiceFor(engine, language);
  if (chosen.empty()) chosen = VoiceFor(engine, "en");
  if (chosen.empty() && !engine.voices.empty()) chosen = engine.voices.front().identifier;
  return chosen;
}

std::shared_ptr<EngineSpeech> QueueSpeech(std::wstring text, std::string voiceIdentifier, double rate,
                                          std::function<void(EngineSpeechOutcome)> done) {
  auto speech = std::make_shared<QueuedSpeech>();
  speech->text = std::move(text);
  speech->voice = std::move(voiceIdentifier);
  speech->rate = rate;
  speech->done = std::move(done);
  auto& q = TheQueue();
  int refused;
  {
    std::lock_guard lock(q.mutex);
    refused = StartEngineThreadLocked(q);
    if (!refused) {
      q.queue.push_back(speech);
      UpdateOutstandingLocked(q);
      q.changed.notify_all();
      if (q.wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(q.wake, &one, sizeof one);
      }
    }
  }
  if (refused) {
    EngineSpeechOutcome outcome;
    try {
      ThrowStartFailure(refused);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    auto refusedDone = std::move(speech->done);
    refusedDone(std::move(outcome));
  }
  return speech;
}

std::vector<uint8_t> MonoWav(const std::vector<int16_t>& samples, uint32_t sampleRate) {
  const auto count = static_cast<uint32_t>(std::max<size_t>(samples.size(), 1));
  std::vector<uint8_t> wav(kWavHeaderBytes + 2 * size_t{count}, 0);
  WriteWavHeader(wav.data(), count * 2, sampleRate);
  for (size_t i = 0; i < samples.size(); ++i) PutU16(wav.data() + kWavHeaderBytes + 2 * i, static_cast<uint16_t>(samples[i]));
  return wav;
}

void HoldNextEngineSpeech() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.holdNext = true;
}

bool AwaitEngineSpeechHeld(std::chrono::milliseconds limit) {
  auto& q = TheQueue();
  std::unique_lock lock(q.mutex);
  return q.changed.wait_for(lock, limit, [&] { return q.held != nullptr; });
}

void ReleaseEngineSpeech() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.holdNext = false;
  q.held = nullptr;
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
}

void FailEngineStarts(int error) {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.failStarts = error;
}

pid_t EngineWorkerProcess() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  return q.workerPid;
}

bool AwaitNoEngineWorker(std::chrono::milliseconds limit) {
  auto& q = TheQueue();
  std::unique_lock lock(q.mutex);
  return q.changed.wait_for(lock, limit, [&] { return q.workerPid == 0; });
}

void SetEngineSilenceLimit(std::chrono::milliseconds limit) {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.silenceLimit = limit.count() > 0 ? limit : kWorkerSilenceLimit;
}

void SetEngineAnswerLimit(std::chrono::milliseconds limit) {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.answerLimit = limit.count() > 0 ? limit : kWorkerAnswerLimit;
}

}  // namespace plat::standin
