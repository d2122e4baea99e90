// Speed of "hashFile" on a 512 MiB update file, against `openssl dgst -sha256` and `sha256sum`
// on the same file, in one run.
//
// The file is written once and read once before timing, so every measurement reads it from the
// page cache. Each figure is the fastest of several passes, in seconds; the programs' times
// include starting them, which is a few milliseconds against seconds of hashing.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/testing/async.h"
#include "platform/testing/package.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"
#include "platform/testing/storagefiles.h"

using namespace plat;
namespace fs = std::filesystem;
namespace pt = plat::testing;

namespace {

constexpr uint64_t kFileBytes = uint64_t{512} << 20;
constexpr int kPasses = 3;
constexpr const char* kFileName = "app_9.9.9.9_x64.msix";

void WriteTestFile(const fs::path& path) {
  std::mt19937_64 random(1);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (uint64_t written = 0; written < kFileBytes; written += block.size() * sizeof(uint64_t)) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
  if (!out.flush()) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    std::exit(1);
  }
}

// The first word the command prints, or "" when it failed.
std::string FirstWordOf(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string output;
  std::array<char, 256> chunk;
  while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  if (pclose(pipe) != 0) return "";
  // `openssl dgst -r` and `sha256sum` both print "<digest> *<file>" or "<digest>  <file>".
  return output.substr(0, output.find(' '));
}

template <typename Pass>
double FastestSeconds(Pass pass, std::string& digest) {
  double best = 1e300;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string got = pass();
    const auto stop = std::chrono::steady_clock::now();
    if (got.empty() || (!digest.empty() && got != digest)) {
      std::fprintf(stderr, "digest differs: %s against %s\n", got.c_str(), digest.c_str());
      std::exit(1);
    }
    digest = got;
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
  }
  return best;
}

}  // namespace

int main() {
  pt::TemporaryAppData files;
  pt::SetPackageIdentity(L"Quorvel.Pos");
  const fs::path updates = files.Root() / "LocalCache" / "updates";
  fs::create_directories(updates);
  const fs::path file = updates / kFileName;
  WriteTestFile(file);
  const std::string quoted = std::string("'").append(file.string()).append("'");
  FirstWordOf("cat " + quoted + " > /dev/null");

  pt::TestReactInstance instance{{std::make_shared<quorvel::CompReactPackageProvider>()}};
  std::string digest;
  const double module = FastestSeconds(
      [&] {
        auto call = instance.Js().Call("AppUpdater", "hashFile", {JSValue(kFileName)});
        pt::RunUntilIdle();
        if (!call->done || call->outcome.kind != pt::CallOutcome::Kind::Resolved) return std::string();
        return call->outcome.value.AsString();
      },
      digest);
  const double openssl = FastestSeconds([&] { return FirstWordOf("openssl dgst -sha256 -r " + quoted); }, digest);
  const double sha256sum = FastestSeconds([&] { return FirstWordOf("sha256sum " + quoted); }, digest);

  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("SHA-256 of a %.0f MiB file (fastest of %d passes), digest %s\n", mib, kPasses, digest.c_str());
  std::printf("  %-22s %7.3f s  %7.0f MiB/s\n", "hashFile (AppUpdater)", module, mib / module);
  std::printf("  %-22s %7.3f s  %7.0f MiB/s\n", "openssl dgst -sha256", openssl, mib / openssl);
  std::printf("  %-22s %7.3f s  %7.0f MiB/s\n", "sha256sum", sha256sum, mib / sha256sum);
  std::printf("hashFile / openssl dgst: %.2fx the time (target at most 1.25x)\n", module / openssl);
  std::printf("sha256sum / hashFile: %.2fx faster (target at least 3x)\n", sha256sum / module);
  return 0;
}
