// Benchmark of the request path of a "raw" job of 64 MiB: outer base64, JSON, inner base64, in
// MB/s of print data; in the same run, Debian's `base64 -d` decoding the same two layers (the
// request line, then the "data" text) from files to /dev/null. Prints the ratio of the two times.
// Built, not run by ctest: run it by hand on an idle machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Base64.h"
#include "RequestLoop.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `base64 -d path > /dev/null` and returns its wall time in seconds.
double TimeBase64Decode(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("base64"), const_cast<char*>("-d"), const_cast<char*>(path.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "base64", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start base64\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = SecondsSince(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "base64 -d failed\n");
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  using namespace quorvel::printer;
  constexpr std::size_t kDataSize = std::size_t{64} << 20;
  std::string data(kDataSize, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& byte : data) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  const std::string inner = Base64Encode(data);
  const std::string line = Base64Encode(R"({"id":1,"op":"raw","printer":"Cocina","document":"Bench","data":")" + inner + "\"}");

  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr ? tmp : "/tmp";
  const std::string linePath = dir + "/quorvel-printer-bench-line.b64";
  const std::string innerPath = dir + "/quorvel-printer-bench-data.b64";
  std::ofstream(linePath, std::ios::binary) << line;
  std::ofstream(innerPath, std::ios::binary) << inner;

  constexpr int kRuns = 5;
  double ours = 1e9;
  double theirs = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    std::string pending = line;  // the line as it sits in the pending input
    const auto start = Clock::now();
    JsonObject request = ParseRequestLine(pending.data(), pending.size());
    std::string storage;
    const std::string_view printed = DecodeDataField(request, storage);
    ours = std::min(ours, SecondsSince(start));
    if (printed != data) {
      std::fprintf(stderr, "decoded data differ\n");
      return 1;
    }
    theirs = std::min(theirs, TimeBase64Decode(linePath) + TimeBase64Decode(innerPath));
  }
  std::remove(linePath.c_str());
  std::remove(innerPath.c_str());

  const double megabytes = static_cast<double>(kDataSize) / 1e6;
  std::printf("request line %zu bytes, print data %zu bytes (best of %d)\n", line.size(), kDataSize, kRuns);
  std::printf("request path (base64 + JSON + base64): %.3f s, %.0f MB/s of print data\n", ours, megabytes / ours);
  std::printf("two base64 -d runs:                     %.3f s, %.0f MB/s of print data\n", theirs, megabytes / theirs);
  std::printf("ratio (base64 -d time / our time): %.2f %s\n", theirs / ours, theirs >= ours ? "(target met)" : "(target missed)");
  return 0;
}
