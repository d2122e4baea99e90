/*
 * Runs lines through a LineHandler in the process, against a test instance that carries a "Probe"
 * module, and checks the JSON lines each one is answered with. The fixture acts as the JavaScript
 * side, loads the instance in SetUp and gives it to two handlers: one with the fixture's own sim
 * actions and one with the actions the bridge registers. Both write into one shared `answers_`.
 * Each check hands a line to Handle, runs pending work until idle so that call results arrive, and
 * then takes whatever answers were collected.
 */
#include "platform/bridge/LineHandler.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/react.h"
#include "platform/standin/desktop.h"
#include "platform/testing/async.h"
#include "platform/testing/react.h"
#include "platform/text.h"
#include "platform/win32.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// "Probe": "echo" resolves with its first argument, "notify" answers nothing, "refuse" only
// rejects, "throw" throws what a file-system call that fails throws, "twice" resolves and then
// rejects, as a module whose failure path runs after it resolved would.
struct ProbeProvider : IReactPackageProvider {
  void CreatePackage(IReactPackageBuilder& builder) override {
    builder.AddTurboModule(L"Probe", [](IReactModuleBuilder& module) -> std::shared_ptr<void> {
      // The constants read of "Probe" is answered with exactly this object, {"name":"Probe"}.
      module.AddConstantProvider([](IJSValueWriter& writer) {
        writer.WritePropertyName("name");
        writer.WriteString(std::string_view("Probe"));
      });
      module.AddMethod(L"echo", MethodReturnType::Promise,
                       [](const JSValueArray& args, const MethodResultCallback& resolve, const MethodResultCallback&) {
                         // The value is wrapped in a one-element array, and the answer shows only
                         // that element: {"a":[1,2.5]} comes back as "resolve":{"a":[1,2.5]}. With
                         // no arguments the element is null.
                         resolve(JSValue(JSValueArray{args.empty() ? JSValue() : args[0]}));
                       });
      module.AddMethod(L"notify", MethodReturnType::Void,
                       [](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback&) {});
      module.AddMethod(L"refuse", MethodReturnType::Promise,
                       [](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback& reject) {
                         // Answered as "reject":{"message":"no"}, the first element of the array.
                         reject(JSValue(JSValueArray{JSValue(JSValueObject{{"message", JSValue("no")}})}));
                       });
      module.AddMethod(L"throw", MethodReturnType::Promise,
                       [](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback&) {
                         // The answer expected for this exception is a reject with code
                         // "EUNSPECIFIED" and the exception's message, not an error line.
                         throw std::filesystem::filesystem_error(
                             "status", "/loop/a", std::make_error_code(std::errc::too_many_symbolic_link_levels));
                       });
      module.AddMethod(L"twice", MethodReturnType::Promise,
                       [](const JSValueArray&, const MethodResultCallback& resolve, const MethodResultCallback& reject) {
                         // Only this result reaches the answer; the reject that follows is dropped
                         // by the `settled` flag in Route.
                         resolve(JSValue(JSValueArray{JSValue(1)}));
                         reject(JSValue(JSValueArray{JSValue(JSValueObject{{"message", JSValue("late")}})}));
                       });
      return std::make_shared<int>(0);
    });
  }
};

// Output can run on the reader's thread and the JavaScript thread at once, so every access to
// `lines` takes `mutex`.
struct Answers {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Swaps the lines out under the lock, so each call returns only what arrived since the previous
  // call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// An instance with the probe module, loaded on the test's thread, and a handler writing into
// `answers`, with two sim actions of its own.
class LineHandlerTest : public ::testing::Test, public pt::JavaScriptSide {
 protected:
  void SetUp() override {
    // The no-op deleter stops the shared_ptr from deleting the fixture, which gtest owns; TearDown
    // clears it again.
    pt::SetJavaScriptSide(std::shared_ptr<pt::JavaScriptSide>(this, [](auto*) {}));
    // Loaded or LoadFailed fills in `instance_` or `loadError_` before this returns, and the
    // assertion then checks which of the two happened.
    pt::LoadTestInstance(host_, {std::make_shared<ProbeProvider>()});  // never reloaded: its bundle goes now
    ASSERT_TRUE(instance_) << loadError_;
  }
  void TearDown() override {
    // The instance is unloaded and its work drained before the JavaScript side is cleared, and the
    // queue shuts down last.
    host_.UnloadInstance();
    pt::RunUntilIdle();
    pt::SetJavaScriptSide(nullptr);
    controller_.ShutdownQueue();
  }

  void Loaded(std::shared_ptr<pt::ReactInstanceHandle> instance) override { instance_ = std::move(instance); }
  void LoadFailed(const std::string& message) override { loadError_ = message; }
  void Event(const std::string&, const std::optional<JSValue>&) override {}
  void Unloaded() override {}

  // The answers the line got once the instance has done its work: with the fixture's own sim
  // actions, or with the bridge's.
  std::vector<std::string> Answer(std::string_view line) { return AnswerBy(handler_, line); }
  // This handler takes the default RegisteredSimActions, so it sees the actions that the
  // <Area>Sim.cpp registrars add, such as "serve-folder" and "dialog".
  std::vector<std::string> AnswerWithBridgeSims(std::string_view line) { return AnswerBy(bridgeSims_, line); }

 private:
  // Declared first, so it is constructed before `host_` and destroyed after it.
  DispatcherQueueController controller_ = DispatcherQueueController::CreateOnCurrentThread();
  ReactNativeHost host_;
  std::shared_ptr<pt::ReactInstanceHandle> instance_;
  std::string loadError_;
  Answers answers_;
  // Gets only TestSims, so sim names such as "serve-folder" are unknown to this handler.
  bridge::LineHandler handler_{[this](std::string_view line) {
                                 std::lock_guard lock(answers_.mutex);
                                 answers_.lines.emplace_back(line);
                               },
                               TestSims()};
  bridge::LineHandler bridgeSims_{[this](std::string_view line) {
                                    std::lock_guard lock(answers_.mutex);
                                    answers_.lines.emplace_back(line);
                                  }};

  // Handle answers sims and errors at once, while call results come later, once the instance runs;
  // RunUntilIdle lets them land before Take.
  std::vector<std::string> AnswerBy(bridge::LineHandler& handler, std::string_view line) {
    handler.Handle(*instance_, line);
    pt::RunUntilIdle();
    return answers_.Take();
  }
  static bridge::SimActions TestSims();
};

bridge::SimActions LineHandlerTest::TestSims() {
  bridge::SimActions sims;
  sims["ok"] = {[](const JSValue&, HWND) -> std::optional<std::string> { return std::nullopt; }};
  sims["refuse"] = {[](const JSValue& request, HWND) -> std::optional<std::string> {
    // `request["what"]` feeds the message, so {"what":"x"} is answered with "refused x".
    return "refused " + request["what"].AsString();
  }};
  sims["throw"] = {[](const JSValue&, HWND) -> std::optional<std::string> {
    // Not caught by the action: Handle turns what() into the line's error, with the line's id.
    throw std::filesystem::filesystem_error("status", "/loop/a",
                                            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }};
  return sims;
}

}  // namespace

// Every row runs on the same instance and handler, so a row that throws also checks that the rows
// after it are still answered.
TEST_F(LineHandlerTest, EveryLineGetsAtMostOneAnswerCarryingItsId) {
  struct Case {
    const char* line;
    std::vector<std::string> answers;
  } cases[] = {
      {"", {}},
      {" \t\r", {}},
      {R"({"id":1,"module":"Probe","method":"echo","args":[{"a":[1,2.5]}]})", {R"({"id":1,"resolve":{"a":[1,2.5]}})"}},
      {R"({"id":"n","module":"Probe","method":"notify"})", {}},
      // A promise settles once.
      {R"({"id":2,"module":"Probe","method":"twice"})", {R"({"id":2,"resolve":1})"}},
      {R"({"id":"r","module":"Probe","method":"refuse"})", {R"({"id":"r","reject":{"message":"no"}})"}},
      {R"({"id":3,"module":"Nope","method":"x"})", {R"({"error":"unknown module: Nope","id":3})"}},
      {R"({"id":4,"module":"Probe","method":"x"})", {R"({"error":"unknown method: x","id":4})"}},
      {R"({"id":[5],"module":"Probe"})", {R"({"error":"a call needs \"module\" and \"method\"","id":[5]})"}},
      {R"({"id":6,"constants":"Probe"})", {R"({"constants":{"name":"Probe"},"id":6})"}},
      {R"({"id":7,"constants":"Nope"})", {R"({"error":"unknown module: Nope","id":7})"}},
      {R"({"id":8,"sim":"ok"})", {R"({"id":8,"sim":"ok"})"}},
      {R"({"id":9,"sim":"refuse","what":"x"})", {R"({"error":"refused x","id":9})"}},
      {R"({"id":10,"sim":"nope"})", {R"({"error":"unknown sim action: nope","id":10})"}},
      // What carrying a line out throws is its answer, on the reader's thread or the JavaScript
      // thread, and the next line is answered as before.
      {R"({"id":12,"sim":"throw"})",
       {R"({"error":"filesystem error: status: Too many levels of symbolic links [/loop/a]","id":12})"}},
      {R"({"id":13,"module":"Probe","method":"throw"})",
       {R"({"id":13,"reject":{"code":"EUNSPECIFIED","message":"filesystem error: status: Too many levels of symbolic links [/loop/a]","userInfo":null}})"}},
      {R"({"id":14,"sim":"ok"})", {R"({"id":14,"sim":"ok"})"}},
      {R"({"sim":"ok"})", {R"({"id":null,"sim":"ok"})"}},
      // Numbers beyond a double are read as JavaScript reads them (an infinity, a zero of the
      // literal's sign); an infinity goes back as null, as JSON.stringify writes it.
      {R"({"id":15,"module":"Probe","method":"echo","args":[[1e999,-1e999,1e-400,-1e-400]]})",
       {R"({"id":15,"resolve":[null,null,0.0,-0.0]})"}},
      {R"({"id":16,"module":"Nope","method":"x","args":[-1e999]})", {R"({"error":"unknown module: Nope","id":16})"}},
      {R"({"id":1e999,"sim":"ok"})", {R"({"id":null,"sim":"ok"})"}},
      {R"([1])", {R"({"error":"a request is one JSON object","id":null})"}},
      {"{\"id\":11,\"module\":\"\xff\"}", {R"({"error":"not JSON: invalid JSON: text is not UTF-8","id":null})"}},
  };
  // SCOPED_TRACE puts the request line into every failure the row reports.
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Answer(c.line), c.answers);
  }
}

// The bridge's own sim actions whose file-system arguments cannot be used: each answers why, and
// the session goes on.
TEST_F(LineHandlerTest, ASimWhoseFileSystemCallFailsAnswersWhy) {
  // mkdtemp replaces the XXXXXX in `made` and returns that same buffer, which names the new
  // folder.
  char made[] = "/tmp/quorvel-sim-paths-XXXXXX";
  const std::filesystem::path root = mkdtemp(made);
  // a points to b and b points to a, so resolving a fails with "Too many levels of symbolic
  // links".
  std::filesystem::create_symlink("b", root / "a");
  std::filesystem::create_symlink("a", root / "b");
  const std::string loop = (root / "a").string();
  // The whole path of 5000 characters and the single name of 300 characters are each expected to
  // fail with "File name too long".
  const std::string longPath = "/tmp/" + std::string(5000, 'a');
  const std::string longName = "/tmp/" + std::string(300, 'b');
  // The working folder goes, as when the folder the session started in is removed.
  const std::filesystem::path gone = root / "working";
  std::filesystem::create_directory(gone);
  // The folder is entered and then removed, so a relative path has no working folder to resolve
  // against: row 5 expects "the working folder cannot be read".
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);

  // The %s and %d are filled in by `refused` through snprintf; the 256 bytes hold the reasons used
  // here.
  const std::string unreachable = R"js({"error":"\"folder\" must be a folder that can be reached (%s)","id":%d})js";
  auto serve = [](const std::string& folder, int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"sim":"serve-folder","folder":")" + folder + R"(","port":47001})";
  };
  auto refused = [&](const char* why, int id) {
    char text[256];
    std::snprintf(text, sizeof text, unreachable.c_str(), why, id);
    return std::string(text);
  };
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {serve(loop, 1), refused("Too many levels of symbolic links", 1)},
      {serve(longPath, 2), refused("File name too long", 2)},
      {serve(longName, 3), refused("File name too long", 3)},
      {serve("build/served", 4), R"({"error":"\"folder\" must be a folder","id":4})"},
      {R"({"id":5,"sim":"dialog","answer":"path","path":"build/cierre.pdf"})",
       R"js({"error":"\"path\" must be a Windows path or an absolute one: the working folder cannot be read (No such file or directory)","id":5})js"},
      {R"({"id":6,"sim":"dialog","answer":"path","path":")" + (root / "cierre.pdf").string() + R"("})",
       R"({"id":6,"sim":"ok"})"},
      {R"({"id":7,"sim":"dialog","answer":"path","path":"Z:\\tmp\\cierre.pdf"})", R"({"id":7,"sim":"ok"})"},
  };
  for (auto& c : cases) {
    // Only the first 120 characters are traced, because row 2 carries a 5000-character path.
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_EQ(AnswerWithBridgeSims(c.line), std::vector<std::string>{c.answer});
  }
  // The working folder is moved back to "/" so that the tests after this one have one that can be
  // read.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(root);
}
