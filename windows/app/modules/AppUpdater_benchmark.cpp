// Speed of "hashFile" on a 512 MiB update file, against `openssl dgst -sha256` and `sha256sum`
// on the same file, in one run; then the resident memory of the process before and after a
// 1 GiB "download" over loopback HTTPS.
//
// The file is written once and read once before timing, so every measurement reads it from the
// page cache. Each figure is the fastest of several passes, in seconds; the programs' times
// include starting them, which is a few milliseconds against seconds of hashing.
//
// The download's server is this program run again with --serve in a process of its own, so the
// gigabyte it serves is not counted in the resident memory measured here. A 16 MiB download
// first brings in everything a first download loads once (libcurl, TLS, buffers).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/testing/async.h"
#include "platform/testing/http.h"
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

constexpr uint64_t kDownloadBytes = uint64_t{1} << 30;
constexpr uint64_t kWarmUpBytes = uint64_t{16} << 20;

// The process's resident memory in KiB, from /proc/self/status.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// --serve: "/Setup.exe" (1 GiB) and "/WarmUp.exe" (16 MiB) on a loopback server; prints the port
// and the certificate, then serves until killed.
int Serve() {
  std::vector<uint8_t> content(kDownloadBytes);
  std::mt19937_64 random(2);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(content.data() + i, &word, 8);
  }
  pt::LoopbackServer server;
  server.Serve("/WarmUp.exe", pt::ServeContent(std::vector<uint8_t>(content.begin(), content.begin() + kWarmUpBytes)));
  server.Serve("/Setup.exe", pt::ServeContent(std::move(content)));
  std::cout << server.Port() << "\n" << server.CertificatePem() << std::flush;
  for (;;) pause();
}

struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string pem;

  ServerProcess() {
    int out[2];
    if (pipe(out) != 0) Fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char serve[] = "--serve";
    char* argv[] = {self.data(), serve, nullptr};
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) Fail("cannot start the server");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    std::array<char, 256> line;
    if (!std::fgets(line.data(), line.size(), in)) Fail("the server said nothing");
    port = static_cast<uint16_t>(std::atoi(line.data()));
    while (std::fgets(line.data(), line.size(), in)) {
      pem += line.data();
      if (pem.find("-----END CERTIFICATE-----") != std::string::npos) break;
    }
    std::fclose(in);
  }
  ~ServerProcess() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }
};

// Downloads `path` with "download" and waits for its answer (longer than a run until idle may).
JSValue DownloadAndWait(pt::TestReactInstance& instance, const std::wstring& uri) {
  auto call = instance.Js().Call("AppUpdater", "download", {JSValue("Setup.exe"), JSValue(uri), JSValue(0)});
  while (!call->done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pt::RunUntilIdle();
  if (call->outcome.kind != pt::CallOutcome::Kind::Resolved) {
    std::fprintf(stderr, "download failed: %s\n", call->outcome.value["message"].AsString().c_str());
    std::exit(1);
  }
  return call->outcome.value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return Serve();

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

  fs::remove(file);
  ServerProcess server;
  pt::ResolveLoopbackOnly(true);
  pt::TrustCertificate(server.pem);
  const std::wstring base = L"https://127.0.0.1:" + std::to_wstring(server.port);
  DownloadAndWait(instance, base + L"/WarmUp.exe");
  const long before = ResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  JSValue result = DownloadAndWait(instance, base + L"/Setup.exe");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = ResidentKiB();
  if (result["bytes"].AsInt64() != static_cast<int64_t>(kDownloadBytes)) {
    std::fprintf(stderr, "downloaded %lld bytes\n", static_cast<long long>(result["bytes"].AsInt64()));
    return 1;
  }
  std::printf("download of 1 GiB over loopback HTTPS: %.2f s, %.0f MiB/s\n", seconds, 1024 / seconds);
  std::printf("resident memory before %.1f MiB, after %.1f MiB: %+.1f MiB over 1 GiB (target flat, under 1 MiB)\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0);
  return 0;
}
