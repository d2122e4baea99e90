// "sim" actions on file dialogs: what the user answers in the open or save dialog.
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/testing/pickers.h"

namespace plat::bridge {
namespace {

// A Windows path ("Z:\a\b.pdf") stays as given; a Linux path is made absolute from the working
// folder, which may have gone (then nothing, with why in `error`).
std::optional<testing::DialogAnswer> ChooseAnswer(const std::string& path, std::error_code& error) {
  bool windowsForm = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (windowsForm) return testing::DialogAnswer::ChooseWindowsPath(to_hstring(path));
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  return testing::DialogAnswer::Choose(absolute);
}

enum class Answer { Path, Cancel, Fail };

// {"answer": "path" (with "path"), "cancel" or "fail" (with "code", E_FAIL by default, and
// "message")}: answers the dialog open longest, or the next one to open. It answers a dialog a
// pending call opened, so it does not wait for earlier answers.
SimActionRegistrar dialog(
    "dialog",
    [](const JSValue& request, HWND) -> std::optional<std::string> {
      SimArgs args(request);
      auto answer = args.Choice<Answer>(
          "answer", {{"path", Answer::Path}, {"cancel", Answer::Cancel}, {"fail", Answer::Fail}}, Presence::Required);
      std::optional<std::string> path, message;
      HRESULT code = E_FAIL;
      std::optional<testing::DialogAnswer> chosen;
      if (answer == Answer::Path) path = args.Name("path", Presence::Required);
      if (path) {
        std::error_code error;
        chosen = ChooseAnswer(*path, error);
        if (!chosen)
          args.Refuse("path", "a Windows path or an absolute one: the working folder cannot be read (" +
                                  error.message() + ")");
      }
      if (answer == Answer::Fail) {
        // A failure code as the 32 bits Windows shows (2147500037, 0x80004005) or as a negative number.
        if (auto given = args.Whole("code", INT32_MIN, UINT32_MAX)) {
          code = static_cast<HRESULT>(static_cast<uint32_t>(*given));
          if (code >= 0) args.Refuse("code", "a failure code, such as 2147500037 (0x80004005)");
        }
        message = args.Text("message");
      }
      if (auto error = args.Error()) return error;
      switch (*answer) {
        case Answer::Path: testing::AnswerDialog(*chosen); break;
        case Answer::Cancel: testing::AnswerDialog(testing::DialogAnswer::Cancel()); break;
        case Answer::Fail:
          testing::AnswerDialog(testing::DialogAnswer::Fail(code, to_hstring(message.value_or(""))));
          break;
      }
      return std::nullopt;
    },
    SimTiming::AtOnce);

}  // namespace
}  // namespace plat::bridge
