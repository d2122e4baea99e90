#pragma once
// One line of the bridge's input: read as JSON, checked, and routed to a "sim" action, to a
// module's constants or to a call of a module method, with its answer as one line of JSON. Apart
// from standard input and output, so that it runs in-process on any line.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/bridge/Bridge.h"
#include "platform/testing/react.h"

namespace plat::bridge {

// The instance's top-level window (null when it has none).
HWND MainWindow(const testing::ReactInstanceHandle& instance);

class LineHandler {
 public:
  // Receives every answer as one line of JSON without its line end, on the thread that handles
  // the line (sims, constants, errors) or on the JavaScript thread (call results). Lines can
  // come from both threads at once: the receiver keeps them whole.
  using Output = std::function<void(std::string_view line)>;

  explicit LineHandler(Output output, SimActions sims = RegisteredSimActions());

  // On the bridge's reader thread, for each line read (without its line end). A blank line is
  // skipped. Any other line gets at most one answer, carrying the line's "id" (null when the line
  // is not a JSON object): a sim action or a constants read always, now; a call once the module
  // has answered, unless its method answers nothing.
  void Handle(testing::ReactInstanceHandle& instance, std::string_view line);

  // Until the calls and constant reads made so far have answered, at most 30 s; with
  // `besideSpeech`, pending "speak" calls of "LiveAudio" are not waited for; with
  // `besideSessionLong`, nor are the calls that run until the session ends them (of
  // "AppUpdater", a "download", which takes what the server takes, and a
  // "registerStagedPackage", which waits until the process is 65 s old: the end of the session
  // stops both).
  void WaitForAnswers(bool besideSpeech = false, bool besideSessionLong = false);

  // Until every call and constant read made so far has answered, at most `bound`: once the
  // session has ended, what its end settled (a stopped download, a speech or a registration
  // wait ended by the teardown) answers at once.
  void WaitForLastAnswers(std::chrono::milliseconds bound);

  // Returns once no sim action is running or answering.
  void WaitForAction();

 private:
  // The line's answer, or its call or constants read under way; throws what carrying it out
  // throws.
  void Route(testing::ReactInstanceHandle& instance, const JSValue& request);
  enum class CallKind { Plain, Speech, SessionLong };
  void Answer(const JSValue& line);
  void Started(CallKind kind);
  void Finished(CallKind kind);

  const Output output_;
  const SimActions sims_;
  std::mutex actionMutex_;  // held while a sim action runs and answers
  std::mutex outstandingMutex_;
  std::condition_variable outstandingCv_;
  int outstanding_ = 0;        // calls and constant reads not yet answered
  int outstandingSpeech_ = 0;  // of those, "speak" calls of "LiveAudio"
  int outstandingSessionLong_ = 0;  // and calls that run until the session ends them
};

}  // namespace plat::bridge
