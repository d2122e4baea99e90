// The bridge's line handler on any lines, over a stand-in React instance loaded in-process with two
// probe modules, and the real "sim" actions acting on the simulated machine (which has no main
// window here). Checked for every line: the answers it gets (none for a blank line or a call of a
// method that answers nothing, else exactly one) each carry the line's "id" (null when the line is
// not a JSON object) beside one result member, and are one line of JSON that ParseJson reads back
// and ToJson prints the same. After the input a constants read, a call and a sim action still get
// their usual answers, so the handler goes on.
//
// Input: the lines of the bridge's standard input, split at LF as its reader splits them.
//
// Routes that would start machinery per input run against stubs: "serve-folder" (an HTTPS server
// thread that lives until the process exits) and "microphone-tone" (up to a minute of 48 kHz audio
// that stays queued in the simulated microphone until a graph hears it) answer ok without acting,
// and so does "release-deployments" (which waits up to 10 s for an operation to be held). A
// "serve-folder" whose folder is no folder that can be reached (a link loop, a path or name too
// long, nothing there) runs for real, as it refuses before any server starts.
// Views mounted by "mountView" are unmounted after each input.
//
// The working folder has been removed, as when the folder a session started in goes: a relative
// path (a "dialog" answer, a served folder) has nothing to start from. A link loop is at
// /proc/self/cwd/../loop, which the seeds name.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/bridge/LineHandler.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/react.h"
#include "platform/standin/desktop.h"
#include "platform/testing/async.h"
#include "platform/testing/fabric.h"
#include "platform/testing/react.h"
#include "platform/text.h"
#include "platform/win32.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// "Probe" and a "LiveAudio" whose "speak" answers at once (the handler counts those apart).
// "notify" answers nothing; "twice" settles its promise twice, as a module whose failure path
// runs after it resolved would.
struct ProbeProvider : IReactPackageProvider {
  void CreatePackage(IReactPackageBuilder& builder) override {
    builder.AddTurboModule(L"Probe", [](IReactModuleBuilder& module) -> std::shared_ptr<void> {
      module.AddConstantProvider([](IJSValueWriter& writer) {
        writer.WritePropertyName("name");
        writer.WriteString(std::string_view("Probe"));
      });
      module.AddMethod(L"echo", MethodReturnType::Promise,
                       [](const JSValueArray& args, const MethodResultCallback& resolve, const MethodResultCallback&) {
                         resolve(JSValue(JSValueArray{args.empty() ? JSValue() : args[0]}));
                       });
      module.AddMethod(L"refuse", MethodReturnType::Promise,
                       [](const JSValueArray& args, const MethodResultCallback&, const MethodResultCallback& reject) {
                         reject(JSValue(JSValueArray{JSValue(JSValueObject{
                             {"code", JSValue("EUNSPECIFIED")}, {"message", JSValue(args.empty() ? "" : args[0].AsString())},
                             {"userInfo", JSValue()}})}));
                       });
      module.AddMethod(L"twice", MethodReturnType::Promise,
                       [](const JSValueArray& args, const MethodResultCallback& resolve,
                          const MethodResultCallback& reject) {
                         resolve(JSValue(JSValueArray{JSValue(args.size())}));
                         reject(JSValue(JSValueArray{JSValue(JSValueObject{{"message", JSValue("late")}})}));
                       });
      module.AddMethod(L"notify", MethodReturnType::Void,
                       [](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback&) {});
      module.AddMethod(L"callback", MethodReturnType::Callback,
                       [](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback&) {});
      return std::make_shared<int>(0);
    });
    builder.AddTurboModule(L"LiveAudio", [](IReactModuleBuilder& module) -> std::shared_ptr<void> {
      module.AddMethod(L"speak", MethodReturnType::Promise,
                       [](const JSValueArray&, const MethodResultCallback& resolve, const MethodResultCallback&) {
                         resolve(JSValue(JSValueArray{JSValue(true)}));
                       });
      return std::make_shared<int>(0);
    });
  }
};

// Calls of these answer nothing.
bool AnswersNothing(const std::string& module, const std::string& method) {
  return module == "Probe" && (method == "notify" || method == "callback");
}

struct Side : pt::JavaScriptSide {
  std::shared_ptr<pt::ReactInstanceHandle> instance;
  void Loaded(std::shared_ptr<pt::ReactInstanceHandle> loaded) override { instance = std::move(loaded); }
  void LoadFailed(const std::string& message) override { Fail("the probe instance did not load", message); }
  void Event(const std::string&, const std::optional<JSValue>&) override {}
  void Unloaded() override {}
};

std::mutex gAnswersMutex;
std::vector<std::string> gAnswers;  // since the last Take
std::set<int32_t> gMountedTags;     // by "mountView" during this input

std::vector<std::string> TakeAnswers() {
  std::lock_guard lock(gAnswersMutex);
  return std::exchange(gAnswers, {});
}

bridge::SimActions FuzzSims() {
  auto sims = bridge::RegisteredSimActions();
  auto stub = [](const JSValue&, HWND) -> std::optional<std::string> { return std::nullopt; };
  for (const char* heavy : {"serve-folder", "microphone-tone", "release-deployments"}) {
    if (!sims.count(heavy)) Fail("no such sim action to stub", heavy);
    auto& action = sims[heavy].action;
    if (std::string_view(heavy) == "serve-folder") {
      action = [real = action, stub](const JSValue& request, HWND window) {
        std::error_code unreachable;
        const std::string* folder = request["folder"].TryGetString();
        if (folder && !std::filesystem::is_directory(*folder, unreachable)) return real(request, window);
        return stub(request, window);
      };
    } else {
      action = stub;
    }
  }
  if (!sims.count("mountView")) Fail("no such sim action to wrap", "mountView");
  auto& mount = sims["mountView"].action;
  mount = [real = mount](const JSValue& request, HWND window) {
    auto error = real(request, window);
    if (!error) gMountedTags.insert(request["tag"].AsInt32());
    return error;
  };
  return sims;
}

// Loaded once, on the fuzzing thread, which becomes the instance's UI thread.
struct World {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  ReactNativeHost host;
  std::shared_ptr<Side> side = std::make_shared<Side>();
  bridge::LineHandler handler{[](std::string_view line) {
                                std::lock_guard lock(gAnswersMutex);
                                gAnswers.emplace_back(line);
                              },
                              FuzzSims()};

  World() {
    pt::SetJavaScriptSide(side);
    pt::LoadTestInstance(host, {std::make_shared<ProbeProvider>()});  // never reloaded: its bundle goes now
    if (!side->instance) Fail("the probe instance did not load");
    RemoveTheWorkingFolder();
  }

  // The working folder becomes one that is gone, beside a link loop ("loop" names itself); the
  // folder that holds them goes as the fuzzer exits.
  static void RemoveTheWorkingFolder() {
    static char made[] = "/tmp/quorvel-fuzz-bridge-XXXXXX";
    if (!mkdtemp(made)) Fail("no folder for the working folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    const std::filesystem::path root = made;
    std::error_code error;
    std::filesystem::create_symlink("loop", root / "loop", error);
    std::filesystem::create_directory(root / "working", error);
    std::filesystem::current_path(root / "working", error);
    std::filesystem::remove(root / "working", error);
    if (error) Fail("the working folder could not be removed", error.message());
  }
};

World& TheWorld() {
  static auto* world = new World();  // never destroyed: its threads outlive the fuzzing loop
  return *world;
}

// How many answers a line gets, and the id they carry, read independently of the handler.
struct Expected {
  int answers = 1;
  JSValue id;
};

Expected ExpectedFor(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {0, JSValue()};
  JSValue request;
  try {
    request = ParseJson(line);
  } catch (const std::invalid_argument&) {
    return {};
  }
  if (!request.TryGetObject()) return {};
  // The id as an answer's JSON can hold it: an infinite one (1e999) is null there.
  Expected expected{1, ParseJson(ToJson(request["id"]))};
  auto* module = request["module"].TryGetString();
  auto* method = request["method"].TryGetString();
  if (!request["sim"].TryGetString() && !request["constants"].TryGetString() && module && method &&
      AnswersNothing(*module, *method))
    expected.answers = 0;
  return expected;
}

void CheckAnswers(std::string_view line, const std::vector<std::string>& answers) {
  const Expected expected = ExpectedFor(line);
  std::string all;
  for (auto& answer : answers) all += answer + "\n";
  const std::string shown = "line: " + std::string(line) + "\nanswers:\n" + all;
  if (static_cast<int>(answers.size()) != expected.answers) Fail("the line got another number of answers", shown);
  for (auto& answer : answers) {
    if (answer.find_first_of("\r\n") != std::string::npos) Fail("an answer is more than one line", shown);
    JSValue read;
    try {
      read = ParseJson(answer);
    } catch (const std::invalid_argument& e) {
      Fail("an answer does not read back", shown + e.what());
    }
    if (ToJson(read) != answer) Fail("an answer reads back as another value", shown);
    const auto* object = read.TryGetObject();
    if (!object || object->size() != 2 || !object->count("id")) Fail("an answer is not an id and one result", shown);
    if (!(read["id"] == expected.id)) Fail("an answer carries another id", shown);
    const auto result = std::find_if(object->begin(), object->end(), [](auto& member) { return member.first != "id"; });
    const std::string& kind = result->first;
    if (kind == "error" ? !result->second.TryGetString()
        : kind == "sim" ? !(result->second == JSValue("ok"))
                        : kind != "resolve" && kind != "reject" && kind != "constants")
      Fail("an answer holds no result the protocol knows", shown);
  }
}

void HandleAndCheck(World& world, std::string_view line) {
  world.handler.Handle(*world.side->instance, line);
  pt::RunUntilIdle();
  CheckAnswers(line, TakeAnswers());
}

void ExpectAnswer(World& world, std::string_view line, std::string_view answer) {
  world.handler.Handle(*world.side->instance, line);
  pt::RunUntilIdle();
  auto answers = TakeAnswers();
  if (answers.size() != 1 || answers[0] != answer)
    Fail("the handler no longer answers a known request as before", std::string(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    HandleAndCheck(world, input.substr(start, end - start));
    start = end + 1;
  }
  ExpectAnswer(world, R"({"constants":"Probe","id":-1})", R"({"constants":{"name":"Probe"},"id":-1})");
  ExpectAnswer(world, R"({"id":-2,"module":"Probe","method":"echo","args":[7]})", R"({"id":-2,"resolve":7})");
  ExpectAnswer(world, R"({"id":-3,"sim":"key","key":"ctrl","down":false})", R"({"id":-3,"sim":"ok"})");
  for (int32_t tag : std::exchange(gMountedTags, {})) {
    try {
      pt::UnmountView(tag);
    } catch (const std::exception&) {  // unmounted by the input itself
    }
  }
  return 0;
}
