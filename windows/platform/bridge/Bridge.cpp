#include "platform/bridge/Bridge.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bridge/LineHandler.h"
#include "platform/testing/desktop.h"
#include "platform/testing/lifecycle.h"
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

// The lines read from standard input and not yet handled, split at LF (a last line without one
// counts too). Read with read(2) rather than std::cin, which is tied to std::cout and would
// flush the output, and wait for it, before every read.
class InputLines {
 public:
  // On the reading thread, until the input ends or fails.
  void ReadAll(int fd) {
    std::string partial;
    std::vector<char> block(64 * 1024);
    for (;;) {
      const ssize_t n = read(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::vector<std::string> complete;
      std::string_view data(block.data(), static_cast<size_t>(n));
      for (size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
        partial.append(data.substr(0, end));
        complete.push_back(std::exchange(partial, {}));
      }
      partial.append(data);
      Add(std::move(complete), false);
    }
    std::vector<std::string> last;
    if (!partial.empty()) last.push_back(std::move(partial));
    Add(std::move(last), true);
  }

  // The next line, waiting for one; nothing once the input has ended and every line was taken.
  std::optional<std::string> Next() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  void Add(std::vector<std::string> lines, bool ended) {
    {
      std::lock_guard lock(mutex_);
      for (auto& line : lines) lines_.push_back(std::move(line));
      ended_ = ended_ || ended;
    }
    arrived_.notify_one();
  }

  std::mutex mutex_;  // guards lines_ and ended_
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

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

  // On the main thread, once WinMain has returned. The instance has unloaded by then: what its
  // teardown settled has been written, and the calls it stopped answer at once.
  void Finish() { lines_.WaitForLastAnswers(std::chrono::seconds(5)); }

 private:
  std::shared_ptr<testing::ReactInstanceHandle> instance_;  // JavaScript thread
  bool reading_ = false;                                    // JavaScript thread
  LineHandler lines_{WriteLine};

  // Standard input is read on a thread that does nothing else, so it is read while answers
  // wait for the client to take them: a client that writes a long batch before it reads one
  // answer is not held up by its own unread answers. The lines are handled in order on this
  // thread, which writes the answers of sims and errors and may wait for the output.
  void ReadInput(std::shared_ptr<testing::ReactInstanceHandle> instance) {
    auto input = std::make_shared<InputLines>();
    std::thread([input] { input->ReadAll(STDIN_FILENO); }).detach();
    while (auto text = input->Next()) lines_.Handle(*instance, *text);
    // The session has begun to end: a copy started from now on waits for this one to end.
    testing::EndTakingActivations();
    // The input has ended: once the calls already made have answered (or after a bound, for a
    // call that waits on a person), Windows ends the session and the main window is destroyed.
    // A running download or a registration waiting for the process's age is not waited for: the
    // end of the session stops it. Nor is a pending "speak" of "LiveAudio": only "audio-quanta"
    // plays its audio, and no action comes any more; the teardown settles it. Each of them is
    // answered before the process ends (Finish).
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
