// "sim" actions around an update: a folder served over HTTPS on loopback (optionally cutting
// the first answer short), the package the process runs from, its age, and how the system's
// next staging and registration go.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/deployment.h"
#include "platform/testing/http.h"
#include "platform/testing/package.h"
#include "platform/testing/processlife.h"

namespace plat::bridge {
namespace {

// {"folder": a Linux path, "port": 1-65535, "dropAfter": bytes, "holdAfter": bytes (both
// optional)}: the files under the folder at https://127.0.0.1:<port>/<relative path>, with the
// server's certificate trusted; the first answer's connection is cut after "dropAfter" body
// bytes, or its body stalls after "holdAfter" until the server ends (a slow server, without
// timing). The servers live until the process exits.
SimActionRegistrar serveFolder("serve-folder", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto folder = args.Name("folder", Presence::Required);
  std::error_code why;
  if (folder && !std::filesystem::is_directory(*folder, why)) {
    // A link loop, a name or path too long, a folder on the way that may not be entered.
    const bool unreachable = why && why != std::errc::no_such_file_or_directory && why != std::errc::not_a_directory;
    args.Refuse("folder", unreachable ? "a folder that can be reached (" + why.message() + ")" : "a folder");
  }
  auto port = args.Whole("port", 1, 65535, Presence::Required);
  auto dropAfter = args.Whole("dropAfter", 0, INT64_MAX);
  auto holdAfter = args.Whole("holdAfter", 0, INT64_MAX);
  if (auto error = args.Error()) return error;
  testing::ServedResponse shape;
  if (dropAfter) shape.dropAfter = static_cast<size_t>(*dropAfter);
  if (holdAfter) shape.holdAfter = static_cast<size_t>(*holdAfter);
  try {
    static auto* servers = new std::vector<std::unique_ptr<testing::LoopbackServer>>();
    static std::once_flag stopAtExit;
    auto server = std::make_unique<testing::LoopbackServer>(static_cast<uint16_t>(*port));
    // Registered once the first server has set OpenSSL up: handlers run in the reverse order, so
    // the servers, with a connection still held, end before OpenSSL cleans itself up at exit.
    std::call_once(stopAtExit, [] { std::atexit([] { servers->clear(); }); });
    server->ServeFolder(*folder, shape);
    servers->push_back(std::move(server));
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
});

// A package name as Windows takes it: 3 to 50 letters, digits, "." and "-".
bool IsPackageName(const std::string& name) {
  if (name.size() < 3 || name.size() > 50) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// "a.b.c.d": four parts of 1 to 5 decimal digits, each at most 65535.
std::optional<PackageVersion> ParseVersion(const std::string& text) {
  uint16_t parts[4] = {};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 5 || value > 65535) return std::nullopt;
    parts[i] = static_cast<uint16_t>(value);
    if (i < 3 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return PackageVersion{parts[0], parts[1], parts[2], parts[3]};
}

// The architectures a package declares, as its full name writes them.
std::optional<std::string> ArchitectureName(int64_t value) {
  switch (static_cast<ProcessorArchitecture>(value)) {
    case ProcessorArchitecture::X86: return "x86";
    case ProcessorArchitecture::Arm: return "arm";
    case ProcessorArchitecture::X64: return "x64";
    case ProcessorArchitecture::Neutral: return "neutral";
    case ProcessorArchitecture::Arm64: return "arm64";
    default: return std::nullopt;
  }
}

constexpr char kPublisherId[] = "8q3rv2k0m1tzc";

// {"name", "version": "a.b.c.d", "architecture": number, "fullName"}: the package identity of
// the process; {"name": null} (or no name) takes it away. The full name is made from the
// identity: "<name>_<version>_<architecture>__<publisher id>"; one given must be of the
// identity, with the resource id and publisher id it chooses.
SimActionRegistrar packageIdentity("package-identity", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  if (args.Raw("name").IsNull()) {
    for (const char* field : {"version", "architecture", "fullName"})
      if (!args.Raw(field).IsNull()) args.Refuse(field, "left out when \"name\" is null");
    if (auto error = args.Error()) return error;
    testing::SetPackageIdentity(std::nullopt);
    return std::nullopt;
  }
  auto name = args.Text("name");
  if (name && !IsPackageName(*name)) args.Refuse("name", "a package name: 3 to 50 letters, digits, \".\" or \"-\"");
  PackageVersion version{1, 0, 0, 0};
  if (auto text = args.Text("version")) {
    if (auto parsed = ParseVersion(*text)) version = *parsed;
    else args.Refuse("version", "four numbers from 0 to 65535 joined by \".\"");
  }
  int64_t architecture = args.Whole("architecture", 0, 65535).value_or(static_cast<int64_t>(ProcessorArchitecture::X64));
  auto architectureName = ArchitectureName(architecture);
  if (!architectureName) args.Refuse("architecture", "0 (x86), 5 (arm), 9 (x64), 11 (neutral) or 12 (arm64)");
  auto givenFullName = args.Text("fullName");
  if (auto error = args.Error()) return error;

  const std::string identity = *name + "_" + std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." +
                               std::to_string(version.Build) + "." + std::to_string(version.Revision) + "_" +
                               *architectureName + "_";
  std::string fullName = identity + "_" + kPublisherId;
  if (givenFullName) {
    // "<identity>_<resource id>_<publisher id>": one more "_", and a publisher id after it.
    const std::string rest = givenFullName->substr(std::min(identity.size(), givenFullName->size()));
    const size_t split = rest.find('_');
    if (givenFullName->compare(0, identity.size(), identity) != 0 || split == std::string::npos ||
        rest.find('_', split + 1) != std::string::npos || split + 1 == rest.size()) {
      args.Refuse("fullName", "\"" + identity + "<resource id>_<publisher id>\"");
      return args.Error();
    }
    fullName = *givenFullName;
  }
  testing::SetPackageIdentity(to_hstring(*name));
  testing::SetPackageIdDetails(version, static_cast<int>(architecture), to_hstring(fullName));
  return std::nullopt;
});

// {"seconds": N}: the process was started N seconds ago (at most ten years).
SimActionRegistrar processAge("process-age", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto seconds = args.Whole("seconds", 0, 315360000, Presence::Required);
  if (auto error = args.Error()) return error;
  testing::SetProcessAge(std::chrono::seconds(*seconds));
  return std::nullopt;
});

// {"progress": [percentages], "error": an HRESULT as its 32 bits or as a negative number (0:
// completes), "errorText", "hold"}, each optional.
std::optional<std::string> ReadScript(const JSValue& request, testing::DeploymentScript& script) {
  SimArgs args(request);
  auto progress = args.WholeList("progress", 0, 100);
  auto error = args.Whole("error", INT32_MIN, UINT32_MAX);
  auto errorText = args.Text("errorText");
  auto hold = args.Flag("hold");
  if (auto refused = args.Error()) return refused;
  if (progress) script.progress.assign(progress->begin(), progress->end());
  if (error) script.error = static_cast<HRESULT>(static_cast<uint32_t>(*error));
  if (errorText) script.errorText = to_hstring(*errorText);
  if (hold) script.hold = *hold;
  return std::nullopt;
}

SimActionRegistrar nextStaging("next-staging", [](const JSValue& request, HWND) -> std::optional<std::string> {
  testing::DeploymentScript script;
  if (auto error = ReadScript(request, script)) return error;
  testing::ScriptNextStaging(std::move(script));
  return std::nullopt;
});

SimActionRegistrar nextRegistration("next-registration", [](const JSValue& request, HWND) -> std::optional<std::string> {
  testing::DeploymentScript script;
  if (auto error = ReadScript(request, script)) return error;
  testing::ScriptNextRegistration(std::move(script));
  return std::nullopt;
});

// Lets every held staging or registration go on. The call that waits on one is still pending,
// so this acts at once; a line read before the app has asked for the operation waits for it to
// be held (at most 10 s) rather than release nothing.
SimActionRegistrar releaseDeployments(
    "release-deployments",
    [](const JSValue& request, HWND) -> std::optional<std::string> {
      if (auto error = SimArgs(request).Error()) return error;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (testing::HeldDeployments() == 0) {
        if (std::chrono::steady_clock::now() >= giveUp) return "no staging or registration is held";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      testing::ReleaseHeldDeployments();
      return std::nullopt;
    },
    SimTiming::AtOnce);

}  // namespace
}  // namespace plat::bridge
