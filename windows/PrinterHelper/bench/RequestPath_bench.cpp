// Benchmark of the request path of a "raw" job of 64 MiB: outer base64, JSON, inner base64, in
// MB/s of print data; in the same run, Debian's `base64 -d` decoding the same two layers (the
// request line, then the "data" text) from files to /dev/null. Prints the ratio of the two times.
// Then the memory the request loop keeps: resident bytes (VmRSS) while it waits for input, before
// one line of such a job and after it and 20 small requests are answered.
// Built, not run by ctest: run it by hand on an idle machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "Base64.h"
#include "RequestLoop.h"
#include "StandIn.h"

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

// Resident bytes of this process now (VmRSS).
double ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib * 1024.0;
    }
  }
  return 0;
}

// Standard input of the request loop: one "raw" request line of `dataSize` bytes of print data,
// made piece by piece as it is read (so the bench itself never holds it), then `smallRequests`
// short requests. `onRead` runs before each read.
class LargeLineInput {
 public:
  LargeLineInput(std::size_t dataSize, int smallRequests) : dataLeft_(dataSize) {
    json_ = R"({"id":1,"op":"raw","printer":"Cocina","document":"Logo","data":")";
    for (int i = 0; i < smallRequests; ++i) {
      tail_ += quorvel::printer::Base64Encode("{\"id\":" + std::to_string(i + 2) + ",\"op\":\"bt_list\"}") + "\n";
    }
  }
  std::function<void()> onRead;
  std::size_t lineSize() const { return lineSize_; }

  std::size_t Read(char* buffer, std::size_t capacity) {
    if (onRead) onRead();
    while (ready_.size() - readyPos_ < capacity && !done_) Produce();
    const std::size_t count = std::min(capacity, ready_.size() - readyPos_);
    ready_.copy(buffer, count, readyPos_);
    readyPos_ += count;
    return count;
  }

 private:
  void Produce() {
    ready_.erase(0, readyPos_);
    readyPos_ = 0;
    if (dataLeft_ > 0) {
      const std::size_t n = std::min<std::size_t>(dataLeft_, 3 * 65536);
      std::string data(n, '\0');
      for (char& byte : data) byte = static_cast<char>(state_ = state_ * 6364136223846793005ull + 1, state_ >> 56);
      json_ += quorvel::printer::Base64Encode(data);
      dataLeft_ -= n;
    }
    const bool last = dataLeft_ == 0;
    if (last) json_ += "\"}";
    const std::size_t whole = last ? json_.size() : json_.size() / 3 * 3;
    const std::string encoded = quorvel::printer::Base64Encode(std::string_view(json_).substr(0, whole));
    json_.erase(0, whole);
    lineSize_ += encoded.size();
    ready_ += encoded;
    if (last) {
      ready_ += "\n" + tail_;
      ++lineSize_;
      done_ = true;
    }
  }

  std::size_t dataLeft_;
  std::uint64_t state_ = 1;
  std::string json_;
  std::string tail_;
  std::string ready_;
  std::size_t readyPos_ = 0;
  std::size_t lineSize_ = 0;
  bool done_ = false;
};

// Runs the request loop over one large line and 20 small requests with the stand-in system and
// prints the resident memory while the loop waits for its first read and for the read after all
// the answers.
int MeasureHeldMemory(std::size_t dataSize) {
  using namespace quorvel::printer;
  auto& world = standin::TheWorld();
  standin::AddPrinter(u"Cocina", u"USB001");
  world.discardPrintedBytes = true;
  LargeLineInput input(dataSize, 20);
  double before = 0;
  double after = 0;
  input.onRead = [&] {
    if (before == 0) before = ResidentBytes();
    if (world.output.find('\n', world.output.find("\r\n") + 2) != std::string::npos) after = ResidentBytes();
  };
  world.inputSource = [&input](char* buffer, std::size_t capacity) { return input.Read(buffer, capacity); };
  RunRequestLoop();
  std::size_t answers = 0;
  for (const char c : world.output) answers += c == '\n' ? 1 : 0;
  if (answers != 22 || world.jobs.size() != 1 || world.jobs[0].byteCount != dataSize) {
    std::fprintf(stderr, "the large line and the small requests were not all answered\n");
    return 1;
  }
  std::printf("resident while waiting for input: %.1f MB before a line of %.1f MB, %.1f MB after it and 20 small "
              "requests\n",
              before / 1e6, static_cast<double>(input.lineSize()) / 1e6, after / 1e6);
  return 0;
}

constexpr std::size_t kDataSize = std::size_t{64} << 20;

// The request path timed against base64 -d; 0 when the data came through unchanged.
int TimeRequestPath() {
  using namespace quorvel::printer;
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

}  // namespace

int main() {
  if (const int failed = TimeRequestPath()) return failed;
  return MeasureHeldMemory(kDataSize);
}
