// "sim" actions on file dialogs: what the user answers in the open or save dialog.
#include <filesystem>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/testing/pickers.h"

namespace plat::bridge {
namespace {

// A Windows path ("Z:\a\b.pdf") stays as given; a Linux path is made absolute from the working
// folder.
testing::DialogAnswer ChooseAnswer(const std::string& path) {
  bool windowsForm = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (windowsForm) return testing::DialogAnswer::ChooseWindowsPath(to_hstring(path));
  return testing::DialogAnswer::Choose(std::filesystem::path(path));
}

// Answers the dialog open longest, or the next one to open. It answers a dialog a pending call
// opened, so it does not wait for earlier answers.
SimActionRegistrar dialog(
    "dialog",
    [](const JSValue& request, HWND) -> std::optional<std::string> {
      const std::string answer = request["answer"].AsString();
      if (answer == "path") {
        const std::string* path = request["path"].TryGetString();
        if (!path || path->empty()) return "\"answer\":\"path\" needs a \"path\"";
        testing::AnswerDialog(ChooseAnswer(*path));
      } else if (answer == "cancel") {
        testing::AnswerDialog(testing::DialogAnswer::Cancel());
      } else if (answer == "fail") {
        HRESULT code = request["code"].IsNull() ? E_FAIL : static_cast<HRESULT>(request["code"].AsInt64());
        std::wstring message = to_hstring(request["message"].AsString());
        if (code >= 0) return "\"code\" must be a failure code, such as 2147500037 (0x80004005)";
        testing::AnswerDialog(testing::DialogAnswer::Fail(code, std::move(message)));
      } else {
        return "\"answer\" is \"path\", \"cancel\" or \"fail\"";
      }
      return std::nullopt;
    },
    SimTiming::AtOnce);

}  // namespace
}  // namespace plat::bridge
