/*
 * Starts a test program as a child process with pipes on its standard input and output and a
 * temporary file for its standard error, then lets a test write lines, read lines under deadlines
 * and wait for the exit. The constructor builds the child's argument list and environment, giving
 * it fresh session and data folders unless the test names its own. ReadLine keeps bytes past the
 * last newline in pending_, and RemainingLines and ReadLineContaining read through it. The
 * destructor kills and reaps a child that Wait has not reaped, deletes the made folders and copies
 * the captured standard error to the test's own. StopProcess and WaitUntilStopped send SIGSTOP to
 * a pid and poll /proc until its state shows stopped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/testing/process.h"

// The parent's environment, copied into the child's ahead of the test's own entries.
extern char** environ;

namespace plat::testing {

// Cuts the link target of /proc/self/exe at its last '/', so "/build/bin/tests" gives
// "/build/bin"; if readlink fails the path is empty, and substr(0, npos) returns it empty.
std::string ProgramFolder() {
  char buffer[PATH_MAX];
  auto n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  return path.substr(0, path.find_last_of('/'));
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> environment) {
  // A bare name is taken from the test executable's folder, not looked up on PATH; any name
  // holding a '/' is used as given.
  std::string path = program.find('/') == std::string::npos ? ProgramFolder() + "/" + program : program;
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the child
  // its own ends on 0 and 1, and dup2 leaves close-on-exec off on those copies.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // mkostemp replaces the XXXXXX in place, so errorFile then holds the real name, which
  // ErrorOutput reads and the destructor removes.
  std::string errorFile = "/tmp/quorvel-stderr-XXXXXX";
  int errorFd = mkostemp(errorFile.data(), O_CLOEXEC);
  if (errorFd < 0) throw std::runtime_error("cannot make a file for the child's standard error");
  errorFile_ = errorFile;
  posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
  // argv[0] is the resolved path; cargv and cenv point into the strings of argv and env, so those
  // must outlive posix_spawn.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Each child is a user session of its own, so copies started by tests running side by side
  // never find each other's application-instance keys, and a user of its own, whose app data
  // (settings, local folder) starts empty, unless the test names the folder.
  auto ownFolder = [&](const std::string& variable, const char* pattern, std::string& made) {
    // The "=" in the prefix keeps a longer name that only starts with the variable from matching.
    const std::string prefix = variable + "=";
    auto names = [&](const std::string& e) { return e.rfind(prefix, 0) == 0; };
    std::erase_if(env, names);
    // Inherited entries are always removed; when the test gives the variable, its value comes in
    // with the test's entries, and no folder is made or later deleted.
    if (std::any_of(environment.begin(), environment.end(), names)) return;
    std::string folder = pattern;
    if (!mkdtemp(folder.data())) throw std::runtime_error("cannot make a folder for " + variable);
    made = folder;
    env.push_back(prefix + made);
  };
  ownFolder("QUORVEL_SESSION_DIR", "/tmp/quorvel-session-XXXXXX", sessionDir_);
  ownFolder("XDG_DATA_HOME", "/tmp/quorvel-data-XXXXXX", dataDir_);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's pipe ends so that ReadLine sees end of file once the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  close(errorFd);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  in_ = toChild[1];
  out_ = fromChild[0];
  // Ignoring SIGPIPE makes a write to an exited child fail with EPIPE, which WriteLine turns into
  // an exception and Write into false, rather than ending the test.
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  CloseInput();
  // reaped_ keeps a pid already collected by Wait, which may since belong to another process, from
  // being signalled.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  std::error_code ignored;
  if (!sessionDir_.empty()) std::filesystem::remove_all(sessionDir_, ignored);
  if (!dataDir_.empty()) std::filesystem::remove_all(dataDir_, ignored);
  if (!errorFile_.empty()) {
    std::string errors = ErrorOutput();
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    std::filesystem::remove(errorFile_, ignored);
  }
}

// Returns the whole captured file, or an empty text if it cannot be opened.
std::string ChildProcess::ErrorOutput() const {
  std::ifstream in(errorFile_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Blocks until every byte is written, continuing after partial writes.
void ChildProcess::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    auto n = write(in_, p, left);
    if (n <= 0) throw std::runtime_error("the child's input is closed");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Each write that takes bytes restarts the deadline, so the timeout bounds a stall, not the whole
// transfer: with 100 ms and a child taking a chunk every 50 ms, any length completes. Returns
// false on a longer stall or an error other than EAGAIN or EINTR; the descriptor's flags are
// restored either way.
bool ChildProcess::Write(const std::string& text, std::chrono::milliseconds timeout) {
  const int flags = fcntl(in_, F_GETFL);
  fcntl(in_, F_SETFL, flags | O_NONBLOCK);
  const char* p = text.data();
  size_t left = text.size();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (left > 0) {
    auto n = write(in_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      deadline = std::chrono::steady_clock::now() + timeout;  // the child took some: it reads
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait.count() <= 0) break;
    pollfd writable{in_, POLLOUT, 0};
    // poll's result is not checked: the loop retries the write and rechecks the deadline.
    poll(&writable, 1, static_cast<int>(wait.count()));
  }
  fcntl(in_, F_SETFL, flags);
  return left == 0;
}

// Setting -1 lets the destructor call this again after a test has closed input without closing
// twice.
void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Returns the first complete line without its '\n', e.g. pending "a\nb" gives "a" and keeps "b";
// on timeout, end of file or a read error it returns nullopt and a partial line stays in pending_.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    auto n = read(out_, buffer, sizeof(buffer));
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Each line gets the full timeout, so lines are gathered until output ends or pauses longer than
// that.
std::vector<std::string> ChildProcess::RemainingLines(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (auto line = ReadLine(timeout)) lines.push_back(*line);
  return lines;
}

// Lines without the text are consumed and dropped; one deadline covers all the reads.
std::optional<std::string> ChildProcess::ReadLineContaining(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

// Checks every 5 ms; an exit gives its code, a signal 128 plus its number (SIGKILL gives 137);
// past the deadline the child is killed and reaped and nullopt returned.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    // Polling the child's exit: a short real wait is the only way to learn of it here.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// True only if the signal is sent and /proc shows the process stopped within the timeout.
bool StopProcess(pid_t pid, std::chrono::milliseconds timeout) {
  return ::kill(pid, SIGSTOP) == 0 && WaitUntilStopped(pid, timeout);
}

bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string statFile = "/proc/" + std::to_string(pid) + "/stat";
  // do-while checks at least once, even with a zero timeout; an unreadable stat gives an empty
  // line, which never matches.
  do {
    std::ifstream stat(statFile);
    std::string line;
    std::getline(stat, line);
    // "pid (name) S ...": the state follows the last ')', as the name may hold one.
    const auto close = line.rfind(')');
    // close + 2 skips the ')' and the blank: in "42 (a) b) T 1" the last ')' is the one after b,
    // and two on is 'T'; 't' is a tracing stop.
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'T' || line[close + 2] == 't'))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace plat::testing
