// The main of every test program. ctest runs each discovered case in a process of its own, so
// process-wide state (module flags and slots, the stand-in's simulated machine, the module
// registry) starts clean for every case. A program run by hand with several cases selected does
// the same: this process only lists the selected cases and runs each one as a child process of
// this program with a filter naming that case alone, then reports them as gtest does.
//
// The cases run in this process when at most one can be selected: a filter that names one case
// without wildcards (ctest's way), a child of this main, a listing, or a death test's child.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Set in the environment of the children, which then run their one case themselves.
constexpr const char* kChildVariable = "QUORVEL_TEST_CASE_PROCESS";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "--gtest_filter=..." and the other spellings gtest accepts.
bool IsFlag(std::string_view arg, std::string_view name) {
  for (std::string_view dashes : {"--", "-", "/"})
    if (StartsWith(arg, dashes) && StartsWith(arg.substr(dashes.size()), name)) return true;
  return false;
}

// A filter without wildcards, alternatives or exclusions matches at most one full case name.
bool NamesAtMostOneCase(const std::string& filter) {
  return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

struct ChildResult {
  std::string output;  // standard output and error, interleaved as written
  int status = 0;      // as waitpid gives it
  bool started = false;
};

// Runs this program again with `args` (argv[0] first) and `environment`; collects its output.
ChildResult RunSelf(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  ChildResult result;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    result.started = true;
  }
  close(pipeEnds[0]);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// gtest's own rule: a suite or case named "DISABLED_..." (or ".../DISABLED_...") is off.
bool Disabled(std::string_view name) { return StartsWith(name, "DISABLED_") || name.find("/DISABLED_") != name.npos; }

// The full names of the cases that gtest would run, in its order. Its listing gives those the
// filter matches: "Suite." lines, each followed by "  Name" lines, either with a "  # ..."
// comment; disabled cases and the shards are left to this function, as gtest leaves them to its
// run.
std::vector<std::string> SelectedCases(const std::string& listing) {
  std::vector<std::string> cases;
  std::string suite;
  for (std::string line : Lines(listing)) {
    if (auto comment = line.find("  #"); comment != std::string::npos) line.resize(comment);
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line;
      continue;
    }
    std::string name = line.substr(line.find_first_not_of(' '));
    if (suite.empty()) continue;
    if (!GTEST_FLAG_GET(also_run_disabled_tests) && (Disabled(suite) || Disabled(name))) continue;
    cases.push_back(suite + name);
  }
  const char* total = std::getenv("GTEST_TOTAL_SHARDS");
  const char* index = std::getenv("GTEST_SHARD_INDEX");
  if (total && index && std::atoi(total) > 1) {
    const size_t shards = static_cast<size_t>(std::atoi(total)), shard = static_cast<size_t>(std::atoi(index));
    std::vector<std::string> mine;
    for (size_t i = 0; i < cases.size(); ++i)
      if (i % shards == shard) mine.push_back(cases[i]);
    cases.swap(mine);
  }
  return cases;
}

// What a child printed, without the frame gtest puts around its one case (filter note, headers,
// summary); the case's own lines and anything else (a sanitizer's report at exit) stay.
std::string CaseOutput(const std::string& output) {
  std::string kept;
  bool ran = false, ended = false, summary = false;
  for (const auto& line : Lines(output)) {
    bool frame = StartsWith(line, "[==========]") || StartsWith(line, "[----------]") ||
                 StartsWith(line, "Note: Google Test filter") || StartsWith(line, "Note: This is test shard");
    bool result = StartsWith(line, "[       OK ]") || StartsWith(line, "[  FAILED  ]") || StartsWith(line, "[  SKIPPED ]");
    if (StartsWith(line, "[ RUN      ]")) ran = true;
    if (ran && StartsWith(line, "[==========]")) summary = true;
    if (summary)
      frame = frame || result || StartsWith(line, "[  PASSED  ]") || line.find("FAILED TEST") != std::string::npos;
    if (ended) frame = frame || line.empty();
    if (ran && result) ended = true;
    if (!frame) kept += line + "\n";
  }
  return kept;
}

std::string Plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Runs the selected cases one by one as children of this program; with one case or none, runs
// them here.
int RunEachCaseInItsOwnProcess(const std::vector<std::string>& originalArgs) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) {
    std::string_view text(*variable);
    // The children run one named case each: a shard or a report of their own would be wrong.
    if (StartsWith(text, "GTEST_SHARD_INDEX=") || StartsWith(text, "GTEST_TOTAL_SHARDS=") ||
        StartsWith(text, "GTEST_OUTPUT=") || StartsWith(text, kChildVariable))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back(std::string(kChildVariable) + "=1");

  // The children get every argument but the filter and the report; the listing, which applies
  // the filter exactly as gtest does, every argument but the report.
  std::vector<std::string> baseArgs, listArgs;
  bool reportAsked = std::getenv("GTEST_OUTPUT") != nullptr;
  for (const auto& arg : originalArgs) {
    if (IsFlag(arg, "gtest_output")) {
      reportAsked = true;
      continue;
    }
    listArgs.push_back(arg);
    if (!IsFlag(arg, "gtest_filter")) baseArgs.push_back(arg);
  }
  listArgs.push_back("--gtest_list_tests");
  ChildResult listing = RunSelf(listArgs, environment);
  if (!listing.started || !WIFEXITED(listing.status) || WEXITSTATUS(listing.status) != 0) {
    std::fprintf(stderr, "%sThe test program could not list its cases.\n", listing.output.c_str());
    return 1;
  }
  std::vector<std::string> cases = SelectedCases(listing.output);
  if (cases.size() <= 1) return RUN_ALL_TESTS();

  if (reportAsked) std::fprintf(stderr, "Note: no report file is written when each case runs in its own process.\n");

  std::printf("[==========] Running %s, each in a process of its own.\n", Plural(cases.size(), "test").c_str());
  std::fflush(stdout);
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::string> failed;
  size_t passed = 0, skipped = 0;
  for (const auto& name : cases) {
    std::vector<std::string> args = baseArgs;
    args.push_back("--gtest_filter=" + name);
    ChildResult child = RunSelf(args, environment);
    std::string output = CaseOutput(child.output);
    bool ran = child.output.find("[ RUN      ] " + name) != std::string::npos;
    bool exited = child.started && WIFEXITED(child.status);
    if (!ran) output += "[ RUN      ] " + name + "\n";
    std::fwrite(output.data(), 1, output.size(), stdout);
    if (exited && WEXITSTATUS(child.status) == 0 && ran) {
      if (child.output.find("[  SKIPPED ] " + name) != std::string::npos) {
        ++skipped;
      } else {
        ++passed;
      }
    } else {
      failed.push_back(name);
      if (!child.started) {
        std::printf("[  FAILED  ] %s (the process could not be started)\n", name.c_str());
      } else if (WIFSIGNALED(child.status)) {
        std::printf("[  FAILED  ] %s (ended by signal %d: %s)\n", name.c_str(), WTERMSIG(child.status),
                    strsignal(WTERMSIG(child.status)));
      } else if (!ran || child.output.find("[  FAILED  ] " + name) == std::string::npos) {
        std::printf("[  FAILED  ] %s (exit code %d)\n", name.c_str(), WEXITSTATUS(child.status));
      }
    }
    std::fflush(stdout);
    if (!failed.empty() && GTEST_FLAG_GET(fail_fast)) break;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  std::printf("[==========] %s ran. (%lld ms total)\n", Plural(passed + skipped + failed.size(), "test").c_str(),
              static_cast<long long>(ms.count()));
  std::printf("[  PASSED  ] %s.\n", Plural(passed, "test").c_str());
  if (skipped) std::printf("[  SKIPPED ] %s.\n", Plural(skipped, "test").c_str());
  if (!failed.empty()) {
    std::printf("[  FAILED  ] %s, listed below:\n", Plural(failed.size(), "test").c_str());
    for (const auto& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
    std::printf("\n%zu FAILED TEST%s\n", failed.size(), failed.size() == 1 ? "" : "S");
  }
  std::fflush(stdout);
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> originalArgs(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  bool deathTestChild = false;
  for (const auto& arg : originalArgs) deathTestChild = deathTestChild || IsFlag(arg, "gtest_internal_run_death_test");
  bool inProcess = std::getenv(kChildVariable) != nullptr || deathTestChild || GTEST_FLAG_GET(list_tests) ||
                   NamesAtMostOneCase(GTEST_FLAG_GET(filter));
  if (inProcess) return RUN_ALL_TESTS();
  return RunEachCaseInItsOwnProcess(originalArgs);
}
