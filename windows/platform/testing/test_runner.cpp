// The runner behind every test program's main. ctest runs each discovered case in a process of
// its own, so process-wide state (module flags and slots, the stand-in's simulated machine, the
// module registry) starts clean for every case. A program run by hand does the same: this process
// only lists the selected cases and runs each one as a child process of this program with a
// filter naming that case alone, then reports them as gtest does. gtest's own flags keep their
// meaning: --gtest_repeat repeats the whole list (every repetition of a case in a fresh process),
// --gtest_shuffle shuffles its order, --gtest_brief prints only what failed, --gtest_fail_fast
// stops at the first failure.
//
// The cases run in this process when at most one can be selected and it runs once: a filter that
// names one case without wildcards (ctest's way), a child of this runner, a listing, or a death
// test's child.
#include "test_runner.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

// The flags this runner carries out itself; a child gets none of them, so it runs its one case
// once, in full, and in its own way of printing.
bool IsRunnerFlag(std::string_view arg) {
  for (std::string_view name : {"gtest_filter", "gtest_output", "gtest_repeat", "gtest_shuffle", "gtest_random_seed",
                                "gtest_brief", "gtest_fail_fast"})
    if (IsFlag(arg, name)) return true;
  return false;
}

// The same flags given through the environment.
bool IsRunnerVariable(std::string_view variable) {
  for (std::string_view name : {"GTEST_FILTER=", "GTEST_OUTPUT=", "GTEST_REPEAT=", "GTEST_SHUFFLE=",
                                "GTEST_RANDOM_SEED=", "GTEST_BRIEF=", "GTEST_FAIL_FAST=", "GTEST_SHARD_INDEX=",
                                "GTEST_TOTAL_SHARDS="})
    if (StartsWith(variable, name)) return true;
  return StartsWith(variable, kChildVariable);
}

struct CaseResult {
  bool passed = false;
  bool skipped = false;
};

// Runs one case as a child of this program and prints what it printed (only when it failed, in
// brief mode).
CaseResult RunCase(const std::string& name, const std::vector<std::string>& baseArgs,
                   const std::vector<std::string>& environment) {
  std::vector<std::string> args = baseArgs;
  args.push_back("--gtest_filter=" + name);
  ChildResult child = RunSelf(args, environment);
  std::string output = CaseOutput(child.output);
  const bool ran = child.output.find("[ RUN      ] " + name) != std::string::npos;
  const bool exited = child.started && WIFEXITED(child.status);
  CaseResult result;
  result.passed = exited && WEXITSTATUS(child.status) == 0 && ran;
  result.skipped = result.passed && child.output.find("[  SKIPPED ] " + name) != std::string::npos;
  if (result.passed && GTEST_FLAG_GET(brief)) return result;
  if (!ran) output += "[ RUN      ] " + name + "\n";
  std::fwrite(output.data(), 1, output.size(), stdout);
  if (!result.passed) {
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
  return result;
}

// One pass over the cases, with gtest's summary; false when a case failed.
bool RunIteration(const std::vector<std::string>& cases, const std::vector<std::string>& baseArgs,
                  const std::vector<std::string>& environment) {
  std::printf("[==========] Running %s, each in a process of its own.\n", Plural(cases.size(), "test").c_str());
  std::fflush(stdout);
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::string> failed;
  size_t passed = 0, skipped = 0;
  for (const auto& name : cases) {
    const CaseResult result = RunCase(name, baseArgs, environment);
    if (!result.passed) {
      failed.push_back(name);
    } else if (result.skipped) {
      ++skipped;
    } else {
      ++passed;
    }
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
  return failed.empty();
}

// Runs the selected cases one by one as children of this program, as often as --gtest_repeat
// says (a negative count: until stopped); a single case run once runs here.
int RunEachCaseInItsOwnProcess(const std::vector<std::string>& originalArgs) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable)
    if (!IsRunnerVariable(*variable)) environment.emplace_back(*variable);
  environment.push_back(std::string(kChildVariable) + "=1");

  // The listing applies the filter exactly as gtest does; the children get what is left.
  std::vector<std::string> baseArgs;
  bool reportAsked = std::getenv("GTEST_OUTPUT") != nullptr;
  for (const auto& arg : originalArgs) {
    reportAsked = reportAsked || IsFlag(arg, "gtest_output");
    if (!IsRunnerFlag(arg)) baseArgs.push_back(arg);
  }
  std::vector<std::string> listArgs = baseArgs;
  listArgs.push_back("--gtest_filter=" + GTEST_FLAG_GET(filter));
  listArgs.push_back("--gtest_list_tests");
  ChildResult listing = RunSelf(listArgs, environment);
  if (!listing.started || !WIFEXITED(listing.status) || WEXITSTATUS(listing.status) != 0) {
    std::fprintf(stderr, "%sThe test program could not list its cases.\n", listing.output.c_str());
    return 1;
  }
  std::vector<std::string> cases = SelectedCases(listing.output);
  const int repeat = GTEST_FLAG_GET(repeat);
  if (cases.size() <= 1 && repeat == 1) return RUN_ALL_TESTS();

  if (reportAsked) std::fprintf(stderr, "Note: no report file is written when each case runs in its own process.\n");
  int seed = GTEST_FLAG_GET(random_seed);
  if (GTEST_FLAG_GET(shuffle)) {
    if (seed == 0) seed = static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 99999) + 1;
    std::printf("Note: Randomizing tests' orders with a seed of %d .\n", seed);
  }
  bool allPassed = true;
  for (int iteration = 0; repeat < 0 || iteration < repeat; ++iteration) {
    if (repeat != 1) std::printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
    if (GTEST_FLAG_GET(shuffle)) std::shuffle(cases.begin(), cases.end(), std::mt19937(static_cast<unsigned>(seed + iteration)));
    allPassed = RunIteration(cases, baseArgs, environment) && allPassed;
    if (!allPassed && GTEST_FLAG_GET(fail_fast)) break;
  }
  return allPassed ? 0 : 1;
}

}  // namespace

namespace quorvel::testing {

int RunTestProgram(int argc, char** argv) {
  // No case goes through a proxy the machine names: one that wants a proxy sets these itself.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    unsetenv(name);
  std::vector<std::string> originalArgs(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  bool deathTestChild = false;
  for (const auto& arg : originalArgs) deathTestChild = deathTestChild || IsFlag(arg, "gtest_internal_run_death_test");
  bool inProcess = std::getenv(kChildVariable) != nullptr || deathTestChild || GTEST_FLAG_GET(list_tests) ||
                   (NamesAtMostOneCase(GTEST_FLAG_GET(filter)) && GTEST_FLAG_GET(repeat) == 1);
  if (inProcess) return RUN_ALL_TESTS();
  return RunEachCaseInItsOwnProcess(originalArgs);
}

}  // namespace quorvel::testing
