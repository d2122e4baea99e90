#include "platform/bridge/LineHandler.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace plat::bridge {

namespace {

// The actions the <Area>Sim.cpp files register during static initialisation.
std::mutex gSimMutex;
SimActions& Registry() {
  static auto* actions = new SimActions();
  return *actions;
}

constexpr auto kAnswerGrace = std::chrono::seconds(30);

JSValue ErrorLine(const JSValue& id, std::string message) {
  return JSValueObject{{"id", id}, {"error", JSValue(std::move(message))}};
}

}  // namespace

void AddSimAction(std::string name, SimAction action, SimTiming timing) {
  std::lock_guard lock(gSimMutex);
  Registry()[std::move(name)] = {std::move(action), timing};
}

SimActionRegistrar::SimActionRegistrar(std::string name, SimAction action, SimTiming timing) {
  AddSimAction(std::move(name), std::move(action), timing);
}

SimActions RegisteredSimActions() {
  std::lock_guard lock(gSimMutex);
  return Registry();
}

HWND MainWindow(const testing::ReactInstanceHandle& instance) {
  auto id = ReactCoreInjection::GetTopLevelWindowId(instance.Context().Properties());
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
}

LineHandler::LineHandler(Output output, SimActions sims) : output_(std::move(output)), sims_(std::move(sims)) {}

void LineHandler::Answer(const JSValue& line) { output_(ToJson(line)); }

void LineHandler::WaitForAnswers(bool besideSpeech, bool besideSessionLong) {
  std::unique_lock lock(outstandingMutex_);
  outstandingCv_.wait_for(lock, kAnswerGrace, [this, besideSpeech, besideSessionLong] {
    return outstanding_ - (besideSpeech ? outstandingSpeech_ : 0) - (besideSessionLong ? outstandingSessionLong_ : 0) == 0;
  });
}

void LineHandler::WaitForLastAnswers(std::chrono::milliseconds bound) {
  std::unique_lock lock(outstandingMutex_);
  outstandingCv_.wait_for(lock, bound, [this] { return outstanding_ == 0; });
}

void LineHandler::WaitForAction() { std::lock_guard waitForAction(actionMutex_); }

void LineHandler::Started(CallKind kind) {
  std::lock_guard lock(outstandingMutex_);
  ++outstanding_;
  if (kind == CallKind::Speech) ++outstandingSpeech_;
  if (kind == CallKind::SessionLong) ++outstandingSessionLong_;
}

void LineHandler::Finished(CallKind kind) {
  {
    std::lock_guard lock(outstandingMutex_);
    --outstanding_;
    if (kind == CallKind::Speech) --outstandingSpeech_;
    if (kind == CallKind::SessionLong) --outstandingSessionLong_;
  }
  outstandingCv_.notify_all();
}

void LineHandler::Handle(testing::ReactInstanceHandle& instance, std::string_view text) {
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
  JSValue request;
  try {
    request = ParseJson(text);
  } catch (const std::exception& e) {
    return Answer(ErrorLine(JSValue(), std::string("not JSON: ") + e.what()));
  }
  if (!request.TryGetObject()) return Answer(ErrorLine(JSValue(), "a request is one JSON object"));
  // What carrying the line out throws (a file-system call of a sim action that fails, memory)
  // is the line's answer: the session and every answer still pending go on.
  try {
    Route(instance, request);
  } catch (const std::exception& e) {
    Answer(ErrorLine(request["id"], e.what()));
  } catch (...) {
    Answer(ErrorLine(request["id"], "the line could not be carried out"));
  }
}

void LineHandler::Route(testing::ReactInstanceHandle& instance, const JSValue& request) {
  JSValue id = request["id"];

  if (auto* sim = request["sim"].TryGetString()) {
    auto registered = sims_.find(*sim);
    if (registered == sims_.end() || !registered->second.action)
      return Answer(ErrorLine(id, "unknown sim action: " + *sim));
    const SimTiming timing = registered->second.timing;
    if (timing != SimTiming::AtOnce) WaitForAnswers(timing == SimTiming::WhileSpeaking);
    // Held until the answer is out, so an action that ends the session cannot end the process
    // before its answer is written (the unload waits for this).
    std::lock_guard acting(actionMutex_);
    auto error = registered->second.action(request, MainWindow(instance));
    if (error) return Answer(ErrorLine(id, *error));
    return Answer(JSValueObject{{"id", id}, {"sim", JSValue("ok")}});
  }

  if (auto* module = request["constants"].TryGetString()) {
    Started(CallKind::Plain);
    try {
      instance.Constants(*module, [this, id, name = *module](const std::optional<JSValue>& constants) {
        struct Answered {
          LineHandler* handler;
          ~Answered() { handler->Finished(CallKind::Plain); }
        } answered{this};
        if (!constants) return Answer(ErrorLine(id, "unknown module: " + name));
        Answer(JSValueObject{{"id", id}, {"constants", *constants}});
      });
    } catch (...) {
      Finished(CallKind::Plain);  // never sent: nothing will answer it
      throw;
    }
    return;
  }

  auto* module = request["module"].TryGetString();
  auto* method = request["method"].TryGetString();
  if (!module || !method) return Answer(ErrorLine(id, "a call needs \"module\" and \"method\""));
  JSValueArray args = request["args"].AsArray();
  // "speak" is answered once its audio has been mixed, which the audio actions drive; a download
  // takes what the server takes, and a registration waits for the process's age, until the
  // session's end stops them.
  CallKind kind = CallKind::Plain;
  if (*module == "LiveAudio" && *method == "speak") kind = CallKind::Speech;
  if (*module == "AppUpdater" && (*method == "download" || *method == "registerStagedPackage"))
    kind = CallKind::SessionLong;
  Started(kind);
  struct NotSent {
    LineHandler* handler;
    CallKind kind;
    bool sent = false;
    ~NotSent() {
      if (!sent) handler->Finished(kind);  // nothing will answer it
    }
  } notSent{this, kind};
  auto settled = std::make_shared<std::atomic<bool>>(false);
  instance.Call(*module, *method, std::move(args), [this, id, kind, settled](const testing::CallOutcome& outcome) {
    // A promise settles once: what a module sends after its first result is dropped, as
    // JavaScript drops it.
    if (settled->exchange(true)) return;
    using Kind = testing::CallOutcome::Kind;
    struct Answered {
      LineHandler* handler;
      CallKind kind;
      ~Answered() { handler->Finished(kind); }
    } answered{this, kind};
    switch (outcome.kind) {
      case Kind::Resolved: return Answer(JSValueObject{{"id", id}, {"resolve", outcome.value}});
      case Kind::Rejected: return Answer(JSValueObject{{"id", id}, {"reject", outcome.value}});
      case Kind::NoResult: return;
      case Kind::UnknownModule: return Answer(ErrorLine(id, "unknown module: " + outcome.value.AsString()));
      case Kind::UnknownMethod: return Answer(ErrorLine(id, "unknown method: " + outcome.value.AsString()));
    }
  });
  notSent.sent = true;
}

}  // namespace plat::bridge
