#pragma once
// Runs a program of the build (by default `Quorvel`, beside the test program) as a child process
// with pipes on its standard input and output, for process-level tests.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace plat::testing {

class ChildProcess {
 public:
  // `program` is a file name beside the running test program, or a path. The child runs in a
  // user session of its own (a fresh QUORVEL_SESSION_DIR) with app data of its own (a fresh
  // XDG_DATA_HOME), each removed with it, unless `environment` names the folder.
  explicit ChildProcess(const std::string& program = "Quorvel", std::vector<std::string> args = {},
                        std::vector<std::string> environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void WriteLine(const std::string& line);
  // Writes `text` whole unless the child stops taking its input for `timeout`: false then, with
  // what was written so far in the pipe.
  bool Write(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void CloseInput();
  // The next line of standard output, or nothing when the output ended or the time ran out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line until the output ends, each within `timeout` of the one before.
  std::vector<std::string> RemainingLines(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Lines until one contains `text`; nothing when none did before the time ran out.
  std::optional<std::string> ReadLineContaining(const std::string& text,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit code, or nothing when the process did not end in time (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t Pid() const { return pid_; }
  // What the child has written to its standard error so far. It goes to a file, so a child that
  // writes much there never blocks, and reaches this program's standard error at the end.
  std::string ErrorOutput() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  bool reaped_ = false;
  std::string sessionDir_;
  std::string dataDir_;
  std::string errorFile_;
};

// The folder of the running program.
std::string ProgramFolder();

// Stops the process (SIGSTOP) and returns once the kernel shows it stopped: a signal sent to a
// process running on another core takes effect only when it next enters the kernel. False when
// it did not stop within `timeout` (it ended, or is not this user's).
bool StopProcess(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Returns once the kernel shows the process stopped (by a signal it raised itself, say); false
// when it did not stop within `timeout`.
bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace plat::testing
