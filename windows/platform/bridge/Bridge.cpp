#include "platform/bridge/Bridge.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/bridge/LineHandler.h"
#include "platform/testing/desktop.h"
#include "platform/testing/react.h"

namespace plat::bridge {

namespace {

std::mutex gOutputMutex;  // whole lines, never interleaved

void WriteLine(std::string_view text) {
  std::lock_guard lock(gOutputMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
    WriteLine(ToJson(JSValue(std::move(line))));
  }

  // On the JavaScript thread while the instance unloads.
  void Unloaded() override { lines_.WaitForAction(); }

  // On the main thread, once WinMain has returned. The instance has unloaded by then, which
  // stopped the calls left: they answer at once.
  void Finish() { lines_.WaitForSessionLongAnswers(std::chrono::seconds(5)); }

 private:
  std::shared_ptr<testing::ReactInstanceHandle> instance_;  // JavaScript thread
  bool reading_ = false;                                    // JavaScript thread
  LineHandler lines_{WriteLine};

  void ReadInput(std::shared_ptr<testing::ReactInstanceHandle> instance) {
    std::string text;
    while (std::getline(std::cin, text)) lines_.Handle(*instance, text);
    // The input has ended: once the calls already made have answered (or after a bound, for a
    // call that waits on a person), Windows ends the session and the main window is destroyed.
    // A running download is not waited for: the end of the session stops it. Nor is a pending
    // "speak" of "LiveAudio": only "audio-quanta" plays its audio, and no action comes any more.
    lines_.WaitForAnswers(true, true);
    testing::DestroyWindow(MainWindow(*instance));
  }
};

// Set once by Install, before WinMain; the JavaScript side's slot owns it until the process ends.
Bridge* gBridge = nullptr;

}  // namespace

void Install() {
  auto bridge = std::make_shared<Bridge>();
  gBridge = bridge.get();
  testing::SetJavaScriptSide(std::move(bridge));
}

void Finish() {
  if (gBridge) gBridge->Finish();
}

}  // namespace plat::bridge
