#include "platform/bridge/Bridge.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/testing/desktop.h"
#include "platform/testing/react.h"

namespace plat::bridge {

namespace {

std::mutex gOutputMutex;  // whole lines, never interleaved

void WriteLine(const JSValue& line) {
  std::string text = ToJson(line);
  std::lock_guard lock(gOutputMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

JSValue ErrorLine(const JSValue& id, std::string message) {
  return JSValueObject{{"id", id}, {"error", JSValue(std::move(message))}};
}

struct RegisteredSim {
  SimAction action;
  SimTiming timing;
};

std::map<std::string, RegisteredSim>& SimActions() {
  static auto* actions = new std::map<std::string, RegisteredSim>();
  return *actions;
}
std::mutex gSimMutex;

class Bridge : public testing::JavaScriptSide {
 public:
  // The JavaScript side acts once the app's component runs, as the bundle's code does.
  void Loaded(std::shared_ptr<testing::ReactInstanceHandle> instance) override { instance_ = std::move(instance); }
  void ComponentStarted(const std::string&) override {
    if (std::exchange(reading_, true)) return;
    std::thread([this, instance = instance_] { ReadInput(instance); }).detach();
  }
  void ComponentFailed(const std::string& message) override {
    std::fprintf(stderr, "Quorvel: the app's component did not start: %s\n", message.c_str());
    std::fflush(stderr);
    _exit(1);
  }

  void LoadFailed(const std::string& message) override {
    std::fprintf(stderr, "Quorvel: the React instance did not load: %s\n", message.c_str());
    std::fflush(stderr);
    _exit(1);
  }

  void Event(const std::string& name, const std::optional<JSValue>& payload) override {
    JSValueObject line{{"event", JSValue(name)}};
    if (payload) line["payload"] = *payload;
    WriteLine(JSValue(std::move(line)));
  }

  // On the JavaScript thread while the instance unloads.
  void Unloaded() override { std::lock_guard waitForAction(simMutex_); }

 private:
  static constexpr auto kAnswerGrace = std::chrono::seconds(30);

  // With `besideSpeech`, pending "speak" calls of "LiveAudio" are not waited for.
  void WaitForAnswers(bool besideSpeech = false) {
    std::unique_lock lock(outstandingMutex_);
    outstandingCv_.wait_for(lock, kAnswerGrace, [this, besideSpeech] {
      return outstanding_ - (besideSpeech ? outstandingSpeech_ : 0) == 0;
    });
  }

  void Started(bool speech = false) {
    std::lock_guard lock(outstandingMutex_);
    ++outstanding_;
    if (speech) ++outstandingSpeech_;
  }
  void Finished(bool speech = false) {
    {
      std::lock_guard lock(outstandingMutex_);
      --outstanding_;
      if (speech) --outstandingSpeech_;
    }
    outstandingCv_.notify_all();
  }

  std::shared_ptr<testing::ReactInstanceHandle> instance_;  // JavaScript thread
  bool reading_ = false;                                    // JavaScript thread
  std::mutex simMutex_;  // held while a sim action runs and answers
  std::mutex outstandingMutex_;
  std::condition_variable outstandingCv_;
  int outstanding_ = 0;        // calls and constant reads not yet answered
  int outstandingSpeech_ = 0;  // of those, "speak" calls of "LiveAudio"

  static HWND MainWindow(const testing::ReactInstanceHandle& instance) {
    auto id = ReactCoreInjection::GetTopLevelWindowId(instance.Context().Properties());
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
  }

  void ReadInput(std::shared_ptr<testing::ReactInstanceHandle> instance) {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      Handle(*instance, text);
    }
    // The input has ended: once the calls already made have answered (or after a bound, for a
    // call that waits on a person), Windows ends the session and the main window is destroyed.
    WaitForAnswers();
    testing::DestroyWindow(MainWindow(*instance));
  }

  void Handle(testing::ReactInstanceHandle& instance, const std::string& text) {
    JSValue request;
    try {
      request = ParseJson(text);
    } catch (const std::exception& e) {
      return WriteLine(ErrorLine(JSValue(), std::string("not JSON: ") + e.what()));
    }
    if (!request.TryGetObject()) return WriteLine(ErrorLine(JSValue(), "a request is one JSON object"));
    JSValue id = request["id"];

    if (auto* sim = request["sim"].TryGetString()) {
      RegisteredSim registered;
      {
        std::lock_guard lock(gSimMutex);
        auto it = SimActions().find(*sim);
        if (it != SimActions().end()) registered = it->second;
      }
      if (!registered.action) return WriteLine(ErrorLine(id, "unknown sim action: " + *sim));
      if (registered.timing != SimTiming::AtOnce) WaitForAnswers(registered.timing == SimTiming::WhileSpeaking);
      // Held until the answer is out, so an action that ends the session cannot end the process
      // before its answer is written (the unload waits for this).
      std::lock_guard acting(simMutex_);
      auto error = registered.action(request, MainWindow(instance));
      if (error) return WriteLine(ErrorLine(id, *error));
      return WriteLine(JSValueObject{{"id", id}, {"sim", JSValue("ok")}});
    }

    if (auto* module = request["constants"].TryGetString()) {
      Started();
      instance.Constants(*module, [this, id, name = *module](const std::optional<JSValue>& constants) {
        struct Answered {
          Bridge* bridge;
          ~Answered() { bridge->Finished(); }
        } answered{this};
        if (!constants) return WriteLine(ErrorLine(id, "unknown module: " + name));
        WriteLine(JSValueObject{{"id", id}, {"constants", *constants}});
      });
      return;
    }

    auto* module = request["module"].TryGetString();
    auto* method = request["method"].TryGetString();
    if (!module || !method) return WriteLine(ErrorLine(id, "a call needs \"module\" and \"method\""));
    JSValueArray args = request["args"].AsArray();
    // Answered once its audio has been mixed, which the audio actions drive.
    const bool speech = *module == "LiveAudio" && *method == "speak";
    Started(speech);
    instance.Call(*module, *method, std::move(args), [this, id, speech](const testing::CallOutcome& outcome) {
      using Kind = testing::CallOutcome::Kind;
      struct Answered {
        Bridge* bridge;
        bool speech;
        ~Answered() { bridge->Finished(speech); }
      } answered{this, speech};
      switch (outcome.kind) {
        case Kind::Resolved: return WriteLine(JSValueObject{{"id", id}, {"resolve", outcome.value}});
        case Kind::Rejected: return WriteLine(JSValueObject{{"id", id}, {"reject", outcome.value}});
        case Kind::NoResult: return;
        case Kind::UnknownModule: return WriteLine(ErrorLine(id, "unknown module: " + outcome.value.AsString()));
        case Kind::UnknownMethod: return WriteLine(ErrorLine(id, "unknown method: " + outcome.value.AsString()));
      }
    });
  }
};

}  // namespace

void AddSimAction(std::string name, SimAction action, SimTiming timing) {
  std::lock_guard lock(gSimMutex);
  SimActions()[std::move(name)] = {std::move(action), timing};
}

SimActionRegistrar::SimActionRegistrar(std::string name, SimAction action, SimTiming timing) {
  AddSimAction(std::move(name), std::move(action), timing);
}

void Install() { testing::SetJavaScriptSide(std::make_shared<Bridge>()); }

}  // namespace plat::bridge
